// GET /metrics: the router's counts for a Prometheus scraper, in the text
// format or, when the Accept header asks for it, OpenMetrics.
#pragma once

#include "daemon/api/api.h"

namespace webcfgd {

ApiReply getMetrics(ApiContext &context, const ApiRequest &request);

}  // namespace webcfgd
