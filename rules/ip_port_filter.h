// IP/port filter rule record, as the store keeps it.
#pragma once

#include <cstddef>
#include <cstdint>

struct __attribute__((packed)) IpPortFilterEntry {
    uint8_t ipAddr[4];   // network byte order; 0.0.0.0 is no address
    uint8_t protocol;    // 1 TCP, 2 UDP, 3 TCP and UDP
    uint16_t portFrom;   // low byte first
    uint16_t portTo;     // low byte first
    char comment[101];   // state character, then the user's comment
    uint8_t tailCode;    // 4 in every rule the module creates
};

static_assert(sizeof(IpPortFilterEntry) == 111);
static_assert(offsetof(IpPortFilterEntry, ipAddr) == 0);
static_assert(offsetof(IpPortFilterEntry, protocol) == 4);
static_assert(offsetof(IpPortFilterEntry, portFrom) == 5);
static_assert(offsetof(IpPortFilterEntry, portTo) == 7);
static_assert(offsetof(IpPortFilterEntry, comment) == 9);
static_assert(offsetof(IpPortFilterEntry, tailCode) == 110);
