// JSON Schemas (draft 2020-12, as OpenAPI 3.1 takes them) of the
// configuration, built from the model so that the published description
// cannot drift from what the daemon accepts.
#pragma once

#include <cjson/cJSON.h>

namespace config {

// An object of named schemas for the API's components:
//   "Settings"            every setting, none required (a PUT names some)
//   "Document"            the configuration document, schema 2
//   "Item.<table>"        one item of the table, "id" read-only
//   "Table.<table>"       {"enabled", "items": [Item.<table>]}
// for every table of config/resources.h. The caller owns the result.
cJSON *configSchemas();

}  // namespace config
