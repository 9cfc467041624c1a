// The daemon's ledger of rule counts (daemon/operations/counter_ledger.h) as
// one service: fed by every read of the ruleset's counts and at least once a
// minute by a sampler of its own, kept beside the store in counters.json and
// counter-history.bin, written whole at most once a minute (the history
// every ten, to spare the flash) and at stop.
#pragma once

#include "daemon/operations/counter_ledger.h"
#include "daemon/operations/counts_reader.h"

#include <functional>
#include <string>

namespace webcfgd {

class HookRunner;

// Reads what the files beside the store hold and starts the sampler.
void startCountKeeping(const std::string &storePath, HookRunner &hooks);
// Stops the sampler and writes both files.
void stopCountKeeping();

// The raw counts now (one listing shared by all who ask within a second),
// with the ledger fed from them.
RawCountsRef observeCounts();

// Work on the ledger, alone; never wait for anything there.
void withLedger(const std::function<void(CountLedger &)> &work);

}  // namespace webcfgd
