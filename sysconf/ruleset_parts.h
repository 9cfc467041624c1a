// What the renderer's parts share: the chains being filled, named sets and
// maps with their elements, and how a rule is tagged with its counter and
// identity. Each part (filters, NAT) adds to one Ruleset.
#pragma once

#include "config/rule_identity.h"
#include "sysconf/ruleset.h"

#include <string>
#include <string_view>
#include <deque>
#include <vector>

namespace sysconfig {

// A named set or map, declared (and looked up) whether or not it holds an
// element: a rule coming, going or a table switched is then a change of
// elements only, which an apply makes without loading the whole ruleset.
struct NamedSet {
    std::string name;
    std::string type;  // e.g. "ether_addr" or "inet_service : ipv4_addr"
    bool map = false;
    bool interval = false;
    std::vector<std::string> elements;  // each with its comment
    bool counted = true;  // false where another map's elements count the same packets
};

// A regular chain a part adds, declared after the chains every ruleset has.
struct NamedChain {
    std::string name;
    std::string body;
};

struct Ruleset {
    const Interfaces &ifs;
    const RenderOptions &options;

    std::deque<NamedSet> sets;  // parts keep references to the sets they fill
    std::string wanDnat;       // NAT of new connections to the router's WAN side
    std::string wanManagement; // remote management in wan_input
    std::string forwards;      // port forwards and the DMZ, from WAN and LAN alike
    std::string blocks;        // forward chain: filters of LAN traffic
    std::string passThrough;   // forward chain: VPN drops, after forwarded connections
    std::string wanInputFilter;
    std::vector<NamedChain> chains;  // jumped to from the chains above


    std::string lan() const { return "\"" + ifs.lan + "\""; }
    std::string wan() const { return "\"" + ifs.wan + "\""; }
    NamedSet &set(const std::string &name, const std::string &type, bool map, bool interval);
    bool hasElements(const std::string &name) const;
};

// A rule of one line: match, counter, verdict or statement, comment.
void rule(Ruleset &r, std::string &chain, std::string_view match, std::string_view action,
          std::string_view comment = {});
void note(std::string &chain, std::string_view text);
// A rule that looks up a set whose elements carry the counters and ids.
void plainRule(std::string &chain, std::string_view text);

// The comment that identifies a stored rule: id:<16 hex>.
std::string identity(std::string_view table, const void *record, size_t size);
template <class Record>
std::string identity(std::string_view table, const Record &record) {
    return identity(table, &record, sizeof record);
}
inline std::string settingTag(const char *name) { return std::string("setting:") + name; }
std::string commented(std::string_view comment);

// Protocol codes as the rule tables keep them: 1 TCP, 3 TCP and UDP, any
// other code UDP, as the lists show it.
std::vector<const char *> protocolsOf(uint8_t code);
std::string portMatch(uint8_t code, unsigned from, unsigned to);
std::string numberRange(unsigned from, unsigned to);  // "80" or "80-90"

// One row of adding 2^bit to a 16-bit port: when port & mask == match, the
// sum is port ^ flip. Rows are tried in order, the first that matches
// applies; a mask of 0 matches every port.
struct PortAddStep {
    unsigned mask;
    unsigned match;
    unsigned flip;
};
std::vector<PortAddStep> portAddSteps(unsigned bit);

// The parts, in the order the chains see them.
void renderFilters(Ruleset &r, const FirewallConfig &c);      // MAC and IP/port filters, schedules
void renderPassThrough(Ruleset &r, const FirewallConfig &c);  // VPN pass-through
void renderWanInput(Ruleset &r, const FirewallConfig &c);     // ping filter, remote management
void renderNat(Ruleset &r, const FirewallConfig &c);          // remote management, forwards, DMZ

}  // namespace sysconfig
