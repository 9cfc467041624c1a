#include "daemon/operations/apply.h"

#include "store/apmib_store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace webcfgd {
namespace {

// The module's reload after each hook that changes the store: 0 none,
// otherwise the seconds its deferred child sleeps before "sysconf
// firewall". Hooks not listed reload before they answer.
struct HookReload {
    std::string_view hook;
    int deferredSeconds;  // 0: the module does not reload at all
};
constexpr HookReload kReloads[] = {
    {"setScheduleRules", 0},
    {"delIpportMacRules", 5},
    {"setUrlFilterRules", 3},
    {"delUrlFilterRules", 3},
    {"setMacQos", 1},
};

// How long after a deferred reload's due time it still counts as coming:
// sysconf waits its turn behind other runs.
constexpr int kDeferredSlackSeconds = 10;

using Clock = std::chrono::steady_clock;
std::atomic<Clock::rep> gPendingUntil{0};

// Tickets are numbered in the order of asking: a run that starts once n
// tickets were given covers tickets 1..n.
class Applier {
public:
    void start(ChildShield shield, void *context) {
        std::lock_guard<std::mutex> hold(lock_);
        if (running_) return;
        shield_ = shield;
        context_ = context;
        running_ = true;
        thread_ = std::thread([this] { loop(); });
    }

    void stop() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (!running_) return;
            running_ = false;
        }
        wake_.notify_all();
        thread_.join();
    }

    // 0 when no thread runs: the apply is then run here.
    uint64_t ask() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (running_) {
                ++asked_;
                wake_.notify_all();
                return asked_;
            }
        }
        std::string ignored;  // the apply status file tells what happened
        runApply(ignored);
        return 0;
    }

    void whenDone(uint64_t ticket, Job done) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (ticket > finished_) {
                waiting_.emplace_back(ticket, std::move(done));
                return;
            }
        }
        done();
    }

    bool pending() {
        std::lock_guard<std::mutex> hold(lock_);
        return asked_ > finished_;
    }

private:
    void loop() {
        std::unique_lock<std::mutex> wait(lock_);
        for (;;) {
            wake_.wait(wait, [this] { return asked_ > started_ || !running_; });
            // Asked for before the stop: still applied, so what was
            // committed is in force.
            if (asked_ == started_) return;
            started_ = asked_;
            wait.unlock();
            std::string ignored;  // the apply status file tells what happened
            // The reaper would otherwise take sysconf's exit status.
            shield_(context_, [&] { runApply(ignored); });
            wait.lock();
            finished_ = started_;
            std::vector<std::pair<uint64_t, Job>> ready, later;
            for (auto &w : waiting_) (w.first <= finished_ ? ready : later).push_back(std::move(w));
            waiting_ = std::move(later);
            wait.unlock();
            for (auto &w : ready) w.second();
            wait.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    bool running_ = false;
    uint64_t asked_ = 0, started_ = 0, finished_ = 0;
    std::vector<std::pair<uint64_t, Job>> waiting_;
    ChildShield shield_ = nullptr;
    void *context_ = nullptr;
    std::thread thread_;
};

Applier gApplier;
thread_local uint64_t tTicket = 0;

}  // namespace

void startApplier(ChildShield shield, void *context) { gApplier.start(shield, context); }
void stopApplier() { gApplier.stop(); }

uint64_t applyCommitted() {
    tTicket = gApplier.ask();
    return tTicket;
}

uint64_t takeApplyTicket() { return std::exchange(tTicket, 0); }

void whenApplied(uint64_t ticket, Job done) { gApplier.whenDone(ticket, std::move(done)); }

bool runApply(std::string &message) {
    const pid_t child = fork();
    if (child < 0) {
        message = std::string("cannot start sysconf: ") + std::strerror(errno);
        return false;
    }
    if (child == 0) {
        execlp("sysconf", "sysconf", "firewall", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            message = std::string("cannot wait for sysconf: ") + std::strerror(errno);
            return false;
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    message = WIFEXITED(status) && WEXITSTATUS(status) == 127
                  ? "sysconf cannot be started"
                  : "sysconf firewall failed (status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                        ")";
    return false;
}

void afterHook(const std::string &hook, unsigned versionBefore) {
    if (apmib_version() == versionBefore) return;
    for (const HookReload &row : kReloads) {
        if (row.hook != hook) continue;
        if (row.deferredSeconds == 0) {
            applyCommitted();
        } else {
            const auto due = Clock::now() + std::chrono::seconds(row.deferredSeconds + kDeferredSlackSeconds);
            gPendingUntil = due.time_since_epoch().count();
        }
        return;
    }
}

bool reloadPending() {
    return gApplier.pending() || Clock::now().time_since_epoch().count() < gPendingUntil.load();
}

}  // namespace webcfgd
