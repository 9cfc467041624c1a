#include "daemon/operations/apply.h"

#include "store/apmib_store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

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

}  // namespace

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
            std::string ignored;  // the apply status file tells what happened
            runApply(ignored);
        } else {
            const auto due = Clock::now() + std::chrono::seconds(row.deferredSeconds + kDeferredSlackSeconds);
            gPendingUntil = due.time_since_epoch().count();
        }
        return;
    }
}

bool reloadPending() { return Clock::now().time_since_epoch().count() < gPendingUntil.load(); }

}  // namespace webcfgd
