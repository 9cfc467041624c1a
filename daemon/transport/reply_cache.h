// Get replies kept for the next identical call. A reply is kept under the
// store's committed state (apmib_committed_state): any commit, by this
// process or another, makes every kept reply stale. Only the hooks of the
// table in reply_cache.cpp are kept: those whose reply is made from the
// store, the LAN settings and the request fields the table names, and
// nothing else. Each hook keeps its latest reply only, so the memory stays
// bounded by the hooks' largest replies.
//
// A kept reply carries the HTTP response made from it once, headers and
// all, queued again for every request it answers (libmicrohttpd counts
// its users: a response replaced while still being sent lives on until
// sent).
//
// The configuration document (GET /api/config) is kept the same way, under
// the name kDocument, which no hook call can take (POST /api/config is a
// route of its own).
//
// find() runs on the server's polling thread, keep() on the thread that ran
// the hook or the handler.
#pragma once

#include "daemon/api/hook_runner.h"
#include "daemon/transport/body.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct MHD_Response;

namespace webcfgd {

struct KeptReply {
    std::string text;
    std::string etag;                  // of the version the reply was read from
    MHD_Response *response = nullptr;  // null when it could not be made
    KeptReply(std::string replyText, std::string replyEtag, MHD_Response *(*prepare)(const std::string &));
    ~KeptReply();
    KeptReply(const KeptReply &) = delete;
    KeptReply &operator=(const KeptReply &) = delete;
};

class ReplyCache {
public:
    // prepare makes the HTTP response of a reply's text (null: none).
    explicit ReplyCache(MHD_Response *(*prepare)(const std::string &text) = nullptr);

    // The reply a run of the hook with these fields would give now, when one
    // is kept; null otherwise.
    std::shared_ptr<const KeptReply> find(const std::string &hook, const Fields &fields);

    // The committed state a run is about to read; pass it to keep().
    uint64_t stateBeforeRun() const;
    // Keeps a run's get reply, unless the committed state moved while it ran
    // (its reply may then mix two states) or the hook is not one kept.
    void keep(const std::string &hook, const Fields &fields, uint64_t stateBefore, const HookOutcome &outcome);
    // The same for a reply's text and tag (the document's).
    void keepText(const std::string &name, const Fields &fields, uint64_t stateBefore, const std::string &text,
                  const std::string &etag);

    static constexpr const char *kDocument = "GET /api/config";

private:
    struct Slot {
        uint64_t state = 0;  // 0: nothing kept
        std::string key;     // LAN settings and the hook's key fields
        std::shared_ptr<const KeptReply> reply;
    };

    int slotOf(const std::string &hook) const;

    MHD_Response *(*const prepare_)(const std::string &);
    std::mutex lock_;
    std::vector<Slot> slots_;  // one per row of the table
};

}  // namespace webcfgd
