// Bringing what was committed into force: the daemon's own run of
// "sysconf firewall", for changes whose hook does not reload (the module's
// setScheduleRules), reverts and imports; and whether a deferred reload of
// the module is still to come. Call these with the store request of the
// hook job thread (inside HookRunner's hook lock).
#pragma once

#include "daemon/api/callable_ref.h"
#include "daemon/operations/job_queue.h"

#include <cstdint>
#include <string>

namespace webcfgd {


// Runs "sysconf firewall" (the sysconf first on PATH) and waits for it.
// True when it exited 0; message holds why not.
bool runApply(std::string &message);

// After a hook call: when the hook committed a new version, asks for the
// apply (applyCommitted) if the module does not reload after this hook, and
// notes a deferred reload when it does so later.
void afterHook(const std::string &hook, unsigned versionBefore);

// A deferred reload of the module, or an apply asked for, may still be on
// its way.
bool reloadPending();

// The daemon's own applies, after commits, run one at a time on a thread of
// their own, not on the thread that commits: writes that commit while one
// runs share one run after it, of the state then committed. A write asks
// with applyCommitted() once it has committed; the ticket it gets is done
// once an apply that started after the ask has ended, i.e. one that read
// that commit or a later one. Without the thread (before startApplier, after
// stopApplier) the apply runs at once and the ticket is 0: nothing to wait for.
// shield runs the work it is given so that nothing reaps its children
// (HookRunner::ownChildren).
using ChildShield = void (*)(void *context, CallableRef<void()> work);
void startApplier(ChildShield shield, void *context);
// Runs the apply still asked for, then ends the thread.
void stopApplier();
uint64_t applyCommitted();
// The ticket of the last applyCommitted() on this thread, taken (0: none).
uint64_t takeApplyTicket();
// Runs done once ticket is done (at once when it is, or is 0); else on the
// applier's thread.
void whenApplied(uint64_t ticket, Job done);

}  // namespace webcfgd
