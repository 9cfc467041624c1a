// The raw counts of the ruleset in force, as nft lists them, each with the
// stored table its rule comes from. nft runs on the caller's thread, never
// inside a hook call: callers that come while a listing is under way wait
// for that one, and what it gave (a failure too) answers everyone for the
// rest of that second. A hung nft thus holds only those who want counts.
#pragma once

#include "daemon/operations/nft_counters.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>

namespace webcfgd {

class HookRunner;

struct RawCounts {
    bool ok = false;
    unsigned status = 0;  // when not ok: 500 (settings, store), 502 (nft failed), 504 (nft timed out)
    std::string why;
    bool applied = false;      // the router settings' apply switch
    bool tableListed = false;  // false: no table is loaded (or apply is off)
    CountsByIdentity counts;
    std::unordered_map<std::string, std::string> tables;  // identity -> stored table, for the stored rules
    std::time_t at = 0;
    uint64_t serial = 0;  // grows with each listing: a later one has a larger serial
};

using RawCountsRef = std::shared_ptr<const RawCounts>;

// The hook runner the reader reads the store through and keeps its children
// from the reaper with; nullptr while there is none (the reader then fails).
void setCountsSource(HookRunner *hooks);

RawCountsRef readRawCounts();

}  // namespace webcfgd
