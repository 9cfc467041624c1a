// Port forwarding: the forwarding switch and the table of rules that forward
// a WAN port range to a port range on one LAN host.
#include "rules/port_forward.h"

#include "module/frame.h"
#include "module/hooks.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr frame::Field kSetPortForwardFields[] = {
    {"addEffect", "0"},   {"enable", "0"},     {"ipAddress", ""},
    {"wanPortFrom", ""},  {"wanPortTo", ""},   {"lanPortFrom", ""},
    {"lanPortTo", ""},    {"protocol", ""},    {"comment", ""},
};
// Positions in kSetPortForwardFields; a row inserted there without its name here shifts every
// later field[...] lookup.
enum SetPortForwardField {
    kAddEffect, kEnable, kIpAddress, kWanPortFrom, kWanPortTo, kLanPortFrom, kLanPortTo, kProtocol, kComment,
};

// The front end's protocol words; listing uses frame::protocolName, whose
// words differ ("TCP+UDP"). No word has code 0.
constexpr frame::WordCode kProtocolWords[] = {{"TCP", 1}, {"UDP", 2}, {"TCP&UDP", 3}};

// Keeps the low 16 bits of atoi's result without a range check: "70000" becomes 4464 and an empty
// text becomes 0.
uint16_t port(const char *text) { return static_cast<uint16_t>(std::atoi(text)); }

// Passed to sendEntries to print one rule. The text starts with a comma because
// getPortForwardRules has already written the settings object ahead of it.
void appendRule(frame::ListText &list, int index, const PortForwardEntry &rule) {
    char ip[16] = "----";
    if (!frame::isZeroIpv4(rule.ipAddress)) frame::ipv4Text(rule.ipAddress, ip, sizeof ip);
    // The stored field need not hold its NUL: read no further than it.
    char comment[sizeof rule.comment + 1];
    frame::copyText(comment, sizeof comment, rule.comment);
    char commentJson[frame::escapedSize(sizeof rule.comment)];
    // The line below is put together by format string, so a quote in the user's comment would
    // break the JSON unless escaped here.
    frame::escapeJson(comment, commentJson, sizeof commentJson);
    list.append(",{\"idx\":\"%d\",\"ip\":\"%s\",\"proto\":\"%s\",\"wanPortFrom\":\"%d\",\"wanPortTo\":\"%d\","
                "\"lanPortFrom\":\"%d\",\"lanPortTo\":\"%d\",\"comment\":\"%s\",\"delRuleName\":\"delRule%d\"}\n",
                index, ip, frame::protocolName(rule.protocol), rule.wanPortFrom, rule.wanPortTo, rule.lanPortFrom,
                rule.lanPortTo, commentJson, index - 1);
}

}  // namespace

MODULE_EXPORT int getPortForwardRules(void *conn, void *, void *replyTo) {
    const frame::LanTexts lan = frame::readLan();
    frame::ListText list;
    // Opens the array and leaves it open for the rules. remoteCfg carries the value stored under
    // kRemotePort, not the kRemoteEnabled switch.
    list.append("[{\"enable\":\"%d\",\"lanNetmask\":\"%s\",\"lanIp\":\"%s\",\"remoteCfg\":\"%d\"}\n",
                frame::readInt(store::kPortForwardEnabled), lan.netmask, lan.ip,
                frame::readInt(store::kRemotePort));
    return frame::sendEntries<PortForwardEntry>(conn, replyTo, list, store::kPortForward, appendRule);
}

// Does one of two jobs per request: when storeSwitchIf reports that it handled the switch, no rule
// is built; otherwise the fields become a new record. Both paths end in the same finish call.
MODULE_EXPORT int setPortForwardRules(void *conn, void *request, void *replyTo) {
    const auto field = frame::readFields(request, kSetPortForwardFields);
    if (!frame::storeSwitchIf(field[kAddEffect], field[kEnable], store::kPortForwardEnabled)) {
        PortForwardEntry rule;
        std::memset(&rule, 0, sizeof rule);
        frame::parseIpv4(field[kIpAddress], rule.ipAddress);
        // Each port is converted on its own: an empty wanPortTo is stored as 0, not filled in from
        // wanPortFrom as the IP/port filter does for its range.
        rule.wanPortFrom = port(field[kWanPortFrom]);
        rule.wanPortTo = port(field[kWanPortTo]);
        rule.lanPortFrom = port(field[kLanPortFrom]);
        rule.lanPortTo = port(field[kLanPortTo]);
        rule.protocol = static_cast<uint8_t>(frame::codeOf(kProtocolWords, field[kProtocol]));
        // An unknown word ends the request untouched and unanswered.
        if (rule.protocol == 0) return -1;
        frame::copyText(rule.comment, sizeof rule.comment, field[kComment]);
        frame::addRecord(store::kPortForward, rule);
    }
    frame::finish(conn, replyTo, frame::kReloadBefore);
    return 0;
}

MODULE_EXPORT int delPortForwardRules(void *conn, void *request, void *replyTo) {
    // No per-rule callback is passed here, whereas the IP/port and MAC filters pass one to drop a
    // matching schedule.
    frame::deleteMarked<PortForwardEntry>(request, store::kPortForward);
    frame::finish(conn, replyTo, frame::kReloadBefore);
    return 0;
}
