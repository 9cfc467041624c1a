// Get replies kept for the next identical call. A reply is kept under the
// store's committed state (apmib_committed_state): any commit, by this
// process or another, makes every kept reply stale. Only the hooks of the
// table in reply_cache.cpp are kept: those whose reply is made from the
// store, the LAN settings and the request fields the table names, and
// nothing else. Each hook keeps its latest reply only, so the memory stays
// bounded by the hooks' largest replies.
//
// find() runs on the server's polling thread, keep() on the hook thread.
#pragma once

#include "daemon/body.h"
#include "daemon/hook_runner.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace webcfgd {

class ReplyCache {
public:
    ReplyCache();

    // The reply a run of the hook with these fields would give now, when one
    // is kept; null otherwise.
    std::shared_ptr<const std::string> find(const std::string &hook, const Fields &fields);

    // The committed state a run is about to read; pass it to keep().
    uint64_t stateBeforeRun() const;
    // Keeps a run's get reply, unless the committed state moved while it ran
    // (its reply may then mix two states) or the hook is not one kept.
    void keep(const std::string &hook, const Fields &fields, uint64_t stateBefore, const HookOutcome &outcome);

private:
    struct Slot {
        uint64_t state = 0;  // 0: nothing kept
        std::string key;     // LAN settings and the hook's key fields
        std::shared_ptr<const std::string> reply;
    };

    int slotOf(const std::string &hook) const;

    std::mutex lock_;
    std::vector<Slot> slots_;  // one per row of the table
};

}  // namespace webcfgd
