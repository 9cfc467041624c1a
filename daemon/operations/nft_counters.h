// The counters of the ruleset in force, read from nft's JSON listing of our
// table. A rendered rule carries the identity of the stored rule it comes
// from (config/rule_identity.h) in its comment, or counts into a named
// counter whose name holds it; one stored rule may render as several nft
// rules, whose counts add up.
#pragma once

#include "config/nft_listing.h"
#include "config/rule_identity.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace webcfgd {

struct RuleCount {
    uint64_t packets = 0;
    uint64_t bytes = 0;
    // Whether some rendered rule matches only at times (meta day, meta
    // hour), and whether one of the rendered rules matches now.
    bool timed = false;
    bool matchesNow = false;

    // In the ruleset and, when timed, within its time now.
    bool inForce() const { return !timed || matchesNow; }
};

// The local time the schedules are read against: day of the week (0 Sunday)
// and second of the day.
struct LocalTime {
    int weekday = 0;
    int second = 0;
};

using CountsByIdentity = std::unordered_map<std::string, RuleCount>;

// The identity written in text (config/nft_listing.h).
using config::identityIn;

// Fills counts from the output of `nft -j list table ...`; false with why
// set when it is not nft's JSON.
bool parseNftCounters(const char *json, const LocalTime &now, CountsByIdentity &counts, std::string &why);

}  // namespace webcfgd
