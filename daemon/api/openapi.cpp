#include "daemon/api/openapi.h"

namespace webcfgd {

cJSON *openApiDocument() { return cJSON_CreateObject(); }

ApiReply getOpenApi(ApiContext &, const ApiRequest &) { return apiError(501, "not yet"); }

}  // namespace webcfgd
