// GET /api/devices: the LAN's devices from the neighbour table on lan_if,
// named from the DHCP server's leases, each with the stored rules that name
// it. When the table cannot be read (no such interface, say), the leases'
// devices, and "problems" says why.
#pragma once

#include "daemon/api/api.h"

namespace webcfgd {

ApiReply getDevices(ApiContext &context, const ApiRequest &request);

}  // namespace webcfgd
