/*
 * Finds the row of the route table that answers a request and reads the request's limits off it.
 * findRoute() tries the rows from the top, has matches() compare each path and capture its
 * parameters, and returns the first row that fits in both path and method. routeBodyLimit() and
 * readsOnly() then work from that row, the second also from the path when the row is the hook
 * catch-all. The apiError() pair stands apart from the table and turns a status and a message into
 * a JSON error reply.
 */
#include "daemon/api/routes.h"

#include "daemon/api/check_api.h"
#include "daemon/api/history_api.h"
#include "daemon/api/metrics_api.h"
#include "daemon/api/openapi.h"
#include "daemon/api/resources_api.h"
#include "daemon/api/tokens_api.h"
#include "daemon/operations/counters.h"
#include "daemon/operations/devices.h"
#include "daemon/operations/safe_mode.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>

namespace webcfgd {

// Rows with a fixed path come before the catch-all of hook calls, which
// takes every other POST /api/<name>. Schema names are the description's
// components (daemon/api/openapi.cpp, config/schema.h).
const Route kRoutes[] = {
    {"POST", "login", Access::Public, RouteKind::Login, nullptr, "Log in: a session token", "Login", "Session", 200},
    {"POST", "logout", Access::Read, RouteKind::Logout, nullptr, "End this session", "", "Result", 200},
    {"POST", "password", Access::Write, RouteKind::Password, nullptr, "Change the password", "PasswordChange",
     "Result", 200},
    {"GET", "openapi.json", Access::Public, RouteKind::Api, getOpenApi, "This description", "", "OpenApi", 200},
    {"GET", "check", Access::Read, RouteKind::ApiRead, getCheck, "Problems of the stored configuration", "", "Check",
     200},
    {"GET", "counters", Access::Read, RouteKind::ApiAside, getCounters, "Every stored rule with its counts", "",
     "Counters", 200},
    {"GET", "v1/counters/{id}/history", Access::Read, RouteKind::Api, getCounterHistory,
     "A rule's counts over time: a point a minute, a point an hour beyond a day", "", "CounterHistory", 200},
    {"POST", "v1/counters/{id}/reset", Access::Write, RouteKind::ApiAside, postCounterReset,
     "Start a rule's counts again at 0", "", "RuleCount", 200},
    {"POST", "v1/counters/reset", Access::Write, RouteKind::ApiAside, postCountersReset,
     "Start every rule's counts again at 0", "", "RuleCounts", 200},
    {"GET", "devices", Access::Read, RouteKind::Api, getDevices, "The LAN's devices", "", "Devices", 200},
    {"GET", "status", Access::Read, RouteKind::ApiRead, getStatus, "Versions committed and in force, the last apply",
     "", "Status", 200},
    {"GET", "history", Access::Read, RouteKind::ApiRead, getHistory, "The kept versions, newest first", "", "History",
     200},
    {"GET", "history/{version}", Access::Read, RouteKind::ApiRead, getHistoryVersion, "What one version changed", "",
     "HistoryVersion", 200},
    {"POST", "revert", Access::Write, RouteKind::Api, postRevert, "Back to a kept version", "Revert", "Version",
     200},
    {"GET", "config", Access::Read, RouteKind::ApiRead, getConfig, "The configuration document (alias)", "",
     "Document", 200},
    {"POST", "config", Access::Write, RouteKind::Api, postConfig, "Restore a configuration document (alias)",
     "Document", "Version", 200},
    {"GET", "v1/config", Access::Read, RouteKind::ApiRead, getConfig, "The configuration document", "", "Document",
     200},
    {"PUT", "v1/config", Access::Write, RouteKind::Api, postConfig, "Replace the whole configuration",
     "Document", "Version", 200},
    {"GET", "v1/settings", Access::Read, RouteKind::ApiRead, getSettings, "Every setting", "", "Settings", 200},
    {"PUT", "v1/settings", Access::Write, RouteKind::Api, putSettings, "Set the settings named, keep the others",
     "Settings", "Settings", 200},
    {"GET", "v1/tables/{table}", Access::Read, RouteKind::ApiRead, getTable, "A table: its switch and its items", "",
     "Table", 200},
    {"POST", "v1/tables/{table}", Access::Write, RouteKind::Api, postTableItem, "Add an item at the table's end",
     "Item", "Item", 201},
    {"GET", "v1/tables/{table}/{id}", Access::Read, RouteKind::ApiRead, getTableItem, "One item", "", "Item", 200},
    {"PUT", "v1/tables/{table}/{id}", Access::Write, RouteKind::Api, putTableItem,
     "Replace one item in its place (its id changes)", "Item", "Item", 200},
    {"DELETE", "v1/tables/{table}/{id}", Access::Write, RouteKind::Api, deleteTableItem, "Remove one item", "", "",
     204},
    {"GET", "v1/tokens", Access::Read, RouteKind::Api, getTokens, "The API tokens (never their secrets)", "",
     "Tokens", 200},
    {"POST", "v1/tokens", Access::Write, RouteKind::Api, postToken, "Make a token, shown once", "TokenRequest",
     "NewToken", 201},
    {"DELETE", "v1/tokens/{name}", Access::Write, RouteKind::Api, deleteToken, "Revoke a token at once", "", "",
     204},
    {"GET", "safe", Access::Read, RouteKind::Api, getSafe, "The safe window, if one is open", "", "Safe", 200},
    {"POST", "safe/begin", Access::Write, RouteKind::Api, postSafeBegin, "Open a safe window", "SafeBegin",
     "SafeWindow", 200},
    {"POST", "safe/keep", Access::Write, RouteKind::Api, postSafeKeep, "Keep the window's changes", "",
     "SafeClosed", 200},
    {"POST", "safe/undo", Access::Write, RouteKind::Api, postSafeUndo, "Undo the window's changes", "",
     "SafeClosed", 200},
    {"GET", "/metrics", Access::Read, RouteKind::ApiAside, getMetrics, "Counts for Prometheus (text or OpenMetrics)", "",
     "Metrics", 200},
    {"POST", "{hook}", Access::Hook, RouteKind::Hook, nullptr, "Call a hook of the module", "HookFields",
     "HookReply", 200},
};
// Worked out here because the header declares kRoutes without a size, so sizeof on the array works
// only beside its definition.
const size_t kRouteCount = sizeof kRoutes / sizeof kRoutes[0];

namespace {

// Matches path against pattern segment by segment; each "{name}" takes one
// non-empty segment.
bool matches(const char *pattern, std::string_view path, RouteParams &params) {
    // The count starts again for each pattern, but a failed match can leave values behind, so
    // params means something only after true. The captured values are views into path and last no
    // longer than the text behind it.
    params.count = 0;
    std::string_view rest(pattern);
    while (true) {
        // find() gives npos when no '/' is left; std::min turns that into the rest's length, so
        // the last segment needs no case of its own.
        const size_t patternEnd = std::min(rest.find('/'), rest.size());
        const size_t pathEnd = std::min(path.find('/'), path.size());
        const std::string_view want = rest.substr(0, patternEnd), got = path.substr(0, pathEnd);
        // The hook catch-all takes the whole rest, so that any other name
        // reaches the hook lookup and is answered "no such hook".
        if (want == "{hook}") {
            // No bound check is needed: the row has "{hook}" as its first segment, so count is
            // still 0 here. The value may hold slashes or be empty.
            params.values[params.count++] = path;
            return true;
        }
        // With "v1/tables/{table}/{id}" and "v1/tables/mac/7", values become "mac" and "7". An
        // empty segment is refused, so "v1/tables/" does not match "v1/tables/{table}". A pattern
        // with more than kMaxRouteParams parameters would match no path, so raise that constant
        // before adding such a row.
        if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
            if (got.empty() || params.count == kMaxRouteParams) return false;
            params.values[params.count++] = got;
        } else if (want != got) {
            return false;
        }
        // Both must end at the same segment. "login/" fails against "login": the pattern is done,
        // but the path still has a slash and an empty segment to come.
        const bool patternDone = patternEnd == rest.size(), pathDone = pathEnd == path.size();
        if (patternDone || pathDone) return patternDone && pathDone;
        // Neither side is done, so each has a '/' right after its segment; the + 1 steps over it.
        rest.remove_prefix(patternEnd + 1);
        path.remove_prefix(pathEnd + 1);
    }
}

}  // namespace

// Rows that share a path but differ in method are tried in turn, so GET and PUT of "v1/config"
// reach their own rows. A POST to a path listed only for GET, such as "status", goes on to the
// hook row and is taken as a hook call. The captured values point into path, which must outlive
// params.
const Route *findRoute(std::string_view method, std::string_view path, RouteParams &params, bool *pathKnown) {
    bool known = false;
    for (size_t i = 0; i < kRouteCount; ++i) {
        RouteParams matched;
        // A row outside /api/ names its whole path, which no path below
        // /api/ can take.
        if ((kRoutes[i].path[0] == '/') != (!path.empty() && path[0] == '/')) continue;
        // Each row captures into its own local, so what a failed or wrong-method row took never
        // reaches the caller's params.
        if (!matches(kRoutes[i].path, path, matched)) continue;
        // The hook row matches whatever path has no leading '/', so for those paths known ends up
        // true even when no row has the method.
        known = true;
        if (method == kRoutes[i].method) {
            params = matched;
            if (pathKnown) *pathKnown = true;
            return &kRoutes[i];
        }
    }
    // The caller sees no parameters after a miss, whatever params held before.
    params.count = 0;
    if (pathKnown) *pathKnown = known;
    return nullptr;
}

// The row is recognised by its handler, so both "POST config" and "PUT v1/config" get the larger
// limit, and so would a further alias using postConfig. A null route gets the ordinary limit.
size_t routeBodyLimit(const Route *route) {
    return route && route->handler == postConfig ? kMaxConfigBody : kMaxBody;
}

// For a hook row the path is the hook's name: "getStatus" counts as reading, "setStatus" does not.
// The test is case-sensitive, and a name shorter than three characters simply compares unequal.
bool readsOnly(const Route &route, std::string_view path) {
    switch (route.access) {
    case Access::Public:
    case Access::Read: return true;
    case Access::Write: return false;
    case Access::Hook: return path.substr(0, 3) == "get";
    }
    // Reached only by a value outside the enum, which is treated as needing write access.
    return false;
}

// Passes on a C string, so a message with a NUL inside is cut there.
ApiReply apiError(unsigned status, const std::string &message) { return apiError(status, message.c_str()); }

// cJSON does the escaping, so quotes or control characters in message keep the body valid JSON.
ApiReply apiError(unsigned status, const char *message) {
    cJSON *root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "error", message);
    char *text = cJSON_PrintUnformatted(root);
    // The print returns null when memory runs out; the body is then an empty object and the status
    // still tells of the error. std::free fits because cJSON allocates with malloc by default, and
    // it must come after the reply is built from text.
    ApiReply reply{status, text ? text : "{}"};
    std::free(text);
    cJSON_Delete(root);
    return reply;
}

}  // namespace webcfgd
