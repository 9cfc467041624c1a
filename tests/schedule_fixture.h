// Filter rules and schedules as the tests of the schedule hooks write and
// read them: records built from readable texts, and the tables described
// back as one line of text to compare whole.
#pragma once

#include "rules/ip_port_filter.h"
#include "rules/mac_filter.h"
#include "schedule/schedule_entry.h"
#include "tests/module_host.h"
#include "tests/store_faults.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace schedtest {

inline void ipv4(const char *text, uint8_t out[4]) { ASSERT_EQ(inet_pton(AF_INET, text, out), 1) << text; }

// "00:11:22:aa:bb:cc" into six bytes.
inline void mac(const char *text, uint8_t out[6]) {
    unsigned b[6];
    ASSERT_EQ(std::sscanf(text, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]), 6) << text;
    for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(b[i]);
}

// The IP/port key fields, which rules and schedules name alike.
template <class Record>
void setKey(Record &r, const char *ip, uint8_t protocol, uint16_t from, uint16_t to) {
    ipv4(ip, r.ipAddr);
    r.protocol = protocol;
    r.portFrom = from;
    r.portTo = to;
}

// storedComment is the comment field as stored, state character first.
inline IpPortFilterEntry ipRule(const char *ip, uint8_t protocol, uint16_t from, uint16_t to,
                                const char *storedComment) {
    IpPortFilterEntry r;
    std::memset(&r, 0, sizeof r);
    setKey(r, ip, protocol, from, to);
    std::snprintf(r.comment, sizeof r.comment, "%s", storedComment);
    r.tailCode = 4;
    return r;
}

inline MacFilterEntry macRule(const char *address, const char *storedComment) {
    MacFilterEntry r;
    std::memset(&r, 0, sizeof r);
    mac(address, r.macAddr);
    std::snprintf(r.comment, sizeof r.comment, "%s", storedComment);
    return r;
}

inline ScheduleEntry ipSchedule(const char *ip, uint8_t protocol, uint16_t from, uint16_t to, const char *days,
                                const char *start = "08:00", const char *end = "18:00") {
    ScheduleEntry s;
    std::memset(&s, 0, sizeof s);
    setKey(s, ip, protocol, from, to);
    std::snprintf(s.weekDays, sizeof s.weekDays, "%s", days);
    std::snprintf(s.startTime, sizeof s.startTime, "%s", start);
    std::snprintf(s.endTime, sizeof s.endTime, "%s", end);
    return s;
}

inline ScheduleEntry macSchedule(const char *address, const char *days, const char *start = "08:00",
                                 const char *end = "18:00") {
    ScheduleEntry s = ipSchedule("0.0.0.0", 0, 0, 0, days, start, end);
    mac(address, s.macAddr);
    return s;
}

// "192.168.1.20 1 80-80 00:00:00:00:00:00 1,2,3,4,5 08:00-18:00", and
// " tail!" when a byte past the fields is set.
inline std::string describe(const ScheduleEntry &s) {
    char ip[16];
    inet_ntop(AF_INET, s.ipAddr, ip, sizeof ip);
    char text[160];
    std::snprintf(text, sizeof text, "%s %u %u-%u %02x:%02x:%02x:%02x:%02x:%02x %.20s %.6s-%.6s", ip, s.protocol,
                  unsigned{s.portFrom}, unsigned{s.portTo}, s.macAddr[0], s.macAddr[1], s.macAddr[2], s.macAddr[3],
                  s.macAddr[4], s.macAddr[5], s.weekDays, s.startTime, s.endTime);
    std::string out = text;
    for (uint8_t b : s.unused)
        if (b) return out + " tail!";
    return out;
}

// The reply's JSON without its layout, to compare whole.
inline std::string compact(const cJSON *json) {
    if (!json) return "(none)";
    char *text = cJSON_PrintUnformatted(json);
    std::string out = text ? text : "(none)";
    cJSON_free(text);
    return out;
}

// What a table row has in the store before its request runs.
struct Stored {
    std::vector<IpPortFilterEntry> ipRules;
    std::vector<MacFilterEntry> macRules;
    std::vector<ScheduleEntry> schedules;
};

class ScheduleHost : public testhost::ModuleHost {
protected:
    static void fill(const Stored &stored) {
        for (const auto &r : stored.ipRules) addEntry(store::kIpPortFilter, r);
        for (const auto &r : stored.macRules) addEntry(store::kMacFilter, r);
        for (const auto &s : stored.schedules) addEntry(store::kSchedule, s);
    }

    void TearDown() override {
        store_faults::reset();
        ModuleHost::TearDown();
    }

    // Every schedule, in table order, one describe() line each, "; " between.
    static std::string schedules() {
        std::string out;
        for (const ScheduleEntry &s : entries<ScheduleEntry>(store::kSchedule))
            out += (out.empty() ? "" : "; ") + describe(s);
        return out;
    }

    // The stored comments of every IP/port rule, then " | ", then those of
    // every MAC rule, each with its state character.
    static std::string storedComments() {
        std::string out;
        for (const IpPortFilterEntry &r : entries<IpPortFilterEntry>(store::kIpPortFilter))
            out += std::string(r.comment, strnlen(r.comment, sizeof r.comment)) + " ";
        out += "|";
        for (const MacFilterEntry &r : entries<MacFilterEntry>(store::kMacFilter))
            out.append(" ").append(r.comment, strnlen(r.comment, sizeof r.comment));
        return out;
    }

    // Empties a table, for table rows that share one store.
    template <class Record>
    static void clear(store::Table table) {
        for (Record r : entries<Record>(table)) ASSERT_NE(apmib_set(table.remove(), &r), 0);
        ASSERT_NE(apmib_update_web(4), 0);
    }
};

}  // namespace schedtest
