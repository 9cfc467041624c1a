// First claim wins over a line of numbers (ports, IPv4 addresses): interval
// sets and maps refuse overlapping elements, and of two overlapping rules
// the earlier one took the traffic when each was a rule of its own.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

namespace sysconfig {

using Interval = std::pair<uint64_t, uint64_t>;  // inclusive

class IntervalCover {
public:
    // The parts of [from, to] nobody claimed before; from then on they are
    // claimed too.
    std::vector<Interval> claim(uint64_t from, uint64_t to) {
        std::vector<Interval> free;
        uint64_t cursor = from;
        auto it = covered_.upper_bound(from);
        if (it != covered_.begin()) --it;
        uint64_t start = from, end = to;
        while (it != covered_.end() && it->first <= to + 1) {
            if (it->second + 1 < from) {
                ++it;
                continue;
            }
            // One that only touches [from, to] from above is merged with it
            // but takes none of it: the cursor stays.
            if (it->first <= to) {
                if (it->first > cursor) free.push_back({cursor, it->first - 1});
                if (it->second + 1 > cursor) cursor = it->second + 1;
            }
            start = std::min(start, it->first);
            end = std::max(end, it->second);
            it = covered_.erase(it);
        }
        if (cursor <= to) free.push_back({cursor, to});
        covered_[start] = end;
        return free;
    }

private:
    std::map<uint64_t, uint64_t> covered_;  // disjoint, not adjacent
};

}  // namespace sysconfig
