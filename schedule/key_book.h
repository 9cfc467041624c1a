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

}  // namespace key_book
