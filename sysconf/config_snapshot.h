// What sysconf reads of the committed configuration: every value and table
// that the firewall depends on, copied out of the store in one pass.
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

namespace sysconfig {

struct FirewallConfig {
    unsigned version = 0;  // the store's version this was read from
    int firewallType = 0;
    int wanPingFilter = 0;
    int l2tpPassThru = 0;
    int pptpPassThru = 0;
    int ipsecPassThru = 0;
    int remoteEnabled = 0;
    int remotePort = 0;
    int dmzEnabled = 0;
    uint8_t dmzAddress[4] = {0, 0, 0, 0};
    int portForwardEnabled = 0;
    int ipPortFilterEnabled = 0;
    int macFilterEnabled = 0;
    int urlFilterEnabled = 0;
    int ipQosEnabled = 0;
    int ipQosUplink = 0;
    int ipQosDownlink = 0;
    int macQosEnabled = 0;
    std::string macQosList;

    std::vector<PortForwardEntry> portForwards;
    std::vector<IpPortFilterEntry> ipPortFilters;
    std::vector<MacFilterEntry> macFilters;
    std::vector<UrlFilterEntry> urlRules;
    std::vector<IpQosEntry> ipQosRules;
    std::vector<ScheduleEntry> schedules;
};

// One integer setting: its name in the configuration model (and the state
// file), its place.
struct IntSetting {
    const char *name;
    int FirewallConfig::*field;
};
extern const IntSetting kIntSettings[];
extern const size_t kIntSettingCount;

// Opens the store read-only, reads everything committed in one read
// transaction through the configuration model, and closes it again. False,
// with why set, when the store cannot be opened or read.
bool readConfig(const char *storePath, FirewallConfig &config, std::string &why);

}  // namespace sysconfig
