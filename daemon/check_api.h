// GET /api/check: the problems of the stored configuration.
#pragma once

#include "daemon/api.h"

namespace webcfgd {

ApiReply getCheck(ApiContext &context, const ApiRequest &request);

}  // namespace webcfgd
