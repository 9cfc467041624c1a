// The agent's check that the router still reaches what a push names: one
// TCP connection, bounded in time.
#pragma once

#include <string>

namespace webcfgd {

// True when "HOST:PORT" accepts a TCP connection within timeoutMs.
bool tcpProbe(const std::string &hostPort, int timeoutMs);

}  // namespace webcfgd
