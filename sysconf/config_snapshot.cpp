#include "sysconf/config_snapshot.h"

#include "platform/apmib.h"
#include "platform/store_ids.h"
#include "store/apmib_store.h"

#include <cstring>

namespace sysconfig {

const IntSetting kIntSettings[] = {
    {"firewallType", store::kFirewallType, &FirewallConfig::firewallType},
    {"wanPingFilter", store::kWanPingFilter, &FirewallConfig::wanPingFilter},
    {"l2tpPassThru", store::kL2tpPassThru, &FirewallConfig::l2tpPassThru},
    {"pptpPassThru", store::kPptpPassThru, &FirewallConfig::pptpPassThru},
    {"ipsecPassThru", store::kIpsecPassThru, &FirewallConfig::ipsecPassThru},
    {"remoteEnabled", store::kRemoteEnabled, &FirewallConfig::remoteEnabled},
    {"remotePort", store::kRemotePort, &FirewallConfig::remotePort},
    {"dmzEnabled", store::kDmzEnabled, &FirewallConfig::dmzEnabled},
    {"portForwardEnabled", store::kPortForwardEnabled, &FirewallConfig::portForwardEnabled},
    {"ipPortFilterEnabled", store::kIpPortFilterEnabled, &FirewallConfig::ipPortFilterEnabled},
    {"macFilterEnabled", store::kMacFilterEnabled, &FirewallConfig::macFilterEnabled},
    {"urlFilterEnabled", store::kUrlFilterEnabled, &FirewallConfig::urlFilterEnabled},
    {"ipQosEnabled", store::kIpQosEnabled, &FirewallConfig::ipQosEnabled},
    {"ipQosUplink", store::kIpQosUplink, &FirewallConfig::ipQosUplink},
    {"ipQosDownlink", store::kIpQosDownlink, &FirewallConfig::ipQosDownlink},
    {"macQosEnabled", store::kMacQosEnabled, &FirewallConfig::macQosEnabled},
};
const size_t kIntSettingCount = sizeof kIntSettings / sizeof kIntSettings[0];

namespace {

// Entries are read into a buffer of the store's record length, which may be
// longer than the fields we keep.
template <class Record>
bool readTable(store::Table table, std::vector<Record> &out, std::string &why) {
    int count = 0;
    apmib_get(table.count, &count);
    int size = 0;
    if (apmib_kind(table.count, &size) != APMIB_TABLE || size <= 0) {
        why = "table " + std::to_string(table.count) + " unknown to the store";
        return false;
    }
    std::vector<uint8_t> buffer(static_cast<size_t>(size) > sizeof(Record) ? size : sizeof(Record));
    for (int i = 1; i <= count && i <= store::kMaxIndex; ++i) {
        std::fill(buffer.begin(), buffer.end(), 0);
        buffer[0] = static_cast<uint8_t>(i);
        if (!apmib_get(table.entry(), buffer.data())) {
            why = "entry " + std::to_string(i) + " of table " + std::to_string(table.count) +
                  " cannot be read";
            return false;
        }
        Record record;
        std::memcpy(&record, buffer.data(), sizeof record);
        out.push_back(record);
    }
    return true;
}

}  // namespace

bool readConfig(const char *storePath, FirewallConfig &config, std::string &why) {
    if (!apmib_open(storePath, 1)) {
        why = std::string("cannot open the store ") + storePath + ": " + apmib_last_error();
        return false;
    }
    apmib_request_begin();
    for (const IntSetting &setting : kIntSettings) {
        int value = 0;
        apmib_get(setting.id, &value);
        config.*setting.field = value;
    }
    uint8_t address[4] = {0, 0, 0, 0};
    apmib_get(store::kDmzAddress, address);
    std::memcpy(config.dmzAddress, address, sizeof address);
    char list[256] = {};
    apmib_get(store::kMacQosList, list);
    list[sizeof list - 1] = '\0';
    config.macQosList = list;

    const bool ok = readTable(store::kPortForward, config.portForwards, why) &&
                    readTable(store::kIpPortFilter, config.ipPortFilters, why) &&
                    readTable(store::kMacFilter, config.macFilters, why) &&
                    readTable(store::kUrlFilter, config.urlRules, why) &&
                    readTable(store::kIpQos, config.ipQosRules, why) &&
                    readTable(store::kSchedule, config.schedules, why);
    apmib_request_end();
    apmib_close();
    return ok;
}

}  // namespace sysconfig
