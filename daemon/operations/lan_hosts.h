// What the daemon knows of the LAN's hosts: the kernel's neighbour table
// (as `ip -j neigh` lists it) and the DHCP server's leases.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace webcfgd {

struct Neighbour {
    std::string ip;     // dotted IPv4
    std::string mac;    // lower case, with colons
    std::string state;  // lower case: "reachable", "stale", "delay", "probe", "permanent", ...
    long heardAgo = -1;  // seconds since the kernel last confirmed or updated it (ip -s); -1 unknown
};

// The IPv4 neighbours that have a MAC address; false with why set when
// the text is not ip's JSON.
bool parseNeighbours(const char *json, std::vector<Neighbour> &out, std::string &why);

// Names by MAC from a lease file: one lease a line, "expiry MAC IP name
// client-id", the name "*" when the client gave none; "duid" lines (the
// server's DHCPv6 identity) are skipped. leased, when given, gets each
// IPv4 lease as a device in the state "lease". False with why naming the
// line when one is malformed.
bool parseLeases(const std::string &text, std::unordered_map<std::string, std::string> &names,
                 std::string &why, std::vector<Neighbour> *leased = nullptr);

}  // namespace webcfgd
