// The daemon's own API beside the hooks: what a handler is given and what it
// answers. Handlers are plain functions named in the route table
// (daemon/api/routes.cpp); each runs on the hook job thread, so handlers never
// overlap each other or a hook call; ApiAside handlers, which wait on a
// program rather than the store, run one at a time on a thread of their own.
// Before a handler runs, the server has checked the Host (the router's own names and addresses), the Origin of
// every request but GET and HEAD (the router's own pages), the session when
// the route needs one, and the body's size (16 KiB); the handler parses and
// checks the body itself.
#pragma once

#include "daemon/accounts/sessions.h"
#include "daemon/accounts/tokens.h"
#include "daemon/api/hook_runner.h"

#include <string>
#include <utility>
#include <vector>

namespace webcfgd {

struct Options;

struct ApiRequest {
    std::string method;
    std::string path;         // below /api/, or the whole path of a row outside it
    std::string params[2];    // what the route's "{name}" segments matched, in order
    std::vector<std::pair<std::string, std::string>> query;  // the URL's query arguments, in order
    std::string client;       // the peer's address
    std::string token;        // the caller's live session token ("" on public routes)
    std::string by;           // who the caller is, as the history names it (versions.h)
    bool overTls = false;     // the request came over HTTPS
    std::string contentType;  // "" when absent
    std::string origin;       // Origin header, "" when absent
    std::string ifMatch;      // If-Match header, "" when absent
    std::string accept;       // Accept header, "" when absent
    std::string body;
};

struct ApiReply {
    ApiReply() = default;
    ApiReply(unsigned status_, std::string body_) : status(status_), body(std::move(body_)) {}

    unsigned status = 200;
    std::string body;      // JSON, or a problem (RFC 9457) when status >= 400
    std::string etag;      // the ETag header's value ("\"12\""), "" for none
    std::string location;  // the Location header, "" for none
    // The body's media type when it is no JSON (then it carries no ETag:
    // it is not a reading of one version).
    const char *type = nullptr;
};

// What handlers may use of the daemon. Store work goes through
// hooks.exclusive(), which keeps it apart from hook calls and rolls back
// what it leaves uncommitted.
struct ApiContext {
    const Options &options;
    std::string storePath;  // absolute
    Sessions &sessions;
    HookRunner &hooks;
    Tokens &tokens;
};

using ApiHandler = ApiReply (*)(ApiContext &, const ApiRequest &);

// A JSON reply {"error": message} with the given status.
ApiReply apiError(unsigned status, const std::string &message);
// A literal message is passed as it is, built into no std::string.
ApiReply apiError(unsigned status, const char *message);

}  // namespace webcfgd
