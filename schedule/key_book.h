// Rule keys held in memory. The listing reads every rule and schedule once
// and answers its lookups by key from these books instead of walking a
// store table again for each row; the switching signal keeps its items here.
#pragma once

#include "schedule/rule_key.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace key_book {

// The IP/port key, laid out as the first nine bytes of a rule or schedule.
struct __attribute__((packed)) IpPortKey {
    uint8_t ipAddr[4];
    uint8_t protocol;
    uint16_t portFrom;
    uint16_t portTo;
};
static_assert(sizeof(IpPortKey) == 9);
static_assert(offsetof(IpPortKey, protocol) == 4);
static_assert(offsetof(IpPortKey, portFrom) == 5);
static_assert(offsetof(IpPortKey, portTo) == 7);

struct MacKey {
    uint8_t macAddr[6];
};
static_assert(sizeof(MacKey) == 6);

// Of a rule or a schedule: both carry the key fields under the same names.
template <class Source>
void fill(IpPortKey &key, const Source &source) {
    std::memcpy(key.ipAddr, source.ipAddr, sizeof key.ipAddr);
    key.protocol = source.protocol;
    key.portFrom = source.portFrom;
    key.portTo = source.portTo;
}

template <class Source>
void fill(MacKey &key, const Source &source) {
    std::memcpy(key.macAddr, source.macAddr, sizeof key.macAddr);
}

template <class Key, class Source>
Key keyOf(const Source &source) {
    Key key;
    fill(key, source);
    return key;
}

inline bool matches(const ScheduleEntry &entry, const IpPortKey &key) {
    return rule_key::ipPortKeyMatches(entry, key.ipAddr, key.protocol, key.portFrom, key.portTo);
}

inline bool matches(const ScheduleEntry &entry, const MacKey &key) {
    return rule_key::macKeyMatches(entry, key.macAddr);
}

// The schedule a rule would carry: its key, every other byte zero.
inline ScheduleEntry scheduleKeyOf(const IpPortFilterEntry &rule) {
    ScheduleEntry entry;
    std::memset(&entry, 0, sizeof entry);
    std::memcpy(entry.ipAddr, rule.ipAddr, sizeof entry.ipAddr);
    entry.protocol = rule.protocol;
    entry.portFrom = rule.portFrom;
    entry.portTo = rule.portTo;
    return entry;
}

inline ScheduleEntry scheduleKeyOf(const MacFilterEntry &rule) {
    ScheduleEntry entry;
    std::memset(&entry, 0, sizeof entry);
    std::memcpy(entry.macAddr, rule.macAddr, sizeof entry.macAddr);
    return entry;
}

// Keys in the order they were added, each with the table index it came
// from (1 to 255, one byte like the store's own index).
template <class Key, int Capacity>
class KeyBook {
public:
    bool add(const Key &key, int index) {
        if (size_ == Capacity) return false;
        keys_[size_] = key;
        index_[size_] = static_cast<uint8_t>(index);
        ++size_;
        return true;
    }
    int size() const { return size_; }
    // Position of the first key the entry matches, or -1.
    int find(const ScheduleEntry &entry) const {
        for (int at = 0; at < size_; ++at)
            if (matches(entry, keys_[at])) return at;
        return -1;
    }
    int indexAt(int at) const { return index_[at]; }
    // Drops one key; the others keep their order.
    void removeAt(int at) {
        for (int i = at + 1; i < size_; ++i) {
            keys_[i - 1] = keys_[i];
            index_[i - 1] = index_[i];
        }
        --size_;
    }

private:
    Key keys_[Capacity];
    uint8_t index_[Capacity];
    int size_ = 0;
};

// The key a lookup by schedule entry compares: any entry's IP/port key; a
// MAC key only of a MAC schedule (see rule_key::macKeyMatches). False when
// the entry can match no key of that kind.
inline bool lookupKeyOf(const ScheduleEntry &entry, IpPortKey &key) {
    fill(key, entry);
    return true;
}

inline bool lookupKeyOf(const ScheduleEntry &entry, MacKey &key) {
    if (!rule_key::isMacSchedule(entry)) return false;
    fill(key, entry);
    return true;
}

// Keys by their bytes, each with the first table index (1 to 255) it was
// added with: a later add of the same key keeps the first. Answers what
// KeyBook::find answers, by hashing instead of a walk over every key, for
// readers that look a key up once per row. Open addressing over at least
// twice the capacity keeps a probe sequence short and always ending.
template <class Key, int Capacity>
class KeyIndex {
public:
    KeyIndex() { std::memset(slots_, 0xff, sizeof slots_); }

    // Adds the key with its index unless it is there already (the first
    // index stays); false when a new key finds the index full.
    bool add(const Key &key, int index) {
        size_t slot = slotOf(key);
        if (slots_[slot] >= 0) return true;
        if (size_ == Capacity) return false;
        keys_[size_] = key;
        index_[size_] = static_cast<uint8_t>(index);
        slots_[slot] = static_cast<int16_t>(size_++);
        return true;
    }
    // The first index added with the key, or 0.
    int indexOf(const Key &key) const {
        const int16_t at = slots_[slotOf(key)];
        return at < 0 ? 0 : index_[at];
    }
    // The first index added with a key the entry matches, or 0.
    int indexOf(const ScheduleEntry &entry) const {
        Key key;
        return lookupKeyOf(entry, key) ? indexOf(key) : 0;
    }

private:
    static constexpr size_t kSlots = [] {
        size_t n = 1;
        while (n < 2 * static_cast<size_t>(Capacity)) n *= 2;
        return n;
    }();

    // The slot holding the key, or the empty one where it would go.
    size_t slotOf(const Key &key) const {
        const auto *bytes = reinterpret_cast<const uint8_t *>(&key);
        uint32_t hash = 2166136261u;  // FNV-1a
        for (size_t i = 0; i < sizeof key; ++i) hash = (hash ^ bytes[i]) * 16777619u;
        for (size_t slot = hash & (kSlots - 1);; slot = (slot + 1) & (kSlots - 1)) {
            const int16_t at = slots_[slot];
            if (at < 0 || std::memcmp(&keys_[at], &key, sizeof key) == 0) return slot;
        }
    }

    Key keys_[Capacity];
    uint8_t index_[Capacity];
    int16_t slots_[kSlots];  // position in keys_, or -1
    int size_ = 0;
};

}  // namespace key_book
