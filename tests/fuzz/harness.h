// What the hook fuzz targets share: the module loaded once, a store in a
// temporary folder (tmpfs where there is one) seeded with a few rules of
// every table, and a call that checks each answer.
//
// Each input runs against the seeded store as it was: the module's commits
// are held back (apmib_update_web is answered here without committing), and
// the input's writes are rolled back when it ends. So an input that fails
// fails again on replay, and no input pays for a fresh store.
//
// The firewall reloads cost nothing and spawn nothing: system() and fork()
// called from inside firewall.so are answered here (the command must be
// exactly "sysconf firewall", or the input fails; fork "fails", which the
// deferred reload takes as no reload). Calls from anywhere else go through.
#pragma once

#include "bench/host.h"

#include <string>

namespace fuzzhost {

// Loads the module and seeds the store, once per process.
void init();

// Runs one hook call as part of the current input and aborts on a broken
// answer: more than one answer; a get reply that does not parse as JSON
// (a list text cut at its 4096 bytes excepted) or a list text past them.
void call(const char *hook, const benchhost::Fields &fields);

// Ends the input: its writes are rolled back, ended children reaped.
void endInput();

// Known request fields of a hook, to turn "#k" field names into real ones.
int knownFieldCount(const char *hook);
const char *knownField(const char *hook, int k);

}  // namespace fuzzhost
