// The API's published description: an OpenAPI 3.1 document built from the
// route table and the configuration model.
#pragma once

#include "daemon/api/api.h"

#include <cjson/cJSON.h>

namespace webcfgd {

// The whole description; the caller owns it.
cJSON *openApiDocument();

ApiReply getOpenApi(ApiContext &context, const ApiRequest &request);

}  // namespace webcfgd
