#include "store/catalogue.h"

#include <cstddef>
#include <cstdint>

namespace apmib {
namespace {

constexpr CatalogueRow kCatalogue[] = {
    {1016, APMIB_INT, 4},    // firewall type
    {195, APMIB_INT, 4},     // WAN ping filter
    {247, APMIB_INT, 4},     // L2TP pass-through
    {246, APMIB_INT, 4},     // PPTP pass-through
    {245, APMIB_INT, 4},     // IPsec pass-through
    {194, APMIB_INT, 4},     // remote management switch
    {256, APMIB_INT, 4},     // remote management port
    {7102, APMIB_TEXT, 32},  // identification text
    {140, APMIB_INT, 4},     // DMZ switch
    {141, APMIB_IPV4, 4},    // DMZ host
    {110, APMIB_INT, 4},     // port forwarding switch
    {111, APMIB_TABLE, 74},  // port forwarding rules
    {116, APMIB_INT, 4},     // IP/port filter switch
    {117, APMIB_TABLE, 111}, // IP/port filter rules
    {122, APMIB_INT, 4},     // MAC filter switch
    {123, APMIB_TABLE, 59},  // MAC filter rules
    {239, APMIB_INT, 4},     // URL filter switch
    {240, APMIB_TABLE, 87},  // URL and parental rules
    {307, APMIB_INT, 4},     // IP QoS switch
    {309, APMIB_INT, 4},     // IP QoS manual uplink speed
    {652, APMIB_INT, 4},     // IP QoS manual downlink speed
    {310, APMIB_TABLE, 184}, // IP QoS rules (hooks hold them in 184-byte buffers)
    {18300, APMIB_INT, 4},   // MAC QoS switch
    {18301, APMIB_TEXT, 256},// MAC QoS list
    {946, APMIB_TABLE, 96},  // rule schedules
};

constexpr size_t kRows = sizeof kCatalogue / sizeof kCatalogue[0];

constexpr bool recordsHoldTheirHead() {
    for (const CatalogueRow &row : kCatalogue)
        if (row.kind == APMIB_TABLE && row.size < kRecordHead) return false;
    return true;
}
static_assert(recordsHoldTheirHead());

// The operation IDs of a table with count ID N (the store-ID scheme):
// entry (N+1)|0x8000, add (N+2)|0x10000, delete (N+3)|0x20000, modify
// (N+3)|0x120000.
struct OpId {
    IdUse use;
    int offset;
    int bits;
};
constexpr OpId kOpIds[] = {
    {IdUse::Entry, 1, 0x8000},
    {IdUse::Add, 2, 0x10000},
    {IdUse::Remove, 3, 0x20000},
    {IdUse::Modify, 3, 0x120000},
};

// Every ID, operation IDs included, hashed into a table built at compile
// time: a store call costs one multiply and a probe or two, not a walk.
struct Slot {
    int id = 0;
    uint8_t row = kEmpty;
    IdUse use = IdUse::Value;
    static constexpr uint8_t kEmpty = 0xff;
};
constexpr size_t kSlots = 128;  // two and a half times the IDs; probes stay short (checked below)
static_assert(kRows < Slot::kEmpty);

constexpr size_t home(int id) { return (static_cast<uint32_t>(id) * 2246822507u) >> 25; }
static_assert(kSlots == 1u << 7);

struct IdIndex {
    Slot slot[kSlots];
    size_t longestProbe = 0;

    constexpr void put(int id, size_t row, IdUse use) {
        size_t probe = 0;
        size_t at = home(id);
        while (slot[at].row != Slot::kEmpty) {
            at = (at + 1) % kSlots;
            ++probe;
        }
        slot[at] = Slot{id, static_cast<uint8_t>(row), use};
        if (probe > longestProbe) longestProbe = probe;
    }
};

constexpr IdIndex buildIndex() {
    IdIndex index{};
    size_t ids = 0;
    for (size_t row = 0; row < kRows; ++row) {
        index.put(kCatalogue[row].id, row, IdUse::Value);
        ++ids;
        if (kCatalogue[row].kind != APMIB_TABLE) continue;
        for (const OpId &op : kOpIds) {
            index.put((kCatalogue[row].id + op.offset) | op.bits, row, op.use);
            ++ids;
        }
    }
    if (ids * 2 > kSlots) index.longestProbe = kSlots;  // fails the check below
    return index;
}

constexpr IdIndex kIndex = buildIndex();
static_assert(kIndex.longestProbe <= 3, "the catalogue's ID hash needs more room or another multiplier");

}  // namespace

const size_t kRowCount = kRows;

size_t positionOf(const CatalogueRow &row) { return static_cast<size_t>(&row - kCatalogue); }

IdRef lookup(int id) {
    for (size_t at = home(id);; at = (at + 1) % kSlots) {
        const Slot &slot = kIndex.slot[at];
        if (slot.row == Slot::kEmpty) return {nullptr, IdUse::Value};
        if (slot.id == id) return {&kCatalogue[slot.row], slot.use};
    }
}

const CatalogueRow *findRow(int id) {
    const IdRef ref = lookup(id);
    return ref.use == IdUse::Value ? ref.row : nullptr;
}

}  // namespace apmib
