// "sysconf firewall": read the committed configuration, record it, render
// the ruleset and, when applying is on, load it.
#pragma once

#include "sysconf/settings.h"

#include <string>

namespace sysconfig {

// Exit status: 0 done; 1 the ruleset was refused or did not load (the one
// in force stays, or the base ruleset when none of ours was loaded); 2
// settings, store, lock or files unusable.
enum class ApplyStatus { kDone = 0, kRefused = 1, kUnusable = 2 };

// How a run ended, as the log, standard error and the exit status tell it.
struct ApplyOutcome {
    ApplyStatus status = ApplyStatus::kDone;
    std::string message;     // one line for the log
    std::string nftMessage;  // nft's own text when it refused, else empty
    bool rulesetLoaded = false;  // in force, even if what followed failed
    std::string services;        // the resolver's and the shaper's state lines, when they ran
    std::string load;            // "elements" or "full" once the ruleset was applied
    std::string loadMessage;     // the counts of an element change, or why it loaded in full
};

// The whole run under the lock (the apply status file included), without
// logging it.
// A change of set and map elements only is applied as one transaction of
// those elements, when the ruleset in force is the one last recorded;
// anything else, or full set, loads the whole ruleset.
ApplyOutcome applyFirewall(const Settings &settings, bool full = false);

// applyFirewall, reported: every outcome passes through one place.
int runFirewall(bool full);

}  // namespace sysconfig
