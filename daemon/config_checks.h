// What a careful administrator would point out in the stored configuration:
// conflicts between rules and tables, hosts outside the LAN, the management
// port taken, rules stored twice. The hooks store what they are given; this
// is where their meaning is looked at.
#pragma once

#include "qos/ip_qos.h"
#include "rules/ip_port_filter.h"
#include "rules/mac_filter.h"
#include "rules/port_forward.h"
#include "rules/url_filter.h"
#include "schedule/schedule_entry.h"

#include <cstdint>
#include <string>
#include <vector>

namespace webcfgd {

struct StoredConfig {
    uint32_t lanIp = 0;    // host order
    uint32_t lanMask = 0;  // host order
    int remoteEnabled = 0;
    int remotePort = 0;
    int dmzEnabled = 0;
    uint8_t dmzAddress[4] = {0, 0, 0, 0};
    std::string macQosList;
    std::vector<PortForwardEntry> portForwards;
    std::vector<IpPortFilterEntry> ipPortFilters;
    std::vector<MacFilterEntry> macFilters;
    std::vector<UrlFilterEntry> urlRules;
    std::vector<IpQosEntry> ipQosRules;
    std::vector<ScheduleEntry> schedules;
};

// Reads the configuration inside the caller's store request (HookRunner's
// exclusive); the LAN from the host framework.
void readStoredConfig(StoredConfig &config);

// {"problems": [{"table", "rule", "message"}, ...]}: "rule" holds the
// rule's fields and its "position" in its table (1-based), or null for a
// setting.
std::string problemsJson(const StoredConfig &config);

}  // namespace webcfgd
