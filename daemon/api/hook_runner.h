// Runs the module's hooks one at a time, each as one store transaction, and
// reaps the children that deferred reloads leave behind.
#pragma once

#include "daemon/api/callable_ref.h"
#include "daemon/transport/body.h"

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

namespace webcfgd {

struct HookOutcome {
    int result = 0;
    int kind = 0;          // RuvoReplyKind of the last answer
    std::string text;      // get reply
    std::string first, second;  // acknowledgement
    unsigned version = 0;  // the store's committed version once the hook ran
    bool stale = false;    // not run: the caller's If-Match named another version
};

class HookRunner {
public:
    HookRunner() = default;
    HookRunner(const HookRunner &) = delete;
    HookRunner &operator=(const HookRunner &) = delete;
    ~HookRunner() { stopReaper(); }

    // False when no hook has that name. With ifMatch, the hook runs only
    // while the committed version is the one it names (else out.stale). by:
    // who called, kept with the version it makes (versions.h).
    bool run(const std::string &name, const Fields &fields, HookOutcome &out, const std::string &ifMatch = "",
             const std::string &by = "");

    // Runs work as a hook would run: never beside a hook call, inside one
    // store request whose uncommitted writes are rolled back at the end. On
    // a thread that reads aside, beside them: one read of the committed
    // state, nested calls inside the outer one's request.
    void exclusive(CallableRef<void()> work);

    // Makes the calling thread one that reads aside, through a store
    // connection of its own (apmib_read_aside): its get hooks and exclusive()
    // work never wait for the hook lock, so a read is answered while a write
    // commits or its reload runs. Only reads may run there. False when the
    // store gives it no connection (the thread then waits its turn).
    static bool readAside(const std::string &storePath);
    static bool readsAside();

    // Runs work that starts programs and waits for them itself, outside the
    // hook lock (so that a hook call never waits for it): meanwhile the
    // reaper holds off, as it would take their exit status.
    void ownChildren(CallableRef<void()> work);

    // Reaps ended children once a second between hook calls.
    void startReaper();
    void stopReaper();  // and ends the children deferred reloads left

private:
    // Only ever called with hookLock_ held: a hook's system() waits for its
    // own child, and must find it unreaped.
    void reapLocked();
    void endChildren();

    std::mutex hookLock_;
    // Shared by work with children of its own, taken (without waiting) by
    // the reaper.
    std::shared_mutex ownChildren_;
    std::mutex reaperLock_;
    std::condition_variable reaperWake_;
    bool stopping_ = false;
    std::thread reaper_;
};

}  // namespace webcfgd
