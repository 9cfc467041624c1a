// IP QoS rule record, until the QoS unit's own header takes its place.
#pragma once

#include <cstddef>
#include <cstdint>

struct __attribute__((packed)) IpQosEntry {
    char comment[16];
    uint8_t one;            // always 1
    uint8_t zero1[6];
    uint8_t four[4];        // 32-bit value 4
    uint8_t ipStart[4];     // network byte order
    uint8_t ipEnd[4];
    uint32_t upBandwidth;   // kbit/s, low byte first
    uint32_t dwBandwidth;
    uint8_t zero2[129];
    uint8_t marker;         // 0xFF
    uint8_t tail[11];       // the store's buffers are 184 bytes
};

static_assert(sizeof(IpQosEntry) == 184);
static_assert(offsetof(IpQosEntry, ipStart) == 27);
static_assert(offsetof(IpQosEntry, ipEnd) == 31);
static_assert(offsetof(IpQosEntry, upBandwidth) == 35);
static_assert(offsetof(IpQosEntry, dwBandwidth) == 39);
static_assert(offsetof(IpQosEntry, marker) == 172);
