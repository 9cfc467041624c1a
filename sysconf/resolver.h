// The LAN's resolver: dnsmasq instances and, for keywords, dnsdist.
//
//   LAN host --53--> "lan" dnsmasq on lan_if (refuses the URL rules' domains)
//   a parental device inside its window --53, redirected--> "parental-N"
//       dnsmasq on lan_if port 5401+N (also refuses its group's domains)
//   both --> dnsdist on 127.0.0.1:5353 when a keyword is in force (refuses
//       names containing a keyword; a group's own keywords by the source
//       address its instance sends from, 127.0.1.N)
//   --> "upstream" dnsmasq on 127.0.0.1:5300: no cache, so that every answer
//       passes it, puts the addresses of blocked names into the nft sets
//   --> the upstream servers (dns_upstream, else /etc/resolv.conf).
//
// Every instance runs as nobody; dnsmasq keeps only what nftset needs.
#pragma once

#include "config/router_settings.h"
#include "sysconf/dns_blocklist.h"

#include <string>
#include <vector>

namespace sysconfig {

inline constexpr int kUpstreamPort = 5300;
inline constexpr int kKeywordPort = 5353;
inline constexpr int kParentalFirstPort = 5401;
inline constexpr size_t kMaxParentalGroups = 16;  // one instance each

// One program's configuration file and how it is checked and started.
struct ResolverInstance {
    std::string name;      // "lan", "upstream", "keywords", "parental-1" ...
    std::string fileName;  // beside the store
    std::string text;
    bool dnsdist = false;
};

struct ResolverPlan {
    std::vector<ResolverInstance> instances;  // in start order: upstream first
    std::vector<std::string> primeNames;      // asked once per apply, to fill the sets
    size_t parentalGroups = 0;                // groups served (at most kMaxParentalGroups)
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
