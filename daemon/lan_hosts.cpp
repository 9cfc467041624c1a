/*
 * Turns two texts about the LAN into data: the neighbour table's JSON into a list of devices, and
 * the DHCP server's leases into names keyed by MAC address. Both put the address through
 * normalMac, so a device in the list can be looked up in the names. They add to the containers
 * they are given without clearing them. A neighbour entry that does not fit is skipped, while a
 * bad lease line ends the reading with a reason.
 */
#include "daemon/lan_hosts.h"

#include "daemon/stored_rules.h"

#include <cjson/cJSON.h>

#include <cctype>
#include <memory>
#include <sstream>

namespace webcfgd {

namespace {

// The pointer belongs to the cJSON tree and is gone once that is deleted; null stands for both a
// missing member and one that is not a string.
const char *text(const cJSON *object, const char *name) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

std::string lower(std::string text) {
    // The cast is needed because tolower is undefined for the negative values a plain char can
    // have.
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool allDigits(const std::string &text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A host name as DHCP clients send them: letters, digits, '-', '_' and '.'.
bool plausibleName(const std::string &name) {
    if (name.empty() || name.size() > 63) return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
    return true;
}

}  // namespace

bool parseNeighbours(const char *json, std::vector<Neighbour> &out, std::string &why) {
    std::unique_ptr<cJSON, void (*)(cJSON *)> root(cJSON_Parse(json), cJSON_Delete);
    // Covers text that does not parse as well, since cJSON_IsArray is false for null.
    if (!cJSON_IsArray(root.get())) {
        why = "the neighbour table is not the JSON it should be";
        return false;
    }
    const cJSON *entry = nullptr;
    cJSON_ArrayForEach(entry, root.get()) {
        const char *ip = text(entry, "dst");
        const char *mac = text(entry, "lladdr");
        // Entries without a link-layer address or with an IPv6 one are passed over, not treated as
        // errors.
        if (!ip || !mac || !parseIpv4(ip)) continue;
        Neighbour neighbour{ip, normalMac(mac), ""};
        if (neighbour.mac.empty()) continue;
        const cJSON *states = cJSON_GetObjectItemCaseSensitive(entry, "state");
        // Only the first state is kept, in lower case: ["REACHABLE"] gives "reachable".
        const cJSON *first = cJSON_IsArray(states) ? cJSON_GetArrayItem(states, 0) : nullptr;
        neighbour.state = cJSON_IsString(first) ? lower(first->valuestring) : "unknown";
        out.push_back(std::move(neighbour));
    }
    return true;
}

bool parseLeases(const std::string &text, std::unordered_map<std::string, std::string> &names, std::string &why) {
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        std::istringstream words(line);
        std::string expiry, mac, ip, name, client;
        if (!(words >> expiry)) continue;  // blank line
        // In dnsmasq's lease file this line holds the server's own DHCPv6 identifier, not a lease.
        if (expiry == "duid") continue;
        // Words the line lacks stay empty, so a short line is caught by the checks below.
        words >> mac >> ip >> name >> client;
        std::string problem;
        if (!allDigits(expiry)) problem = "the expiry time is not a number";
        else if (normalMac(mac).empty()) problem = "no MAC address";
        else if (!parseIpv4(ip.c_str()) && ip.find(':') == std::string::npos) problem = "no IP address";
        else if (name.empty()) problem = "no name (\"*\" when there is none)";
        else if (name != "*" && !plausibleName(name)) problem = "the name is not a host name";
        if (!problem.empty()) {
            // Names from the lines before this one stay in the map, so a caller must not take it
            // as complete after false.
            why = "line " + std::to_string(number) + ": " + problem;
            return false;
        }
        // A later lease for the same MAC address replaces the name; "*" leaves an earlier one
        // standing.
        if (name != "*") names[normalMac(mac)] = name;
    }
    return true;
}

}  // namespace webcfgd
