// The counts of every rule in force as the API and /metrics report them: the
// ruleset's raw counts less each rule's baseline (its last reset). The
// ruleset is read at most once a second however many ask, never on the
// hook thread, and a failed read is remembered for that second.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace webcfgd {

struct RuleTotals {
    std::string id;     // the rule's identity (config/rule_identity.h)
    std::string table;  // "ip_port_filter"
    uint64_t packets = 0;
    uint64_t bytes = 0;
    int64_t created = 0;  // when this count began (first seen or last reset), seconds since the epoch
};

// False, with why, when the ruleset could not be read.
bool currentRuleTotals(std::vector<RuleTotals> &out, std::string &why);

}  // namespace webcfgd
