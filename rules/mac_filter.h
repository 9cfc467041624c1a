// MAC filter rule record, as the store keeps it.
#pragma once

#include <cstddef>
#include <cstdint>

struct __attribute__((packed)) MacFilterEntry {
    uint8_t macAddr[6];  // first pair of hex digits in byte 0
    char comment[53];    // state character, then the user's comment
};

static_assert(sizeof(MacFilterEntry) == 59);
static_assert(offsetof(MacFilterEntry, macAddr) == 0);
static_assert(offsetof(MacFilterEntry, comment) == 6);
