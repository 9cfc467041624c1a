// VPN pass-through and WAN ping filtering: four switches, each one int under
// its own store ID. Request fields and reply keys share the names.
#include "module/frame.h"
#include "module/hooks.h"

#include <cjson/cJSON.h>

#include <cstdlib>

namespace {

constexpr frame::Field kVpnPassFields[] = {
    {"wanPingFilter", "0"}, {"l2tpPassThru", "0"}, {"pptpPassThru", "0"}, {"ipsecPassThru", "0"},
};
// Store ID of each field, in the same order.
constexpr int kVpnPassIds[] = {store::kWanPingFilter, store::kL2tpPassThru, store::kPptpPassThru,
                               store::kIpsecPassThru};
static_assert(sizeof kVpnPassIds / sizeof kVpnPassIds[0] == sizeof kVpnPassFields / sizeof kVpnPassFields[0]);

}  // namespace

MODULE_EXPORT int getVpnPassCfg(void *conn, void *, void *replyTo) {
    cJSON *root = cJSON_CreateObject();
    for (size_t i = 0; i < sizeof kVpnPassIds / sizeof kVpnPassIds[0]; ++i)
        frame::putItem(root, kVpnPassFields[i].name,
                              cJSON_CreateNumber(static_cast<double>(frame::readInt(kVpnPassIds[i]))));
    return frame::sendJson(conn, replyTo, root);
}

MODULE_EXPORT int setVpnPassCfg(void *conn, void *request, void *replyTo) {
    const auto field = frame::readFields(request, kVpnPassFields);
    for (size_t i = 0; i < sizeof kVpnPassIds / sizeof kVpnPassIds[0]; ++i)
        frame::storeInt(kVpnPassIds[i], std::atoi(field[i]));
    frame::finish(conn, replyTo, frame::kReloadBefore);
    return 0;
}
