// Store fixtures for the firewall tests: records built the way the hooks
// store them, written into a store file of the test's own.
#pragma once

#include "platform/apmib.h"
#include "platform/store_ids.h"
#include "qos/ip_qos.h"
#include "rules/ip_port_filter.h"
#include "rules/mac_filter.h"
#include "rules/port_forward.h"
#include "rules/url_filter.h"
#include "schedule/schedule_entry.h"
#include "store/apmib_store.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace fixture {

inline void address(uint8_t out[4], const char *text) {
    in_addr a{};
    inet_aton(text, &a);
    std::memcpy(out, &a, 4);
}

// %x needs full unsigned targets, so the octets are parsed wide and then narrowed. Octets missing
// from the text stay 0.
inline void mac(uint8_t out[6], const char *text) {
    unsigned b[6] = {};
    std::sscanf(text, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
    for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(b[i]);
}

inline void setInt(int id, int value) { apmib_set(id, &value); }

// Nothing ties Record to the table, so the caller must pair them correctly.
template <class Record>
void add(store::Table table, Record record) {
    apmib_set(table.add(), &record);
}

inline IpPortFilterEntry ipRule(const char *ip, uint8_t protocol, uint16_t from, uint16_t to, char state = '1') {
    IpPortFilterEntry e;
    // Zeroing the whole struct, padding included, makes records with equal fields equal byte for
    // byte.
    std::memset(&e, 0, sizeof e);
    address(e.ipAddr, ip);
    e.protocol = protocol;
    e.portFrom = from;
    e.portTo = to;
    // The first comment byte holds the state character; the note's text starts one byte later.
    e.comment[0] = state;
    std::strcpy(e.comment + 1, "note \"quoted\"");
    e.tailCode = 4;
    return e;
}

inline MacFilterEntry macRule(const char *text, char state = '1') {
    MacFilterEntry e;
    std::memset(&e, 0, sizeof e);
    mac(e.macAddr, text);
    e.comment[0] = state;
    std::strcpy(e.comment + 1, "kid's tablet");
    return e;
}

// Sets just the days and times. The key bytes stay zero until ipSchedule or macSchedule fills
// them.
inline ScheduleEntry window(const char *days, const char *start, const char *end) {
    ScheduleEntry e;
    std::memset(&e, 0, sizeof e);
    std::snprintf(e.weekDays, sizeof e.weekDays, "%s", days);
    std::snprintf(e.startTime, sizeof e.startTime, "%s", start);
    std::snprintf(e.endTime, sizeof e.endTime, "%s", end);
    return e;
}

inline ScheduleEntry ipSchedule(const IpPortFilterEntry &rule, const char *days, const char *start, const char *end) {
    // window must run before the key is copied, because it builds the record from zeroes. The key
    // is a snapshot: changing those bytes of the rule afterwards leaves the schedule pointing at
    // the old rule.
    ScheduleEntry e = window(days, start, end);
    std::memcpy(&e, &rule, 9);  // the rule key: the rule's first nine bytes
    return e;
}

inline ScheduleEntry macSchedule(const MacFilterEntry &rule, const char *days, const char *start, const char *end) {
    ScheduleEntry e = window(days, start, end);
    std::memcpy(e.macAddr, rule.macAddr, 6);
    return e;
}

inline PortForwardEntry forward(const char *ip, uint16_t wanFrom, uint16_t wanTo, uint16_t lanFrom, uint16_t lanTo,
                                uint8_t protocol) {
    PortForwardEntry e;
    std::memset(&e, 0, sizeof e);
    address(e.ipAddress, ip);
    // Ports are stored as passed, with no byte swap and no check that from is at most to.
    e.wanPortFrom = wanFrom;
    e.wanPortTo = wanTo;
    e.lanPortFrom = lanFrom;
    e.lanPortTo = lanTo;
    e.protocol = protocol;
    // Unlike ipRule and macRule, the text starts at the first byte, with no state character.
    std::strcpy(e.comment, "game");
    return e;
}

inline IpQosEntry qosRule(const char *start, const char *end, uint32_t up, uint32_t down) {
    IpQosEntry e;
    std::memset(&e, 0, sizeof e);
    std::strcpy(e.comment, "tv");
    e.alwaysOne = 1;
    e.alwaysFour = 4;
    address(e.ipStart, start);
    address(e.ipEnd, end);
    e.upBandwidth = up;
    e.dwBandwidth = down;
    e.alwaysFF = 0xff;
    return e;
}

inline UrlFilterEntry urlRule(const char *text) {
    UrlFilterEntry e;
    std::memset(&e, 0, sizeof e);
    std::strcpy(e.createTime, "2026-12-22 10:00:00");
    // snprintf cuts longer text to kRuleTextSize - 1 characters and still terminates it.
    std::snprintf(urlrule::ruleText(e), urlrule::kRuleTextSize, "%s", text);
    return e;
}

}  // namespace fixture
