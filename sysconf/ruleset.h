// The committed configuration as one nftables ruleset for table inet webcfg.
// The text begins by creating and deleting the table, so that nft -f loads
// it as one transaction that replaces whatever the table held, and it
// depends on nothing but the configuration and the settings: the same store
// always gives the same text.
#pragma once

#include "sysconf/config_snapshot.h"

#include <string>

namespace sysconfig {

struct Interfaces {
    std::string lan;
    std::string wan;
    int mgmtPort;  // where the router's management server listens
};

std::string renderRuleset(const FirewallConfig &config, const Interfaces &interfaces);

}  // namespace sysconfig
