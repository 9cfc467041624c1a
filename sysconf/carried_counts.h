// The counts of the rules in force, carried into the ruleset that replaces
// them: loading a table starts every counter from what the ruleset's text
// says, so the text says what each counter had reached. When no table of
// ours is loaded (a boot), the counts the daemon last kept beside the store
// (counters.json) seed them instead.
//
// A count is carried to the rule that is the same nft rule in the next
// ruleset, named by a key that depends only on the stored rule and where
// its own rules sit, never on other rules:
//   a rule:    "<chain> <identity> #<n>", the n-th rule (from 0) of that
//              identity in that chain; rules of other identities coming,
//              going or moving leave n alone.
//   an element: "<set> <identity> =<key>", as the kernel lists a set's
//              elements in an order of its own, not as written; one
//              identity writes a key at most once in a set.
// A stored rule whose bytes change has another identity, so its rules start
// again from 0. The renderer writes no named counters; they carry nothing.
#pragma once

#include "config/nft_listing.h"

#include <cstddef>
#include <string>
#include <unordered_map>

namespace sysconfig {

struct CarriedCounts {
    std::unordered_map<std::string, config::NftCount> byKey;       // read from the table in force
    std::unordered_map<std::string, config::NftCount> byIdentity;  // seeded: all on the identity's first rule

    bool empty() const { return byKey.empty() && byIdentity.empty(); }
};

// From nft's JSON listing of table inet webcfg; false with why when it is
// not nft's JSON.
bool readListedCounts(const char *json, size_t size, CarriedCounts &counts, std::string &why);

// From counters.json: {"version": 1, "rules": {"<16 hex>": {"packets": N,
// "bytes": M}, ...}}, other members ignored. False with why, and nothing
// seeded, when the file is not that.
bool readSeedCounts(const char *text, size_t size, CarriedCounts &counts, std::string &why);

// The ruleset with "counter packets N bytes M" on each counted rule and
// element of table inet webcfg that has a count; the same text when none
// has. Other tables are left as they are.
std::string withCounts(const std::string &ruleset, const CarriedCounts &counts);

}  // namespace sysconfig
