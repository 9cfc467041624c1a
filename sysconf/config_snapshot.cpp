/*
 * Fills a FirewallConfig from the store. readConfig takes one snapshot of the committed content,
 * closes the store and then works on that copy alone: the configuration model gives the store ID
 * behind a name, copyValue turns stored bytes into fixed-size values, and copyTable turns table
 * entries into typed records. An integer setting or a table that the model lacks fails the read
 * with a reason, while content that was never stored counts as zero or empty.
 */
#include "sysconf/config_snapshot.h"

#include "config/model.h"
#include "platform/store_ids.h"
#include "store/apmib_store.h"
#include "store/versions.h"
#include "sysconf/text_format.h"

#include <cstring>

namespace sysconfig {

// readConfig looks each name up in the model, so one unknown name makes the whole read fail. A new
// integer setting needs both a field in FirewallConfig and a row here.
const IntSetting kIntSettings[] = {
    {"firewallType", &FirewallConfig::firewallType},
    {"wanPingFilter", &FirewallConfig::wanPingFilter},
    {"l2tpPassThru", &FirewallConfig::l2tpPassThru},
    {"pptpPassThru", &FirewallConfig::pptpPassThru},
    {"ipsecPassThru", &FirewallConfig::ipsecPassThru},
    {"remoteEnabled", &FirewallConfig::remoteEnabled},
    {"remotePort", &FirewallConfig::remotePort},
    {"dmzEnabled", &FirewallConfig::dmzEnabled},
    {"portForwardEnabled", &FirewallConfig::portForwardEnabled},
    {"ipPortFilterEnabled", &FirewallConfig::ipPortFilterEnabled},
    {"macFilterEnabled", &FirewallConfig::macFilterEnabled},
    {"urlFilterEnabled", &FirewallConfig::urlFilterEnabled},
    {"ipQosEnabled", &FirewallConfig::ipQosEnabled},
    {"ipQosUplink", &FirewallConfig::ipQosUplink},
    {"ipQosDownlink", &FirewallConfig::ipQosDownlink},
    {"macQosEnabled", &FirewallConfig::macQosEnabled},
};
// The header declares the array without its size, so code elsewhere needs this count to walk it.
const size_t kIntSettingCount = sizeof kIntSettings / sizeof kIntSettings[0];

namespace {

// A value as a read gives it: zero-filled when never stored or short.
void copyValue(const apmib::StoreImage &image, int id, void *out, size_t size) {
    std::memset(out, 0, size);
    auto it = image.values.find(id);
    // Two stored bytes read into a four-byte value fill its first two bytes and leave the others
    // zero; longer data is cut at size.
    if (it != image.values.end() && !it->second.empty()) std::memcpy(out, it->second.data(), std::min(size, it->second.size()));
}

template <class Record>
bool copyTable(const apmib::StoreImage &image, std::string_view name, std::vector<Record> &out, std::string &why) {
    const config::TableModel *table = config::findTable(name);
    // Entries have the model's record length. Were that shorter than Record, the memcpy below
    // would read past the entry; a longer one just loses its tail.
    if (!table || table->recordSize < sizeof(Record)) {
        why = "table " + std::string(name) + " unknown to the configuration model";
        return false;
    }
    auto it = image.tables.find(table->storeId);
    if (it == image.tables.end()) return true;
    for (size_t i = 0; i < it->second.size() && i < static_cast<size_t>(store::kMaxIndex); ++i) {
        Record record;
        std::memcpy(&record, it->second[i].data(), sizeof record);
        out.push_back(record);
    }
    return true;
}

}  // namespace

// Table records are appended, so config must come in fresh: a second read into the same object
// would double them. After a failure it may be partly filled.
bool readConfig(const char *storePath, FirewallConfig &config, std::string &why) {
    if (!apmib_open(storePath, 1)) {
        why = concat({"cannot open the store ", storePath, ": ", apmib_last_error()});
        return false;
    }
    apmib::StoreImage image;
    bool ok = apmib::snapshot(image, config.version, why);
    apmib_close();
    if (!ok) {
        why = concat({"cannot read the store ", storePath, ": ", why});
        return false;
    }
    for (const IntSetting &setting : kIntSettings) {
        const config::SettingModel *model = config::findSetting(setting.name);
        if (!model) {
            why = concat({"setting ", setting.name, " unknown to the configuration model"});
            return false;
        }
        int32_t value = 0;
        copyValue(image, model->storeId, &value, sizeof value);
        config.*setting.field = value;
    }
    copyValue(image, config::findSetting("dmzAddress")->storeId, config.dmzAddress, sizeof config.dmzAddress);
    char list[256];
    // One byte is held back for the terminator, since stored text may fill the buffer without one;
    // the string gets at most 255 characters.
    copyValue(image, config::macQosList().storeId, list, sizeof list - 1);
    list[sizeof list - 1] = '\0';
    config.macQosList = list;

    // The chain stops at the first table that fails, so why names that table.
    ok = copyTable(image, config::kPortForwardTable, config.portForwards, why) &&
         copyTable(image, config::kIpPortFilterTable, config.ipPortFilters, why) &&
         copyTable(image, config::kMacFilterTable, config.macFilters, why) &&
         copyTable(image, config::kUrlFilterTable, config.urlRules, why) &&
         copyTable(image, config::kIpQosTable, config.ipQosRules, why) &&
         copyTable(image, config::kScheduleTable, config.schedules, why);
    return ok;
}

}  // namespace sysconfig
