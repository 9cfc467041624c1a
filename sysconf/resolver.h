// The LAN's resolver: dnsmasq instances and dnsdist as the name filter.
//
//   LAN host --53--> "lan" dnsmasq on lan_if (cache)
//   a parental device inside its window --53, redirected--> "parental-N"
//       dnsmasq on lan_if port 5400+N, sending on from 127.0.1.N
//   both --> "filter", dnsdist on 127.0.0.1:5353, while anything is blocked:
//       NXDOMAIN for a blocked domain and every name below it (a parental
//       group's only to its instance, known by the source address), with a
//       copy of the question sent on to "upstream"; NXDOMAIN for a name
//       containing a keyword
//   --> "upstream" dnsmasq on 127.0.0.1:5300: no cache, so that every answer
//       passes it; puts the addresses blocked names resolve to into the nft
//       sets (nftset), whoever asked
//   --> the upstream servers (dns_upstream, else /etc/resolv.conf).
//
// Every instance runs as resolver_user (sysconf changes user before exec),
// with one capability at most: "lan" binding port 53, "upstream" changing
// the nft sets, the filter and the parental instances none. They read their
// files from resolver_dir and can write neither there nor beside the store.
#pragma once

#include "config/router_settings.h"
#include "sysconf/dns_blocklist.h"
#include "sysconf/dns_doh_list.h"

#include <string>
#include <vector>

namespace sysconfig {

inline constexpr int kUpstreamPort = 5300;
inline constexpr int kFilterPort = 5353;
inline constexpr int kParentalFirstPort = 5401;
inline constexpr size_t kMaxParentalGroups = 16;  // one instance each

// One program's configuration file and how it is checked and started.
struct ResolverInstance {
    std::string name;      // "lan", "upstream", "filter", "parental-1" ...
    std::string fileName;  // in resolver_dir
    std::string text;
    bool dnsdist = false;
};

struct ResolverPlan {
    std::vector<ResolverInstance> instances;  // in start order: upstream first
    std::string filterLists;                  // resolver-filter.lists, when the filter runs
    std::vector<std::string> primeNames;      // asked to fill the sets
    std::vector<size_t> primeGroups;          // each name's set: 0 URL rules, n parental group n
    size_t parentalGroups = 0;                // groups served (at most kMaxParentalGroups)
    DohAddresses doh;                         // dropped on port 443 while names are blocked
    std::vector<std::string> notes;           // what is not in force, and why
};

// The nft set that the upstream instance fills for URL rules ("url") or for
// parental group n ("parental_<n>"), with the family suffix "_v4" or "_v6".
std::string blockedSetName(size_t parentalGroup /* 0: URL rules */);

ResolverPlan planResolver(const Blocklists &lists, const config::Settings &settings);

// Checks every configuration (dnsmasq --test, dnsdist --check-config), then
// for each instance whose file changed or which is not running: replaces the
// file and (re)starts it; stops instances no longer planned; asks the
// primeNames. A configuration that is refused leaves the running instance
// and its file alone. False, with why set, when anything was refused or did
// not start; state receives one line per instance.
bool applyResolver(const ResolverPlan &plan, const config::Settings &settings, std::string &state,
                   std::string &why);

// Writes the files only (applying is off).
bool writeResolverFiles(const ResolverPlan &plan, const config::Settings &settings, std::string &why);

}  // namespace sysconfig
