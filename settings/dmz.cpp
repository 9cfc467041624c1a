// The DMZ host: a switch and one IPv4 address, 0.0.0.0 meaning none.
#include "module/frame.h"
#include "module/hooks.h"

#include <cjson/cJSON.h>

#include <cstdlib>

namespace {

constexpr frame::Field kGetDmzFields[] = {{"stationIp", ""}};
enum GetDmzField { kStationIp };

constexpr frame::Field kSetDmzFields[] = {{"dmzEnabled", "0"}, {"dmzAddress", ""}};
enum SetDmzField { kDmzEnabled, kDmzAddress };

void addString(cJSON *root, const char *key, const char *text) {
    frame::putItem(root, key, cJSON_CreateString(text));
}

}  // namespace

// The one get hook that reads its request: the page sends the address it is
// viewed from and gets it back beside the LAN address.
MODULE_EXPORT int getDMZCfg(void *conn, void *request, void *replyTo) {
    const auto field = frame::readFields(request, kGetDmzFields);
    const frame::LanTexts lan = frame::readLan();

    uint8_t address[4];
    frame::readIpv4(store::kDmzAddress, address);
    char addressText[16] = "";
    if (!frame::isZeroIpv4(address)) frame::ipv4Text(address, addressText, sizeof addressText);

    cJSON *root = cJSON_CreateObject();
    frame::putItem(root, "dmzEnabled",
                          cJSON_CreateNumber(static_cast<double>(frame::readInt(store::kDmzEnabled))));
    addString(root, "dmzAddress", addressText);
    addString(root, "lanIp", lan.ip);
    addString(root, "lanNetmask", lan.netmask);
    addString(root, "stationIp", field[kStationIp]);
    return frame::sendJson(conn, replyTo, root);
}

MODULE_EXPORT int setDMZCfg(void *conn, void *request, void *replyTo) {
    const auto field = frame::readFields(request, kSetDmzFields);
    const int enabled = std::atoi(field[kDmzEnabled]);
    frame::storeInt(store::kDmzEnabled, enabled);
    // Switching the DMZ off keeps the host for the next time.
    if (enabled) {
        uint8_t address[4];
        frame::parseIpv4(field[kDmzAddress], address);
        apmib_set(store::kDmzAddress, address);
    }
    frame::finish(conn, replyTo, frame::kReloadBefore);
    return 0;
}
