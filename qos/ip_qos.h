// IP QoS rule record, as the store keeps it: a LAN address range with its
// upstream and downstream bandwidth. The hooks hold it in 184 bytes; the
// store's record lies within them.
#pragma once

#include <cstddef>
#include <cstdint>

struct __attribute__((packed)) IpQosEntry {
    char comment[16];        // at most 15 characters and the NUL
    uint8_t alwaysOne;       // 1 in every rule
    uint8_t zeroA[6];
    uint32_t alwaysFour;     // 4 in every rule, low byte first
    uint8_t ipStart[4];      // network byte order
    uint8_t ipEnd[4];
    uint32_t upBandwidth;    // low byte first
    uint32_t dwBandwidth;
    uint8_t zeroB[129];
    uint8_t alwaysFF;        // 0xFF in every rule
    uint8_t zeroC[11];
};

static_assert(sizeof(IpQosEntry) == 184);
static_assert(offsetof(IpQosEntry, comment) == 0);
static_assert(offsetof(IpQosEntry, alwaysOne) == 16);
static_assert(offsetof(IpQosEntry, zeroA) == 17);
static_assert(offsetof(IpQosEntry, alwaysFour) == 23);
static_assert(offsetof(IpQosEntry, ipStart) == 27);
static_assert(offsetof(IpQosEntry, ipEnd) == 31);
static_assert(offsetof(IpQosEntry, upBandwidth) == 35);
static_assert(offsetof(IpQosEntry, dwBandwidth) == 39);
static_assert(offsetof(IpQosEntry, zeroB) == 43);
static_assert(offsetof(IpQosEntry, alwaysFF) == 172);
static_assert(offsetof(IpQosEntry, zeroC) == 173);
