// First claim wins: each claim gets the parts of its interval no earlier
// claim took, whatever the order and however the intervals touch.
#include "sysconf/interval_cover.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sysconfig::Interval;
using sysconfig::IntervalCover;

// got runs parallel to claims: got[i] is what claim i returns, an empty list when earlier claims
// took all of it. Both ends belong to an interval, so {80, 80} is one port.
struct Case {
    const char *intent;
    std::vector<Interval> claims;
    std::vector<std::vector<Interval>> got;  // what each claim gets
};

const Case kCases[] = {
    {"two single ports, the higher first (a port next to a claimed one is free)",
     {{5002, 5002}, {5001, 5001}}, {{{5002, 5002}}, {{5001, 5001}}}},
    {"two single ports, the lower first", {{5001, 5001}, {5002, 5002}}, {{{5001, 5001}}, {{5002, 5002}}}},
    {"a range that touches a claimed one from below", {{100, 199}, {50, 99}}, {{{100, 199}}, {{50, 99}}}},
    {"a range across two claimed ones gets the gaps", {{10, 19}, {30, 39}, {0, 50}},
     {{{10, 19}}, {{30, 39}}, {{0, 9}, {20, 29}, {40, 50}}}},
    {"inside a claimed range: nothing", {{1, 65535}, {80, 80}}, {{{1, 65535}}, {}}},
    {"the same again: nothing", {{443, 443}, {443, 443}}, {{{443, 443}}, {}}},
    {"between two that touch it on both sides", {{10, 19}, {21, 30}, {20, 20}}, {{{10, 19}}, {{21, 30}}, {{20, 20}}}},
};

TEST(IntervalCover, EachClaimGetsWhatNoEarlierOneTook) {
    for (const Case &c : kCases) {
        // A cover remembers what it has handed out, so each case starts with a new one.
        IntervalCover cover;
        // Claims go in list order, since each result depends on the claims before it: 80 alone
        // would get itself, after 1 to 65535 it gets nothing.
        for (size_t i = 0; i < c.claims.size(); ++i)
            EXPECT_EQ(cover.claim(c.claims[i].first, c.claims[i].second), c.got[i]) << c.intent << ", claim " << i + 1;
    }
}

}  // namespace
