// API tokens for scripts: made, listed and revoked by name.
#pragma once

#include "daemon/api/api.h"

namespace webcfgd {

ApiReply getTokens(ApiContext &context, const ApiRequest &request);
ApiReply postToken(ApiContext &context, const ApiRequest &request);
ApiReply deleteToken(ApiContext &context, const ApiRequest &request);

}  // namespace webcfgd
