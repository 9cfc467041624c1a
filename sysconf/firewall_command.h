// "sysconf firewall": read the committed configuration, record it, render
// the ruleset and, when applying is on, check and load it.
#pragma once

namespace sysconfig {

// Exit status: 0 done; 1 the ruleset was refused or did not load (the one
// in force stays); 2 settings, store or files unusable.
int runFirewall();

}  // namespace sysconfig
