// The readable record of what sysconf read: one "name=value" line per
// setting and per table entry, so that what the firewall was built from can
// be looked at without the store.
#pragma once

#include "sysconf/config_snapshot.h"

#include <string>

namespace sysconfig {

std::string stateText(const FirewallConfig &config);

}  // namespace sysconfig
