// The stored rules as the counters and the device list show them: each with
// its table, identity, fields, whether the store puts it in force, and the
// LAN host it names. Read from the committed store in one pass; call inside
// HookRunner::exclusive.
#pragma once

#include "config/rule_identity.h"

#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace webcfgd {

struct StoredRule {
    std::string_view table;                // one of config's table names
    int index = 0;                         // its place in the table, from 1
    std::string identity;                  // 16 hex digits
    std::unique_ptr<cJSON, void (*)(cJSON *)> fields{nullptr, cJSON_Delete};
    const char *notInForce = nullptr;      // why the store keeps it out of force, else nullptr
    // The LAN host it names: an IPv4 address or range (host order, 0 none)
    // and a MAC address ("" none), lower case with colons.
    uint32_t ipFirst = 0, ipLast = 0;
    std::string mac;
};

struct StoredRules {
    std::vector<StoredRule> rules;
    uint32_t dmzHost = 0;  // host order; 0 when the DMZ is off
};

// False with why set when a table's entry that its count promises cannot be
// read.
bool readStoredRules(StoredRules &out, std::string &why);

// "aa:bb:cc:dd:ee:ff" from 12 hex digits, with or without separators; ""
// when the text is not a MAC address.
std::string normalMac(std::string_view text);
std::string ipv4Text(uint32_t hostOrder);
// 0 when the text is not a dotted IPv4 address.
uint32_t parseIpv4(const char *text);

}  // namespace webcfgd
