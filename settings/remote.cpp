// Remote management: a switch and a port. The listing also shows the ports
// of the port-forwarding rules, so the front end can warn about clashes.
#include "module/frame.h"
#include "module/hooks.h"
#include "rules/port_forward.h"

#include <cstdlib>

namespace {

constexpr frame::Field kSetRemoteFields[] = {{"remoteEnabled", "0"}, {"port", ""}};
enum SetRemoteField { kRemoteEnabled, kPort };

}  // namespace

MODULE_EXPORT int getRemoteCfg(void *conn, void *, void *replyTo) {
    char ruid[32];
    frame::readText(store::kRuid, ruid, sizeof ruid);
    char ruidJson[frame::escapedSize(sizeof ruid - 1)];
    frame::escapeJson(ruid, ruidJson, sizeof ruidJson);

    frame::ListText list;
    list.append("[{\"remoteEnabled\":\"%d\",\"port\":\"%d\",\"ruid\":\"%s\"}\n",
                frame::readInt(store::kRemoteEnabled), frame::readInt(store::kRemotePort), ruidJson);

    const int count = frame::addressableCount(store::kPortForward);
    for (int i = 1; i <= count; ++i) {
        PortForwardEntry rule;
        // Unlike the rule listings, a rule that cannot be read ends the list
        // early but the page still gets its answer.
        if (!frame::readEntry(store::kPortForward, i, rule)) break;
        list.append(",{\"wanPortFrom\":\"%d\",\"lanPortFrom\":\"%d\"}\n", rule.wanPortFrom, rule.lanPortFrom);
    }
    return list.close(conn, replyTo);
}

MODULE_EXPORT int setRemoteCfg(void *conn, void *request, void *replyTo) {
    const auto field = frame::readFields(request, kSetRemoteFields);
    const int enabled = std::atoi(field[kRemoteEnabled]);
    frame::storeInt(store::kRemoteEnabled, enabled);
    // Switching remote management off keeps the port for the next time.
    if (enabled) frame::storeInt(store::kRemotePort, std::atoi(field[kPort]));
    frame::finish(conn, replyTo, frame::kReloadBefore);
    return 0;
}
