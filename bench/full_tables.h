// A store as full as the front end can make it, filled through the module's
// own set hooks so every record holds exactly the bytes the module writes.
#pragma once

#include <string>

namespace benchhost {

// Entries per rule table: as many as a one-byte index reaches.
inline constexpr int kFullTable = 255;
// Items the MAC QoS list grows to at the most.
inline constexpr int kFullMacQos = 8;

// Fills the open store: 255 IP/port filter, MAC filter, port forwarding,
// parental (URL table) and IP QoS rules, 255 schedules (half on IP/port
// rules, half on MAC rules), 8 MAC QoS items, and every switch on. False
// with a message when a hook refused a request.
bool fillFullTables(std::string &error);

}  // namespace benchhost
