// What the resolver needs of the packet filter, as a table of its own
// (table inet webcfg_dns) loaded in the same transaction as the firewall:
// LAN DNS to any server goes to the router's resolver (a parental device
// inside its window to its group's instance), DNS over TLS to the WAN is
// dropped while a URL or parental rule is in force, and so is port 443 of the
// well-known DNS-over-HTTPS resolvers (`doh`), and LAN traffic to the
// addresses of blocked names is dropped (a parental group's only for its
// device inside its window).
#pragma once

#include "sysconf/dns_blocklist.h"
#include "sysconf/dns_doh_list.h"
#include "sysconf/ruleset.h"

#include <string>

namespace sysconfig {

// Parental windows are turned into UTC pieces for the clock of `time`, as
// the firewall's schedules are (sysconf/schedule_window.h).
std::string renderResolverRules(const Blocklists &lists, size_t parentalGroups, const Interfaces &interfaces,
                                const TimeBasis &time = TimeBasis{}, const DohAddresses &doh = DohAddresses{});

// The nft matches of a parental group's window, one per piece.
std::vector<std::string> parentalWindowMatches(const ParentalGroup &group, const TimeBasis &time = TimeBasis{});

}  // namespace sysconfig
