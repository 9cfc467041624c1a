// Values a hook would silently store as something else (an address that
// does not parse becomes 0.0.0.0, port 70000 becomes 4464, "12abc" becomes
// 12, a long text is cut): the daemon refuses them before the hook runs,
// naming the field. Meaning (conflicts, subnets) is checked elsewhere.
#pragma once

#include "daemon/transport/body.h"

#include <string>

namespace webcfgd {

struct FieldRefusal {
    std::string field;    // the request field at fault
    std::string message;  // one plain sentence for the person who typed it
};

// False when every field of the call would be stored as it was meant;
// else fills refusal with the first field at fault.
bool refuseField(const std::string &hook, const Fields &fields, FieldRefusal &refusal);

// The 422 reply body: {"error": message, "field": field}.
std::string refusalJson(const FieldRefusal &refusal);

}  // namespace webcfgd
