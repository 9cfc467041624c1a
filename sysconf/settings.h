// sysconf reads the router's settings through the configuration model.
#pragma once

#include "config/router_settings.h"

namespace sysconfig {

using Settings = config::Settings;
using config::besideStore;
using config::loadSettings;

}  // namespace sysconfig
