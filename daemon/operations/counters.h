// GET /api/counters: per stored rule, the packets and bytes its rendered
// rules matched in the ruleset in force, and when they were last seen to
// grow. One nft listing a second at most, however many pages ask; it runs
// off the hook thread (RouteKind::ApiAside).
#pragma once

#include "daemon/api/api.h"

namespace webcfgd {

ApiReply getCounters(ApiContext &context, const ApiRequest &request);

// GET /api/v1/counters/{id}/history?minutes=N: what the rule counted, a
// point a minute (a point an hour beyond a day).
ApiReply getCounterHistory(ApiContext &context, const ApiRequest &request);
// POST /api/v1/counters/{id}/reset and /api/v1/counters/reset: the
// reported counts of one rule in force, or of all, start again at 0.
ApiReply postCounterReset(ApiContext &context, const ApiRequest &request);
ApiReply postCountersReset(ApiContext &context, const ApiRequest &request);

}  // namespace webcfgd
