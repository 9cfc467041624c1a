/*
 * Reads two text listings, the neighbour table's JSON and the lease file, and appends what they
 * hold to the caller's containers. The two treat bad input differently: parseNeighbours passes
 * over an entry it cannot use, while parseLeases stops at the first malformed line and leaves what
 * earlier lines added. Both put MAC addresses through normalMac, so a name found by one matches a
 * device found by the other. Nothing is cleared first, so a caller that wants a fresh list passes
 * empty containers.
 */
#include "daemon/operations/lan_hosts.h"

#include "daemon/operations/stored_rules.h"

#include <cjson/cJSON.h>

#include <cctype>
#include <algorithm>
#include <memory>

namespace webcfgd {

namespace {

const char *text(const cJSON *object, const char *name) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

std::string lower(std::string text) {
    // tolower is undefined for negative values, which a plain char above 127 may be, hence the
    // cast.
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
    if (!cJSON_IsArray(root.get())) {
        why = "the neighbour table is not the JSON it should be";
        return false;
    }
    const cJSON *entry = nullptr;
    cJSON_ArrayForEach(entry, root.get()) {
        const char *ip = text(entry, "dst");
        const char *mac = text(entry, "lladdr");
        // A zero from parseIpv4 means no IPv4 address, which drops the IPv6 entries here.
        if (!ip || !mac || !parseIpv4(ip)) continue;
        Neighbour neighbour{ip, normalMac(mac), "", -1};
        if (neighbour.mac.empty()) continue;
        const cJSON *states = cJSON_GetObjectItemCaseSensitive(entry, "state");
        const cJSON *first = cJSON_IsArray(states) ? cJSON_GetArrayItem(states, 0) : nullptr;
        neighbour.state = cJSON_IsString(first) ? lower(first->valuestring) : "unknown";
        // The later of the two: a reply confirms it, a packet from it updates it.
        for (const char *age : {"confirmed", "updated"}) {
            const cJSON *seconds = cJSON_GetObjectItemCaseSensitive(entry, age);
            if (!cJSON_IsNumber(seconds) || seconds->valuedouble < 0) continue;
            const long ago = static_cast<long>(seconds->valuedouble);
            // The smaller age wins: confirmed 30 and updated 12 give 12. A negative heardAgo means
            // none was read yet, so the first age is taken as it is.
            if (neighbour.heardAgo < 0 || ago < neighbour.heardAgo) neighbour.heardAgo = ago;
        }
        out.push_back(std::move(neighbour));
    }
    return true;
}

namespace {

// The next word of a line from at on, split at white space as a stream's >>
// splits it; "" after the last.
std::string nextWord(const std::string &line, size_t &at) {
    constexpr const char *kSpace = " \t\n\v\f\r";
    const size_t start = line.find_first_not_of(kSpace, at);
    if (start == std::string::npos) {
        at = line.size();
        return "";
    }
    // at stops on the white space after the word, which the next call skips; the last word ends at
    // the line's size.
    at = std::min(line.find_first_of(kSpace, start), line.size());
    return line.substr(start, at - start);
}

}  // namespace

bool parseLeases(const std::string &text, std::unordered_map<std::string, std::string> &names, std::string &why,
                 std::vector<Neighbour> *leased) {
    int number = 0;
    for (size_t start = 0; start < text.size();) {
        // A last line without a newline ends at the text's size. For "a\nb" the ends are 1 and 3,
        // and start goes 0, 2, 4, which ends the loop.
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        size_t at = 0;
        const std::string expiry = nextWord(line, at);
        if (expiry.empty()) continue;  // blank line
        // Must come before the checks below, which would refuse the line for its expiry.
        if (expiry == "duid") continue;
        // The three calls run from left to right, each moving at on to the next word.
        const std::string mac = nextWord(line, at), ip = nextWord(line, at), name = nextWord(line, at);
        std::string problem;
        // The first check that fails names the problem. An IPv6 address needs only a colon to
        // pass.
        if (!allDigits(expiry)) problem = "the expiry time is not a number";
        else if (normalMac(mac).empty()) problem = "no MAC address";
        else if (!parseIpv4(ip.c_str()) && ip.find(':') == std::string::npos) problem = "no IP address";
        else if (name.empty()) problem = "no name (\"*\" when there is none)";
        else if (name != "*" && !plausibleName(name)) problem = "the name is not a host name";
        if (!problem.empty()) {
            why = "line " + std::to_string(number) + ": " + problem;
            return false;
        }
        // When a MAC has several leases, the last named one wins.
        if (name != "*") names[normalMac(mac)] = name;
        if (leased && parseIpv4(ip.c_str())) leased->push_back({ip, normalMac(mac), "lease", -1});
    }
    return true;
}

}  // namespace webcfgd
