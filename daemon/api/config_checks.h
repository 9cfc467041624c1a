// What a careful administrator would point out in a configuration:
// conflicts between rules and tables, hosts outside the LAN, the management
// port taken, rules stored twice. The hooks store what they are given; this
// is where their meaning is looked at, on the configuration document of
// config/ (the same items GET /api/config shows).
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <string>

namespace webcfgd {

// {"problems": [{"table", "rule", "message"}, ...]}: "rule" is the item of
// the document with its "position" in its table (1-based) added, or null
// for a setting. The LAN's address and netmask are in host order.
std::string problemsJson(const cJSON *document, uint32_t lanIp, uint32_t lanMask);

}  // namespace webcfgd
