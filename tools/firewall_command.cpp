/*
 * Records the firewall configuration held in the store as a text state file beside it. Settings
 * load first because they give the paths of the lock, log and state file. Each failure is logged,
 * printed to stderr and returned as status 2; success returns 0.
 */
#include "tools/firewall_command.h"

#include "tools/config_snapshot.h"
#include "tools/files.h"
#include "tools/settings.h"
#include "tools/state_file.h"

#include <cstdio>

namespace sysconfig {
namespace {

int fail(const Settings &settings, int status, const std::string &why) {
    appendLog(besideStore(settings, "sysconf.log"), "firewall failed: " + why);
    std::fprintf(stderr, "sysconf firewall: %s\n", why.c_str());
    return status;
}

}  // namespace

int runFirewall() {
    Settings settings;
    std::string why;
    if (!loadSettings(settings, why)) return fail(settings, 2, why);
    // Stays in scope until the function returns, so reading the store and writing the state file
    // both happen under it.
    RunLock lock(besideStore(settings, "sysconf.lock"));
    if (!lock.held()) return fail(settings, 2, "cannot lock " + besideStore(settings, "sysconf.lock"));

    FirewallConfig config;
    if (!readConfig(settings.storePath.c_str(), config, why)) return fail(settings, 2, why);
    if (!writeFileAtomically(besideStore(settings, "firewall.state"), stateText(config), why))
        return fail(settings, 2, why);
    appendLog(besideStore(settings, "sysconf.log"), "firewall: settings recorded");
    return 0;
}

}  // namespace sysconfig
