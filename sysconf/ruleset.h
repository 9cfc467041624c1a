// The committed configuration as one nftables ruleset for table inet webcfg.
// The text begins by creating and deleting the table, so that loading it is
// one transaction that replaces whatever the table held. It depends on
// nothing but the configuration, the settings and the time basis of the
// schedules: the same store, settings and clock zone give the same text.
//
// Every rule carries a counter; a rule or set element that stems from a
// stored rule carries the comment "id:<16 hex>" of config/rule_identity.h,
// one that stems from a setting "setting:<name>". Stored rules that are not
// in force have no id in the ruleset, only a note in its text.
#pragma once

#include "sysconf/config_snapshot.h"
#include "sysconf/schedule_window.h"

#include <string>

namespace sysconfig {

struct Interfaces {
    std::string lan;
    std::string wan;
    int mgmtPort;  // where the router's management server listens
};

struct RenderOptions {
    bool counters = true;     // off only to measure what counters cost
    bool natLoopback = true;  // LAN hosts reach forwards and the DMZ at the WAN address
    TimeBasis time;           // the clock schedules are computed for
};

std::string renderRuleset(const FirewallConfig &config, const Interfaces &interfaces,
                          const RenderOptions &options = RenderOptions{});

// The ruleset of an empty configuration: forward drop, NAT, the router's own
// services. Loaded at start when the store cannot be used and nothing of
// ours is in force, so that the router never runs open.
std::string renderBaseRuleset(const Interfaces &interfaces, const RenderOptions &options = RenderOptions{});

}  // namespace sysconfig
