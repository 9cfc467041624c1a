#include "bench/full_tables.h"

#include "bench/host.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace benchhost {
namespace {

std::string text(const char *format, int i) {
    char buf[128];
    std::snprintf(buf, sizeof buf, format, i);
    return buf;
}

std::string number(int i) { return std::to_string(i); }

// LAN hosts 192.168.1.2 to 192.168.1.251, over and over.
std::string host(int i) { return "192.168.1." + number(2 + i % 250); }

std::string mac(int i) { return text("02:5A:00:00:%02X:", i / 256) + text("%02X", i % 256); }

// Comments of changing length, some with characters the list text escapes.
std::string comment(const char *kind, int i, size_t limit) {
    std::string out = text(kind, i);
    if (i % 3 == 0) out += " \"kids\" room";
    if (i % 5 == 0) out += " back\\door";
    while (out.size() < 12 + static_cast<size_t>(i % 40)) out += '.';
    // The cut comes last, after suffixes and padding. "mac rule 39" is padded to 12 + 39 = 51
    // characters, exactly its limit, while the text for qos3 reaches 16 and loses its last
    // character at 15.
    return out.substr(0, limit);
}

// A port range of its own for every rule, so each has its own rule key.
int firstPort(int i) { return 1000 + 20 * i; }
// Odd rules get one port and even ones ten: rule 1 is 1020-1020, rule 2 is 1040-1049. The step of
// 20 keeps the ranges apart, and rule 255 ends at 6100, well within 16 bits.
int lastPort(int i) { return firstPort(i) + (i % 2 ? 0 : 9); }

using Request = Fields (*)(int i);

// scheduleOf writes the same address, TCP and ports into its items, so change both together or the
// schedules no longer carry these rules' keys.
Fields ipPortFilterRule(int i) {
    return {{"addEffect", "0"},
            {"ipAddress", host(i)},
            {"protocol", "TCP"},
            {"comment", comment("ip rule %d", i, 62)},
            {"dFromPort", number(firstPort(i))},
            {"dToPort", number(lastPort(i))}};
}

Fields macFilterRule(int i) {
    return {{"addEffect", "0"}, {"macAddress", mac(i)}, {"comment", comment("mac rule %d", i, 51)}};
}

Fields portForwardRule(int i) {
    static const char *const kWords[] = {"TCP", "UDP", "TCP&UDP"};
    return {{"addEffect", "0"},
            {"ipAddress", host(i)},
            {"wanPortFrom", number(firstPort(i))},
            {"wanPortTo", number(lastPort(i))},
            {"lanPortFrom", number(firstPort(i) + 5)},
            {"lanPortTo", number(lastPort(i) + 5)},
            {"protocol", kWords[i % 3]},
            {"comment", comment("fwd %d", i, 29)}};
}

// A URL filter rule: a site name as the front end sends it.
Fields urlFilterRule(int i) { return {{"addEffect", "0"}, {"url", text("www.blocked-site%03d.example", i)}}; }

// A keyword and the 17 characters the front end sends after it.
Fields parentalRule(int i) {
    return {{"addEffect", "0"},
            {"urlKeyword", text("site%03d", i) + "ABCDEFGHIJKLMNOPQ"},
            {"week", number(1 + i % 127)},
            {"startTime", "0800"},
            {"endTime", "1830"}};
}

Fields ipQosRule(int i) {
    return {{"upBandwidth", number(512 + i)},
            {"dwBandwidth", number(4096 + i)},
            {"ipStart", host(i)},
            {"ipEnd", host(i + 3)},
            {"comment", comment("qos%d", i, 15)}};
}

// Schedules on the first half of the IP/port rules and on the MAC rules,
// with their rules' keys.
Fields scheduleOf(int i) {
    // Takes even values from 2 to 254, so it is never zero and its lowest bit stays clear: i = 126
    // gives 254, i = 127 gives 2.
    const int days = 2 * (1 + i % 127);
    std::string item;
    if (i % 2 == 0) {
        const int rule = i / 2 + 1;
        item = "1,r," + number(days) + ",08:00-18:30,," + host(rule) + ",TCP," + number(firstPort(rule)) + "-" +
               number(lastPort(rule));
    } else {
        item = "2,r," + number(days) + ",21:00-23:59,," + mac(i / 2 + 1);
    }
    return {{"actionType", "add"}, {"scheduleRulesList", item}};
}

Fields macQosItem(int i) { return {{"addEffect", "0"}, {"macAddress", mac(i)}, {"priority", number(1 + i % 2)}}; }

struct Filler {
    const char *hook;
    Request request;
    int count;
};

constexpr Filler kFillers[] = {
    {"setIpPortFilterRules", ipPortFilterRule, kFullTable},
    {"setMacFilterRules", macFilterRule, kFullTable},
    {"setPortForwardRules", portForwardRule, kFullTable},
    // URL filter and parental rules share one table: half of it each, the
    // parental rules first.
    {"setParentalRules", parentalRule, kFullTable - kFullTable / 2},
    {"setUrlFilterRules", urlFilterRule, kFullTable / 2},
    {"setIpQosRules", ipQosRule, kFullTable},
    {"setScheduleRules", scheduleOf, kFullTable},
    {"setMacQos", macQosItem, kFullMacQos},
};

// Switches on and the single values set, as a configured router has them.
const std::pair<const char *, Fields> kSettings[] = {
    {"setFirewallType", {{"firewallType", "2"}}},
    {"setVpnPassCfg", {{"wanPingFilter", "1"}, {"l2tpPassThru", "1"}, {"pptpPassThru", "1"}, {"ipsecPassThru", "1"}}},
    {"setDMZCfg", {{"dmzEnabled", "1"}, {"dmzAddress", "192.168.1.77"}}},
    {"setRemoteCfg", {{"remoteEnabled", "1"}, {"port", "8443"}}},
    {"setIpQos", {{"enable", "1"}, {"manualUplinkSpeed", "20000"}, {"manualDownlinkSpeed", "100000"}}},
    {"setIpPortFilterRules", {{"addEffect", "1"}, {"enable", "1"}}},
    {"setMacFilterRules", {{"addEffect", "1"}, {"enable", "1"}}},
    {"setPortForwardRules", {{"addEffect", "1"}, {"enable", "1"}}},
    {"setParentalRules", {{"addEffect", "1"}, {"enable", "1"}}},
    {"setMacQos", {{"addEffect", "1"}, {"enable", "1"}}},
};

// Success needs exactly one answer, of the set kind; the hook's result is only reported, not
// judged. An unknown hook fails here too, since call leaves answers at 0.
bool answered(const char *hook, const Fields &fields, std::string &error) {
    const Reply reply = call(hook, fields);
    if (reply.answers == 1 && reply.kind == RUVO_REPLY_SET) return true;
    error = std::string(hook) + " did not acknowledge (result " + number(reply.result) + ")";
    return false;
}

}  // namespace

Fields fullTableRequest(const char *hook, int i) {
    for (const Filler &filler : kFillers)
        if (std::strcmp(filler.hook, hook) == 0) return filler.request(i);
    return {};
}

// A refusal leaves the entries already sent in the store; error is written only then.
bool fillFullTables(std::string &error) {
    for (const Filler &filler : kFillers)
        for (int i = 1; i <= filler.count; ++i)
            if (!answered(filler.hook, filler.request(i), error)) return false;
    for (const auto &[hook, fields] : kSettings)
        if (!answered(hook, fields, error)) return false;
    return true;
}

}  // namespace benchhost
