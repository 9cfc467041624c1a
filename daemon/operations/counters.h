// GET /api/counters: per stored rule, the packets and bytes its rendered
// rules matched in the ruleset in force, and when they were last seen to
// grow. One nft listing a second at most, however many pages ask.
#pragma once

#include "daemon/api/api.h"

namespace webcfgd {

ApiReply getCounters(ApiContext &context, const ApiRequest &request);

}  // namespace webcfgd
