// The firewall type: one int under its store ID.
#include "module/frame.h"
#include "module/hooks.h"

#include <cjson/cJSON.h>

#include <cstdlib>

namespace {
// The setter stores one request field as an int, then commits and reloads the firewall before
// answering; the getter returns that int as a one-member JSON object.
constexpr frame::Field kSetFirewallTypeFields[] = {{"firewallType", "0"}};
}

MODULE_EXPORT int getFirewallType(void *conn, void *, void *replyTo) {
    cJSON *root = cJSON_CreateObject();
    frame::putItem(root, "firewallType",
                          cJSON_CreateNumber(static_cast<double>(frame::readInt(store::kFirewallType))));
    return frame::sendJson(conn, replyTo, root);
}

MODULE_EXPORT int setFirewallType(void *conn, void *request, void *replyTo) {
    const auto field = frame::readFields(request, kSetFirewallTypeFields);
    // Text with no leading number is stored as 0, like an absent field.
    frame::storeInt(store::kFirewallType, std::atoi(field[0]));
    return frame::finish(conn, replyTo, frame::kReloadBefore);
}
