// The identity of a stored rule: the same rule (same table, same stored
// bytes) has the same identity across applies, reorderings and unrelated
// changes; any change to the rule's bytes gives a new one. sysconf writes
// it into the ruleset beside the rule's counter, and the daemon computes it
// again from the store to find a rule's counters, so both must agree here.
//
// 64-bit FNV-1a over the table's name, one zero byte, then the record's
// bytes, written as 16 lower-case hex digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace config {

inline constexpr size_t kRuleIdentityLength = 16;

// The tables' names as identities, the API and the configuration document
// use them. A MAC QoS item's record is its text in the stored list.
inline constexpr std::string_view kPortForwardTable = "port_forward";
inline constexpr std::string_view kIpPortFilterTable = "ip_port_filter";
inline constexpr std::string_view kMacFilterTable = "mac_filter";
inline constexpr std::string_view kUrlFilterTable = "url_filter";  // URL and parental rules
inline constexpr std::string_view kIpQosTable = "ip_qos";
inline constexpr std::string_view kMacQosTable = "mac_qos";
inline constexpr std::string_view kScheduleTable = "schedule";

constexpr uint64_t ruleIdentityHash(std::string_view table, const unsigned char *record, size_t size) {
    uint64_t hash = 0xcbf29ce484222325ull;
    auto mix = [&hash](unsigned char byte) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    };
    for (char c : table) mix(static_cast<unsigned char>(c));
    mix(0);
    for (size_t i = 0; i < size; ++i) mix(record[i]);
    return hash;
}

// Writes the 16 hex digits and a terminating NUL into out.
inline void ruleIdentity(std::string_view table, const void *record, size_t size,
                         char (&out)[kRuleIdentityLength + 1]) {
    uint64_t hash = ruleIdentityHash(table, static_cast<const unsigned char *>(record), size);
    for (int i = static_cast<int>(kRuleIdentityLength) - 1; i >= 0; --i) {
        out[i] = "0123456789abcdef"[hash & 0xf];
        hash >>= 4;
    }
    out[kRuleIdentityLength] = '\0';
}

}  // namespace config
