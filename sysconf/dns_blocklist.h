// URL and parental rules, for the LAN's DNS resolver: nftables sees
// addresses, not names, and cannot read the name inside encrypted traffic,
// so these rules are carried out by the resolver refusing the names.
#pragma once

#include "sysconf/config_snapshot.h"

#include <string>

namespace sysconfig {

struct Blocklists {
    std::string domains;   // one domain a line: refused always
    std::string parental;  // "domain device days start-end" a line: refused to that device in its window
};

Blocklists renderBlocklists(const FirewallConfig &config);

// The domain a URL rule names: scheme, user, port, path and a trailing dot
// dropped, lower case; empty when what is left is not a domain name.
std::string domainOf(const std::string &url);

}  // namespace sysconfig
