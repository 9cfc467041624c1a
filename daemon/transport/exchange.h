// One request as the server handles it, and the ways it is answered. Shared
// by the server's units only.
#pragma once

#include "daemon/api/routes.h"
#include "daemon/transport/server.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

namespace webcfgd {

struct Server::Exchange {
    std::string url;
    std::string method;
    std::string client;
    std::string local;     // the address the client reached
    bool overTls = false;
    std::string host;      // the Host header
    std::string name;      // after /api/; outside it the whole path
    Clock::time_point arrived;  // for the duration /metrics shows
    const Route *route = nullptr;
    std::string params[kMaxRouteParams];  // what the route's "{name}" segments matched
    ApiReply apiReply;     // of an Api route, once its handler ran
    std::string token;     // bearer token of the call, when it had a live one
    std::string by;        // who the call is from, in the history's words
    std::string body;
    size_t received = 0;   // body bytes that arrived
    unsigned status = 0;   // once answered
    ConnectionDeadlines *deadlines = nullptr;
    // Steps of a call that waits, suspended, for its answer.
    enum class Step { Start, Checked, HookDone, ApiDone } step = Step::Start;
    CheckResult check;
    bool stored = false;        // the new password of a change is in place
    PasswordStamp storedStamp;
    bool hookFound = false;
    HookOutcome outcome;
    // Kept meanwhile by an identical call: the answer instead of outcome.
    std::shared_ptr<const KeptReply> kept;
};

const char *requestHeader(MHD_Connection *connection, const char *name);

// Queue a JSON reply with the headers every reply carries.
int sendJson(MHD_Connection *connection, Server::Exchange &ex, unsigned status, const std::string &body,
             const std::string &etag = "", const std::string &location = "", const char *type = nullptr);
// A literal message is passed as it is, built into no std::string.
int sendError(MHD_Connection *connection, Server::Exchange &ex, unsigned status, const char *message);
int sendError(MHD_Connection *connection, Server::Exchange &ex, unsigned status, const std::string &message);
// 429 with Retry-After (whole seconds, at least one).
int sendRetryLater(MHD_Connection *connection, Server::Exchange &ex, Clock::duration wait);

// A string member of jsonObject: its text is read in place, so a call
// builds no copy of each value (the texts outlive the call's expression).
struct JsonMember {
    JsonMember(const char *name, const char *value) : name(name), value(value) {}
    JsonMember(const char *name, const std::string &value) : name(name), value(value.c_str()) {}
    const char *name;
    const char *value;
};

// A JSON object of the given string members, then an optional number.
std::string jsonObject(std::initializer_list<JsonMember> members, const char *numberName = nullptr,
                       long long number = 0);

}  // namespace webcfgd
