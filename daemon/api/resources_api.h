// The typed resources below /api/v1/: the settings, each table as a list of
// items with identities, and one item by its identity. Each read answers
// the ETag of the version it was read from; each write honours If-Match and
// is one new version with origin "api", applied once.
#pragma once

#include "daemon/api/api.h"

namespace webcfgd {

ApiReply getSettings(ApiContext &context, const ApiRequest &request);
ApiReply putSettings(ApiContext &context, const ApiRequest &request);
ApiReply getTable(ApiContext &context, const ApiRequest &request);
ApiReply postTableItem(ApiContext &context, const ApiRequest &request);
ApiReply getTableItem(ApiContext &context, const ApiRequest &request);
ApiReply putTableItem(ApiContext &context, const ApiRequest &request);
ApiReply deleteTableItem(ApiContext &context, const ApiRequest &request);

}  // namespace webcfgd
