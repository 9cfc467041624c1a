/*
 * Turns the router settings into a yes or no on enforcement and, for a no, one of three hints: for
 * unusable settings, for an installed service, or for a daemon started by script. No result is
 * kept between calls.
 */
#include "daemon/operations/enforcement.h"

#include "config/router_settings.h"

#include <cstdio>

namespace webcfgd {
namespace {

const char *gInstalledSettings = nullptr;

}  // namespace

// Keeps the pointer, not the text, so the string must outlive later calls of enforcement().
void setInstalledSettingsFile(const char *path) { gInstalledSettings = path; }

Enforcement enforcement() {
    config::Settings settings;
    std::string why;
    Enforcement out;
    char hint[1024];
    if (!config::loadSettings(settings, why))
        std::snprintf(hint, sizeof hint, "The router settings are unusable, so nothing is applied: %s.", why.c_str());
    else if (gInstalledSettings)
        std::snprintf(hint, sizeof hint,
                      "Set WEBCFG_FIREWALL_APPLY=1 in %s once the interfaces named there are this machine's, then "
                      "run: systemctl restart webcfg-firewall webcfgd",
                      gInstalledSettings);
    else
        std::snprintf(hint, sizeof hint,
                      "Start scripts/run.sh as root with WEBCFG_FIREWALL_APPLY=1 and WEBCFG_LAN_IF, WEBCFG_WAN_IF "
                      "naming this machine's interfaces (or set apply = 1 in %s/sysconf.conf)",
                      settings.dir.c_str());
    // An empty why stands for settings that loaded; the hint prepared above is dropped while
    // enforcing.
    out.enforcing = why.empty() && settings.apply;
    if (!out.enforcing) out.hint = hint;
    return out;
}

}  // namespace webcfgd
