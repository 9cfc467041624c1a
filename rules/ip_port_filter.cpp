// IP/port filter: the filter switch and the table of rules that each name one
// LAN address, a protocol and a port range. Deleting a rule also drops the
// schedule that carries its key.
#include "rules/ip_port_filter.h"

#include "module/exports.h"
#include "module/frame.h"
#include "module/hooks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr frame::Field kSetIpPortFilterFields[] = {
    {"addEffect", "0"}, {"enable", "0"},    {"ipAddress", ""}, {"protocol", ""},
    {"comment", ""},    {"dFromPort", "0"}, {"dToPort", ""},
};
enum SetIpPortFilterField { kAddEffect, kEnable, kIpAddress, kProtocol, kComment, kFromPort, kToPort };

// The front end's words for this table; the list shows frame::protocolName.
constexpr frame::WordCode kProtocolWords[] = {{"TCP", 1}, {"UDP", 2}, {"ALL", 3}};

// State character, then at most this many characters of the user's comment.
constexpr size_t kCommentLimit = 62;
constexpr uint8_t kTailCode = 4;

// atoi's value kept to its low 16 bits: "-1" is 65535, 65536 is 0.
uint16_t port(const char *text) { return static_cast<uint16_t>(std::atoi(text)); }

void appendRule(frame::ListText &list, int index, const IpPortFilterEntry &rule) {
    char ip[16] = "----";
    if (!frame::isZeroIpv4(rule.ipAddr)) frame::ipv4Text(rule.ipAddr, ip, sizeof ip);
    const uint16_t from = rule.portFrom;
    const uint16_t to = rule.portTo;
    char ports[20];
    if (from == to)
        std::snprintf(ports, sizeof ports, "%u", from);
    else
        std::snprintf(ports, sizeof ports, "%u-%u", from, to);
    char comment[frame::escapedSize(sizeof rule.comment)];
    frame::listedComment(rule.comment, sizeof rule.comment, comment, sizeof comment);
    list.append(",{\"idx\":\"%d\",\"ip\":\"%s\",\"proto\":\"%s\",\"portRange\":\"%s\",\"comment\":\"%s\","
                "\"delRuleName\":\"delRule%d\"}\n",
                index, ip, frame::protocolName(rule.protocol), ports, comment, index - 1);
}

void dropSchedule(const IpPortFilterEntry &rule) { sche_ip_del(rule); }

}  // namespace

MODULE_EXPORT int getIpPortFilterRules(void *conn, void *, void *replyTo) {
    const int enabled = frame::readInt(store::kIpPortFilterEnabled);
    const frame::LanTexts lan = frame::readLan();
    frame::ListText list;
    list.append("[{\"enable\":\"%d\",\"lanNetmask\":\"%s\",\"lanIp\":\"%s\"}\n", enabled, lan.netmask, lan.ip);
    return frame::sendEntries(conn, replyTo, list, store::kIpPortFilter, appendRule);
}

MODULE_EXPORT int setIpPortFilterRules(void *conn, void *request, void *replyTo) {
    const auto field = frame::readFields(request, kSetIpPortFilterFields);
    if (!frame::storeSwitchIf(field[kAddEffect], field[kEnable], store::kIpPortFilterEnabled)) {
        IpPortFilterEntry rule;
        std::memset(&rule, 0, sizeof rule);
        frame::parseIpv4(field[kIpAddress], rule.ipAddr);
        rule.portFrom = port(field[kFromPort]);
        rule.portTo = field[kToPort][0] == '\0' ? rule.portFrom : port(field[kToPort]);
        rule.protocol = static_cast<uint8_t>(frame::codeOf(kProtocolWords, field[kProtocol]));
        // An unknown word ends the request untouched and unanswered.
        if (rule.protocol == 0) return -1;
        rule.comment[0] = '1';
        frame::copyText(rule.comment + 1, kCommentLimit + 1, field[kComment]);
        rule.tailCode = kTailCode;
        frame::addRecord(store::kIpPortFilter, rule);
    }
    frame::finish(conn, replyTo, frame::kReloadBefore);
    return 0;
}

MODULE_EXPORT int delIpPortFilterRules(void *conn, void *request, void *replyTo) {
    frame::deleteMarked<IpPortFilterEntry>(request, store::kIpPortFilter, dropSchedule);
    frame::finish(conn, replyTo, frame::kReloadBefore);
    return 0;
}
