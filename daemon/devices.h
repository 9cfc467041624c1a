// GET /api/devices: the LAN's devices from the neighbour table on lan_if,
// named from the DHCP server's leases, each with the stored rules that name
// it.
#pragma once

#include "daemon/api.h"

namespace webcfgd {

ApiReply getDevices(ApiContext &context, const ApiRequest &request);

}  // namespace webcfgd
