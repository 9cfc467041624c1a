#include "daemon/api/routes.h"

#include "daemon/api/check_api.h"
#include "daemon/api/history_api.h"
#include "daemon/operations/counters.h"
#include "daemon/operations/devices.h"
#include "daemon/operations/safe_mode.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>

namespace webcfgd {

// Rows with a fixed path come before the catch-all of hook calls, which
// takes every other POST /api/<name>.
const Route kRoutes[] = {
    {"POST", "login", false, RouteKind::Login, nullptr},
    {"POST", "logout", true, RouteKind::Logout, nullptr},
    {"POST", "password", true, RouteKind::Password, nullptr},
    {"GET", "check", true, RouteKind::Api, getCheck},
    {"GET", "counters", true, RouteKind::Api, getCounters},
    {"GET", "devices", true, RouteKind::Api, getDevices},
    {"GET", "status", true, RouteKind::Api, getStatus},
    {"GET", "history", true, RouteKind::Api, getHistory},
    {"GET", "history/*", true, RouteKind::Api, getHistoryVersion},
    {"POST", "revert", true, RouteKind::Api, postRevert},
    {"GET", "config", true, RouteKind::Api, getConfig},
    {"POST", "config", true, RouteKind::Api, postConfig},
    {"GET", "safe", true, RouteKind::Api, getSafe},
    {"POST", "safe/begin", true, RouteKind::Api, postSafeBegin},
    {"POST", "safe/keep", true, RouteKind::Api, postSafeKeep},
    {"POST", "safe/undo", true, RouteKind::Api, postSafeUndo},
    {"POST", "*", true, RouteKind::Hook, nullptr},
};
const size_t kRouteCount = sizeof kRoutes / sizeof kRoutes[0];

namespace {

bool matches(const char *pattern, std::string_view path, std::string_view &param) {
    const size_t length = std::strlen(pattern);
    if (length && pattern[length - 1] == '*') {
        const std::string_view fixed(pattern, length - 1);
        if (path.substr(0, fixed.size()) != fixed) return false;
        param = path.substr(fixed.size());
        return true;
    }
    param = {};
    return path == std::string_view(pattern, length);
}

}  // namespace

const Route *findRoute(std::string_view method, std::string_view path, std::string_view &param,
                       bool *pathKnown) {
    bool known = false;
    for (size_t i = 0; i < kRouteCount; ++i) {
        std::string_view rest;
        if (!matches(kRoutes[i].path, path, rest)) continue;
        known = true;
        if (method == kRoutes[i].method) {
            param = rest;
            if (pathKnown) *pathKnown = true;
            return &kRoutes[i];
        }
    }
    if (pathKnown) *pathKnown = known;
    return nullptr;
}

size_t routeBodyLimit(const Route *route) {
    return route && route->handler == postConfig ? kMaxConfigBody : kMaxBody;
}

ApiReply apiError(unsigned status, const std::string &message) {
    cJSON *root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "error", message.c_str());
    char *text = cJSON_PrintUnformatted(root);
    ApiReply reply{status, text ? text : "{}"};
    std::free(text);
    cJSON_Delete(root);
    return reply;
}

}  // namespace webcfgd
