// The route table: every /api/ path the daemon answers, and /metrics, with its method,
// who may call it, what answers it and how the published description
// (GET /api/openapi.json) presents it. The first row whose path matches
// decides; a path that matches with another method is 405. The OpenAPI
// document is built from these rows, so a route cannot be left out of it.
#pragma once

#include "daemon/api/api.h"

#include <cstddef>
#include <string_view>

namespace webcfgd {

// How a route is answered. Login, logout, password changes and hook calls
// are steps of the server itself (they suspend and resume connections); Api
// routes run their handler on the hook job thread; ApiAside routes, whose
// handler waits on a program (nft) and reaches the store only through
// hooks.exclusive(), run theirs on a thread of their own, so that a hung
// program holds no other call. ApiRead routes only read the committed
// configuration: theirs run on the reader thread, through a store connection
// of its own, so that they never wait for a write, its commit or its apply.
enum class RouteKind { Login, Logout, Password, Hook, Api, ApiAside, ApiRead };

// Who may call a route.
enum class Access : unsigned char {
    Public,  // anyone (login, the API's description)
    Read,    // a session, or a token of either scope
    Write,   // a session, or an admin token
    Hook,    // a hook call: Read for a name starting with "get", else Write
};

struct Route {
    const char *method;  // "GET", "POST", "PUT" or "DELETE"
    // Below /api/, or a whole path from its '/' for a route outside
    // /api/ (each other GET outside /api/ is a page). A segment "{name}" matches one non-empty segment (a
    // parameter, in order); the catch-all row's "{hook}" takes whatever
    // rest there is.
    const char *path;
    Access access;
    RouteKind kind;
    ApiHandler handler;  // Api routes only
    // The description: one line, and the names of the body's and the
    // answer's schemas among the document's components ("" for none).
    const char *summary;
    const char *requestSchema;
    const char *replySchema;
    unsigned status;  // the status of a good answer
};

extern const Route kRoutes[];
extern const size_t kRouteCount;

inline constexpr size_t kMaxRouteParams = 2;

struct RouteParams {
    std::string_view values[kMaxRouteParams];
    size_t count = 0;
};

// The route for method and path, with what its "{name}" segments matched;
// nullptr with *pathKnown telling whether some other method would have
// matched.
const Route *findRoute(std::string_view method, std::string_view path, RouteParams &params, bool *pathKnown);

// The largest request body the route takes: a configuration document is
// larger than any hook call.
size_t routeBodyLimit(const Route *route);

// Whether a caller holding only read access may make this call.
bool readsOnly(const Route &route, std::string_view path);

}  // namespace webcfgd
