// The daemon's own requests as /metrics shows them: how many were answered
// per route and status, and how long each took, from the request's arrival
// to the end of its exchange. A route is named by its row's path pattern
// ("/api/v1/tables/{table}"), "page" for the pages and "other" for what no
// row matched, never by the URL asked for: the series stay a bounded set.
#pragma once

#include "daemon/api/metrics_text.h"

#include <string_view>

namespace webcfgd {

// routePath: the matching row's path (nullptr when none); api: the URL was
// below /api/; status 0 when the exchange ended without an answer.
void countRequest(const char *routePath, bool api, std::string_view method, unsigned status, double seconds);

// webcfg_http_requests_total and webcfg_http_request_duration_seconds.
void writeRequestMetrics(MetricsText &out);

// Forgets every count (for tests).
void clearRequestMetrics();

}  // namespace webcfgd
