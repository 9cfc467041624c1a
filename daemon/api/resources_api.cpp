#include "daemon/api/resources_api.h"

namespace webcfgd {

ApiReply getSettings(ApiContext &, const ApiRequest &) { return apiError(501, "not yet"); }
ApiReply putSettings(ApiContext &, const ApiRequest &) { return apiError(501, "not yet"); }
ApiReply getTable(ApiContext &, const ApiRequest &) { return apiError(501, "not yet"); }
ApiReply postTableItem(ApiContext &, const ApiRequest &) { return apiError(501, "not yet"); }
ApiReply getTableItem(ApiContext &, const ApiRequest &) { return apiError(501, "not yet"); }
ApiReply putTableItem(ApiContext &, const ApiRequest &) { return apiError(501, "not yet"); }
ApiReply deleteTableItem(ApiContext &, const ApiRequest &) { return apiError(501, "not yet"); }

}  // namespace webcfgd
