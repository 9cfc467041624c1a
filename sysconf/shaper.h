// Bandwidth by tc: one HTB tree on each side's way out, the uplink on
// wan_if, the downlink on lan_if, all rates in kbit/s (1000 bit/s).
//
//   1:    htb, unclassified traffic to 1:30
//   1:1   the link: its speed, or 10 Gbit/s when the speed is 0 (no limit)
//   1:10  MAC QoS "ultra" devices: half the link assured, first to borrow
//   1:20  MAC QoS "high" devices: three tenths assured, next to borrow
//   1:30  everything else: a fifth assured, borrows last
//   1:101 .. 1:1ff  IP QoS rule 1 .. 255: its limit, assured and ceiling
//
// Each class ends in a fq_codel leaf, else cake, else a plain FIFO when the
// kernel has neither (the state says which). Packets choose their class by
// their priority, set by the table inet webcfg_qos: the same class number on
// both sides, so one mark serves a host's uplink and its downlink.
#pragma once

#include "config/router_settings.h"
#include "sysconf/config_snapshot.h"
#include "sysconf/ruleset.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sysconfig {

struct ShaperClass {
    unsigned minor;  // class 1:<minor, hex>
    uint64_t rateKbit, ceilKbit;
    int prio;
    std::string what;
};

struct ShaperLink {
    std::string device;
    std::string direction;  // "uplink" or "downlink"
    uint64_t speedKbit;     // 0: not limited
    std::vector<ShaperClass> classes;
};

struct ShaperPlan {
    std::vector<ShaperLink> links;  // none when QoS is off
    std::string marks;              // nft table inet webcfg_qos
    std::vector<std::string> notes;
};

inline constexpr uint64_t kUnlimitedKbit = 10000000;
inline constexpr const char *kLeafKinds[] = {"fq_codel", "cake", "pfifo"};

ShaperPlan planShaper(const FirewallConfig &config, const Interfaces &interfaces);

// The tc batch that builds one link's tree with the given leaf qdisc.
std::string tcBatch(const ShaperLink &link, const char *leaf);

// Builds each link's tree, trying the leaf kinds in order; removes the
// trees of sides that no longer shape. False, with why set, when tc
// refused every kind; state receives one line per side.
bool applyShaper(const ShaperPlan &plan, const config::Settings &settings, const Interfaces &interfaces,
                 std::string &state, std::string &why);

// "00:11:22:33:44:55", "00-11-..." or twelve hex digits, as lower-case
// "00:11:22:33:44:55"; empty otherwise.
std::string macAddressText(const std::string &text);

}  // namespace sysconfig
