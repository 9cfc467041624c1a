// Port-forwarding rule record, as the store keeps it. The remote-management
// listing reads its port fields too.
#pragma once

#include <cstddef>
#include <cstdint>

struct __attribute__((packed)) PortForwardEntry {
    uint8_t ipAddress[4];   // LAN host, network byte order; 0.0.0.0 is no address
    uint16_t wanPortFrom;   // low byte first
    uint16_t wanPortTo;
    uint16_t lanPortFrom;
    uint16_t lanPortTo;
    uint8_t protocol;       // 1 TCP, 2 UDP, 3 TCP and UDP
    uint8_t reserved[31];   // always zero in rules the module creates
    char comment[30];       // at most 29 characters and the NUL
};

static_assert(sizeof(PortForwardEntry) == 74);
static_assert(offsetof(PortForwardEntry, ipAddress) == 0);
static_assert(offsetof(PortForwardEntry, wanPortFrom) == 4);
static_assert(offsetof(PortForwardEntry, wanPortTo) == 6);
static_assert(offsetof(PortForwardEntry, lanPortFrom) == 8);
static_assert(offsetof(PortForwardEntry, lanPortTo) == 10);
static_assert(offsetof(PortForwardEntry, protocol) == 12);
static_assert(offsetof(PortForwardEntry, reserved) == 13);
static_assert(offsetof(PortForwardEntry, comment) == 44);
