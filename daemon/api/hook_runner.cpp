#include "daemon/api/hook_runner.h"

#include "daemon/api/etag.h"
#include "daemon/operations/apply.h"

#include "host/ruvo_host.h"
#include "store/apmib_store.h"

#include <sys/wait.h>

#include <chrono>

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

bool HookRunner::run(const std::string &name, const Fields &fields, HookOutcome &out, const std::string &ifMatch) {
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
        apmib_set_origin(name.c_str());  // each version names the hook that made it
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
}

}  // namespace webcfgd
