// A store as full as the front end can make it, filled through the module's
// own set hooks so every record holds exactly the bytes the module writes.
#pragma once

#include "bench/host.h"

#include <string>

namespace benchhost {

// Entries per rule table: as many as a one-byte index reaches.
inline constexpr int kFullTable = 255;
// Items the MAC QoS list grows to at the most.
inline constexpr int kFullMacQos = 8;

// Fills the open store, every table at its most: 255 IP/port filter, MAC
// filter, port forwarding and IP QoS rules, the URL table's 255 (128
// parental rules, then 127 URL filter rules), 255 schedules (half on IP/port
// rules, half on MAC rules), 8 MAC QoS items, DMZ, remote management, VPN
// pass-through, IP QoS speeds, and every switch on. sysconf renders it as
// about 336 KB of ruleset. False with a message when a hook refused a
// request.
bool fillFullTables(std::string &error);

// The request the fill sends a table-filling hook for its entry i (from 1),
// or no fields for another hook.
Fields fullTableRequest(const char *hook, int i);

}  // namespace benchhost
