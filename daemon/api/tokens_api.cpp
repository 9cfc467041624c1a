#include "daemon/api/tokens_api.h"

namespace webcfgd {

ApiReply getTokens(ApiContext &, const ApiRequest &) { return apiError(501, "not yet"); }
ApiReply postToken(ApiContext &, const ApiRequest &) { return apiError(501, "not yet"); }
ApiReply deleteToken(ApiContext &, const ApiRequest &) { return apiError(501, "not yet"); }

}  // namespace webcfgd
