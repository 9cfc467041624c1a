#include "daemon/api/hook_runner.h"

#include "daemon/api/etag.h"
#include "daemon/operations/apply.h"
#include "daemon/operations/versions.h"

#include "host/ruvo_host.h"
#include "store/apmib_store.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace webcfgd {
namespace {

thread_local bool tReadsAside = false;
thread_local int tAsideDepth = 0;  // exclusive() calls under way on this thread

}  // namespace

bool HookRunner::readAside(const std::string &storePath) {
    tReadsAside = apmib_read_aside(storePath.c_str()) == 1;
    return tReadsAside;
}

bool HookRunner::readsAside() { return tReadsAside; }

bool HookRunner::run(const std::string &name, const Fields &fields, HookOutcome &out, const std::string &ifMatch,
                     const std::string &by) {
    const HookHandler handler = ruvo_hook_find(name.c_str());
    if (!handler) return false;
    RuvoRequest *request = ruvo_request_new();
    RuvoReply *reply = ruvo_reply_new();
    if (!request || !reply) {
        ruvo_request_free(request);
        ruvo_reply_free(reply);
        out = HookOutcome{};
        out.result = -1;
        return true;
    }
    for (const auto &[field, value] : fields) ruvo_request_set(request, field.c_str(), value.c_str());
    if (tReadsAside) {
        // A get hook: nothing to stamp, apply or reap.
        apmib_request_begin();
        out.result = handler(nullptr, request, reply);
        out.version = apmib_version();
        apmib_request_end();
    } else {
        std::lock_guard<std::mutex> hold(hookLock_);
        apmib_request_begin();
        // Each version names the hook that made it, and who called it.
        apmib_set_origin(originText(name.c_str(), by).c_str());
        const unsigned versionBefore = apmib_version();
        if (!ifMatch.empty() && !ifMatchAllows(ifMatch, versionBefore)) {
            apmib_request_end();
            apmib_set_origin(nullptr);
            ruvo_reply_free(reply);
            ruvo_request_free(request);
            out = HookOutcome{};
            out.version = versionBefore;
            out.stale = true;
            return true;
        }
        out.result = handler(nullptr, request, reply);
        out.version = apmib_version();
        // What the hook committed is on disk already; the rest goes.
        apmib_request_end();
        apmib_set_origin(nullptr);  // later commits name their own origin
        reapLocked();
        afterHook(name, versionBefore);
    }
    out.kind = ruvo_reply_kind(reply);
    out.text = ruvo_reply_text(reply);
    out.first = ruvo_reply_first(reply);
    out.second = ruvo_reply_second(reply);
    ruvo_reply_free(reply);
    ruvo_request_free(request);
    return true;
}

void HookRunner::exclusive(CallableRef<void()> work) {
    if (tReadsAside) {
        if (tAsideDepth++ == 0) apmib_request_begin();
        work();
        if (--tAsideDepth == 0) apmib_request_end();
        return;
    }
    std::lock_guard<std::mutex> hold(hookLock_);
    apmib_request_begin();
    work();
    apmib_request_end();
    reapLocked();
}

void HookRunner::ownChildren(CallableRef<void()> work) {
    std::shared_lock<std::shared_mutex> hold(ownChildren_);
    work();
}

void HookRunner::reapLocked() {
    // What is not reaped now is reaped at the next round.
    std::unique_lock<std::shared_mutex> none(ownChildren_, std::try_to_lock);
    if (!none) return;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

void HookRunner::startReaper() {
    stopping_ = false;
    reaper_ = std::thread([this] {
        std::unique_lock<std::mutex> wait(reaperLock_);
        while (!reaperWake_.wait_for(wait, std::chrono::seconds(1), [this] { return stopping_; })) {
            std::lock_guard<std::mutex> hold(hookLock_);
            reapLocked();
        }
    });
}

void HookRunner::stopReaper() {
    {
        std::lock_guard<std::mutex> hold(reaperLock_);
        stopping_ = true;
    }
    reaperWake_.notify_all();
    if (reaper_.joinable()) reaper_.join();
    endChildren();
}

namespace {

// This process's children, from every thread's list (a deferred reload is
// the child of the thread whose hook forked it).
std::vector<pid_t> children() {
    std::vector<pid_t> out;
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks) return out;
    while (const dirent *task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        const std::string path = std::string("/proc/self/task/").append(task->d_name).append("/children");
        std::FILE *listed = std::fopen(path.c_str(), "re");
        if (!listed) continue;
        long pid;
        while (std::fscanf(listed, "%ld", &pid) == 1) out.push_back(static_cast<pid_t>(pid));
        std::fclose(listed);
    }
    closedir(tasks);
    return out;
}

}  // namespace

// A deferred reload still asleep would run sysconf after the daemon has
// stopped (and perhaps after the next one started, which applies the whole
// configuration anyway): the stopping daemon ends it. A reload already
// running sysconf leaves that run to finish on its own (sysconf's lock
// orders it with the next).
void HookRunner::endChildren() {
    std::vector<pid_t> left = children();
    for (pid_t pid : left) kill(pid, SIGTERM);
    for (int round = 0; round < 20 && !left.empty(); ++round) {
        std::vector<pid_t> still;
        for (pid_t pid : left)
            if (waitpid(pid, nullptr, WNOHANG) == 0) still.push_back(pid);
        left.swap(still);
        if (!left.empty()) usleep(100 * 1000);
    }
    for (pid_t pid : left) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

}  // namespace webcfgd
