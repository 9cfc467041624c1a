// Bringing what was committed into force: the daemon's own run of
// "sysconf firewall", for changes whose hook does not reload (the module's
// setScheduleRules), reverts and imports; and whether a deferred reload of
// the module is still to come. Call these with the store request of the
// hook job thread (inside HookRunner's hook lock).
#pragma once

#include <string>

namespace webcfgd {

// Runs "sysconf firewall" (the sysconf first on PATH) and waits for it.
// True when it exited 0; message holds why not.
bool runApply(std::string &message);

// After a hook call: when the hook committed a new version, runs the apply
// if the module does not reload after this hook, and notes a deferred
// reload when it does so later.
void afterHook(const std::string &hook, unsigned versionBefore);

// A deferred reload of the module may still be on its way.
bool reloadPending();

}  // namespace webcfgd
