// The route table: every /api/ path the daemon answers, with its method,
// whether it needs a session, and what answers it. The first row whose
// path matches decides; a path that matches with another method is 405.
#pragma once

#include "daemon/api/api.h"

#include <cstddef>
#include <string_view>

namespace webcfgd {

// How a route is answered. Login, logout, password changes and hook calls
// are steps of the server itself (they suspend and resume connections); Api
// routes run their handler on the job thread.
enum class RouteKind { Login, Logout, Password, Hook, Api };

struct Route {
    const char *method;  // "GET" or "POST"
    const char *path;    // below /api/; a trailing '*' matches any rest (the param)
    bool needsSession;
    RouteKind kind;
    ApiHandler handler;  // Api routes only
};

extern const Route kRoutes[];
extern const size_t kRouteCount;

// The route for method and path; nullptr with *pathKnown telling whether
// some other method would have matched.
// The largest request body the route takes: a configuration document is
// larger than any hook call.
size_t routeBodyLimit(const Route *route);

const Route *findRoute(std::string_view method, std::string_view path, std::string_view &param,
                       bool *pathKnown);

}  // namespace webcfgd
