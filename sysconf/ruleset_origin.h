// Whether the ruleset in force is still the one sysconf last committed.
// Every committed nftables transaction in a network namespace moves the
// kernel's generation by one; a record of {boot, namespace, generation
// right after our commit} names the ruleset we loaded. A generation that
// moved since means someone else committed (nft by hand, the resolver
// adding addresses), so only a full load knows what it replaces.
#pragma once

#include <cstdint>
#include <string>

namespace sysconfig {

// The kernel's nftables generation in this process's network namespace.
bool nftGeneration(uint32_t &generation, std::string &why);

// The one netfilter netlink socket this process asks the kernel on; -1,
// with why, when it cannot be opened.
int netfilterQuerySocket(std::string &why);

struct RulesetOrigin {
    std::string boot;       // /proc/sys/kernel/random/boot_id
    unsigned long long netns = 0;  // inode of /proc/self/ns/net
    bool known = false;     // false: the next apply loads in full
    uint32_t generation = 0;
    std::string tables;     // digest of our tables' structure dumped at that generation; "" unknown
    std::string counts;     // and the element counts of table inet webcfg's sets then

    bool sameBoot(const RulesetOrigin &other) const {
        return known && other.known && boot == other.boot && netns == other.netns;
    }

    bool sameAs(const RulesetOrigin &other) const {
        return known && other.known && boot == other.boot && netns == other.netns && generation == other.generation;
    }
};

// Where and at which generation the kernel is now; known false when it
// cannot be told.
RulesetOrigin currentOrigin();

// firewall.applied: one line of origin (with the tables' digest when
// known), then the clean text (no counts) of
// what is in force.
std::string appliedRecord(const RulesetOrigin &origin, const std::string &ruleset);
bool readAppliedRecord(const std::string &record, RulesetOrigin &origin, std::string &ruleset);

}  // namespace sysconfig
