// How a schedule is tied to its rule: a schedule carries a copy of its rule's
// key, never an index, so every lookup between the two tables compares keys.
#pragma once

#include "rules/ip_port_filter.h"
#include "rules/mac_filter.h"
#include "schedule/schedule_entry.h"

#include <cstring>

namespace rule_key {

// A MAC schedule is told apart by its empty address alone.
inline bool isMacSchedule(const ScheduleEntry &entry) {
    static constexpr uint8_t kNone[4] = {0, 0, 0, 0};
    return std::memcmp(entry.ipAddr, kNone, sizeof kNone) == 0;
}

// IP/port key: address, both ports and protocol, as stored in the first nine
// bytes of the rule. Any entry is compared, whatever its class, so the key is
// exactly what the rule carries.
inline bool ipPortKeyMatches(const ScheduleEntry &entry, const uint8_t ipAddr[4], uint8_t protocol,
                             uint16_t portFrom, uint16_t portTo) {
    return std::memcmp(entry.ipAddr, ipAddr, sizeof entry.ipAddr) == 0 &&
           entry.portFrom == portFrom && entry.portTo == portTo && entry.protocol == protocol;
}

inline bool ipPortKeyMatches(const ScheduleEntry &entry, const IpPortFilterEntry &rule) {
    return ipPortKeyMatches(entry, rule.ipAddr, rule.protocol, rule.portFrom, rule.portTo);
}

// MAC key: six bytes, looked for among MAC schedules only. An IP/port
// schedule's MAC bytes are all zero, so without the class check a rule with
// an all-zero MAC would match (and delete) an IP/port schedule.
inline bool macKeyMatches(const ScheduleEntry &entry, const uint8_t macAddr[6]) {
    return isMacSchedule(entry) && std::memcmp(entry.macAddr, macAddr, sizeof entry.macAddr) == 0;
}

inline bool macKeyMatches(const ScheduleEntry &entry, const MacFilterEntry &rule) {
    return macKeyMatches(entry, rule.macAddr);
}

}  // namespace rule_key
