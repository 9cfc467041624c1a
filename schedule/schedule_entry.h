// Rule schedule record. The store's buffers are 96 bytes; the fields take the
// first 47 and the rest stays zero.
#pragma once

#include <cstddef>
#include <cstdint>

struct __attribute__((packed)) ScheduleEntry {
    // Rule key of an IP/port schedule: the first nine bytes of its rule.
    uint8_t ipAddr[4];   // network byte order; 0.0.0.0 marks a MAC schedule
    uint8_t protocol;
    uint16_t portFrom;   // low byte first
    uint16_t portTo;     // low byte first
    // Rule key of a MAC schedule.
    uint8_t macAddr[6];
    char weekDays[20];   // day digits 1 (Monday) to 7, ascending, joined by ","
    char startTime[6];   // "HH:MM"
    char endTime[6];
    uint8_t unused[49];
};

static_assert(sizeof(ScheduleEntry) == 96);
static_assert(offsetof(ScheduleEntry, ipAddr) == 0);
static_assert(offsetof(ScheduleEntry, protocol) == 4);
static_assert(offsetof(ScheduleEntry, portFrom) == 5);
static_assert(offsetof(ScheduleEntry, portTo) == 7);
static_assert(offsetof(ScheduleEntry, macAddr) == 9);
static_assert(offsetof(ScheduleEntry, weekDays) == 15);
static_assert(offsetof(ScheduleEntry, startTime) == 35);
static_assert(offsetof(ScheduleEntry, endTime) == 41);
static_assert(offsetof(ScheduleEntry, unused) == 47);
