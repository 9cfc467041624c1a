// Whether this router enforces its rules: sysconf loads what it renders only
// while "apply" is on in the router settings (config/router_settings.h),
// which the daemon reads as the sysconf it runs does. Off, nothing is in
// force, whatever was rendered.
#pragma once

#include <string>

namespace webcfgd {

struct Enforcement {
    bool enforcing = false;
    std::string hint;  // what turns it on, in the administrator's words; "" while enforcing
};

Enforcement enforcement();

// The settings file an installed daemon's service reads (the package's),
// which the hint then names; not set, the hint is for scripts/run.sh.
void setInstalledSettingsFile(const char *path);

}  // namespace webcfgd
