/*
 * Builds the device list from the stored rules, the output of `ip neigh` and the DHCP lease file.
 * Unusable settings or an unreadable store end the request with a 500, while a failed neighbour
 * listing or lease file only reduces what the reply holds and is reported in it. The devices are
 * put in order through an array of addresses and positions, and each is then matched against the
 * stored rules by address or MAC.
 */
#include "daemon/operations/devices.h"

#include "config/router_settings.h"
#include "daemon/api/utc_time.h"
#include "daemon/operations/bounded_command.h"
#include "daemon/operations/lan_hosts.h"
#include "daemon/operations/state_dir.h"
#include "daemon/operations/stored_rules.h"

#include <cjson/cJSON.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace webcfgd {

namespace {

constexpr std::chrono::milliseconds kIpTimeout{2000};
constexpr size_t kNeighbourLimit = 4u << 20;

struct ListedAt {
    uint32_t address;
    uint32_t position;  // in the list read; equal addresses keep their order
};

// Compares instead of subtracting, since the difference of two uint32_t values may not fit an int:
// 0x0A000001 - 0xC0A80001 wraps to 0x49580000, which is positive although the first is smaller.
// The position breaks ties because qsort promises no order for equal elements.
int byAddress(const void *a, const void *b) {
    const auto &x = *static_cast<const ListedAt *>(a), &y = *static_cast<const ListedAt *>(b);
    if (x.address != y.address) return x.address < y.address ? -1 : 1;
    return x.position < y.position ? -1 : x.position > y.position;
}
constexpr size_t kLeaseFileLimit = 1 << 20;

// The lease file's names; false with why set when it cannot be read or is
// malformed.
bool readLeaseNames(const std::string &path, std::unordered_map<std::string, std::string> &names, std::string &why,
                    std::vector<Neighbour> *leased) {
    std::string text;
    // Asks for one byte more than is allowed, so that a file of exactly 1,048,576 bytes passes
    // while a longer one shows itself by its size.
    if (!readFileUpTo(path, text, kLeaseFileLimit + 1)) {
        why = "cannot read the lease file " + path + ": " + std::strerror(errno);
        return false;
    }
    if (text.size() > kLeaseFileLimit) {
        why = "the lease file " + path + " is larger than 1 MiB";
        return false;
    }
    if (!parseLeases(text, names, why, leased)) {
        why = "the lease file " + path + " is malformed, " + why;
        return false;
    }
    return true;
}

// Returns a new array that the caller must attach to a tree or delete.
cJSON *rulesNaming(const Neighbour &device, const StoredRules &stored) {
    cJSON *list = cJSON_CreateArray();
    const uint32_t ip = parseIpv4(device.ip.c_str());
    for (const StoredRule &rule : stored.rules) {
        // An ipFirst of 0 means the rule names no address. The range includes both ends, and a
        // rule that matches by address and by MAC is still listed once. MACs are compared as text,
        // so both sides must spell them alike.
        const bool byIp = rule.ipFirst && ip >= rule.ipFirst && ip <= rule.ipLast;
        const bool byMac = !rule.mac.empty() && rule.mac == device.mac;
        if (!byIp && !byMac) continue;
        cJSON *entry = cJSON_CreateObject();
        cJSON_AddStringToObject(entry, "table", std::string(rule.table).c_str());
        cJSON_AddStringToObject(entry, "id", rule.identity.c_str());
        // A deep copy, because the rule keeps its own tree and the entry is freed with the reply.
        cJSON_AddItemToObject(entry, "rule", cJSON_Duplicate(rule.fields.get(), 1));
        cJSON_AddItemToArray(list, entry);
    }
    // A dmzHost of 0 means none is set; the first test keeps an address that parsed to 0 from
    // matching it.
    if (stored.dmzHost && stored.dmzHost == ip) {
        cJSON *entry = cJSON_CreateObject();
        cJSON_AddStringToObject(entry, "table", "dmz");
        cJSON_AddItemToArray(list, entry);
    }
    return list;
}

}  // namespace

ApiReply getDevices(ApiContext &context, const ApiRequest &) {
    config::Settings settings;
    std::string why;
    if (!config::loadSettings(settings, why)) return apiError(500, "router settings: " + why);
    StoredRules stored;
    bool readOk = false;
    CommandResult listed;
    // The 2 s limit on ip also bounds how long it can hold the hook runner here.
    context.hooks.exclusive([&] {
        readOk = readStoredRules(stored, why);
        // Here the daemon's reaper cannot take ip's exit status.
        listed = runBounded({"ip", "-j", "-s", "-4", "neigh", "show", "dev", settings.lanIf}, kIpTimeout, kNeighbourLimit);
    });
    if (!readOk) return apiError(500, "store: " + why);
    // Without the neighbour table the devices are those the DHCP server
    // leased to, and the reply says why.
    std::string failure = describeFailure("ip neigh", listed, kIpTimeout);
    std::vector<Neighbour> neighbours;
    if (failure.empty() && !parseNeighbours(listed.output.c_str(), neighbours, why)) failure = why;
    // Asked only after a failure: a missing interface is the plainer reason, so it replaces what
    // ip or the parser said.
    if (!failure.empty() && if_nametoindex(settings.lanIf.c_str()) == 0)
        failure = "LAN interface " + settings.lanIf + " not found";

    std::unordered_map<std::string, std::string> names;
    std::string leaseError;
    std::vector<Neighbour> leased;
    // With no lease file set there are no names and no error. After a failure both containers are
    // emptied, so that a half-read file gives neither names nor fallback devices.
    if (!settings.leases.empty() && !readLeaseNames(settings.leases, names, leaseError, &leased)) {
        names.clear();
        leased.clear();
    }
    // If the leases failed too, the list is empty and the reply carries both reasons.
    if (!failure.empty()) neighbours = std::move(leased);
    // Listed by address. The C library's qsort over (address, position)
    // pairs: std::sort of the entries themselves carries about 1.5 KB of
    // template code on the device.
    std::vector<ListedAt> order(neighbours.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = {parseIpv4(neighbours[i].ip.c_str()), static_cast<uint32_t>(i)};
    if (!order.empty()) std::qsort(order.data(), order.size(), sizeof(ListedAt), byAddress);  // data() may be null

    const std::time_t now = std::time(nullptr);
    cJSON *root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "interface", settings.lanIf.c_str());
    cJSON *devices = cJSON_AddArrayToObject(root, "devices");
    for (const ListedAt &at : order) {
        const Neighbour &neighbour = neighbours[at.position];
        cJSON *device = cJSON_CreateObject();
        cJSON_AddStringToObject(device, "mac", neighbour.mac.c_str());
        cJSON_AddStringToObject(device, "ip", neighbour.ip.c_str());
        // Looked up by MAC, not by address, so a device keeps its name when its address is not the
        // leased one.
        const auto name = names.find(neighbour.mac);
        if (name != names.end()) cJSON_AddStringToObject(device, "name", name->second.c_str());
        else cJSON_AddNullToObject(device, "name");
        cJSON_AddStringToObject(device, "state", neighbour.state.c_str());
        // A negative heardAgo means no time is known and gives null; 90 gives the moment 90 s
        // before now.
        if (neighbour.heardAgo >= 0) cJSON_AddStringToObject(device, "last_seen", utcText(now - neighbour.heardAgo).c_str());
        else cJSON_AddNullToObject(device, "last_seen");
        cJSON_AddItemToObject(device, "rules", rulesNaming(neighbour, stored));
        cJSON_AddItemToArray(devices, device);
    }
    // A lease file that cannot be read still leaves the devices listed,
    // without names, and says why.
    if (!leaseError.empty()) cJSON_AddStringToObject(root, "leases_error", leaseError.c_str());
    cJSON *problems = cJSON_AddArrayToObject(root, "problems");
    if (!failure.empty()) cJSON_AddItemToArray(problems, cJSON_CreateString(failure.c_str()));
    char *text = cJSON_PrintUnformatted(root);
    // Printing returns null when it runs out of memory, and the body is then an empty object.
    ApiReply reply{200, text ? text : "{}"};
    std::free(text);
    cJSON_Delete(root);
    return reply;
}

}  // namespace webcfgd
