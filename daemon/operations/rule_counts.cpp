/*
 * Keeps a ledger of what each rule has counted, fed from readings of the ruleset and saved in two
 * files beside the store. Readings come from a sampling thread and from each call that wants
 * totals, and both go through observeCounts, which feeds a reading to the ledger once at most. All
 * state sits in one Keeper for the process. startCountKeeping loads the files before the thread
 * starts; stopCountKeeping ends the thread before the last write.
 */
#include "daemon/operations/rule_counts.h"

#include "daemon/operations/count_keeper.h"
#include "daemon/operations/state_dir.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace webcfgd {

namespace {

constexpr std::chrono::seconds kSampleEvery{60};
// Every tenth sample of 60 s, so the history is written about every ten minutes.
constexpr unsigned kHistoryEverySamples = 10;
constexpr size_t kCountsFileLimit = 4u << 20;  // 2040 rules of some 200 bytes
constexpr size_t kHistoryFileLimit = 32u << 20;

// ledgerLock guards the ledger and fedSerial, threadLock the two flags. They are not held together
// here, so they need no order between them.
struct Keeper {
    std::mutex ledgerLock;
    CountLedger ledger;
    uint64_t fedSerial = 0;

    std::mutex threadLock;
    std::condition_variable wake;
    bool stopping = false;
    bool running = false;
    std::thread sampler;
    std::string countsPath, historyPath;
};

Keeper &keeper() {
    static Keeper k;
    return k;
}

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// The texts are made under the lock and written after it, so a slow write does not hold up those
// who want the ledger.
void writeFiles(Keeper &k, bool history) {
    std::string counts, points;
    {
        std::lock_guard<std::mutex> hold(k.ledgerLock);
        if (k.ledger.changed()) counts = k.ledger.countsFile(now());
        if (history) points = k.ledger.historyFile();
    }
    std::string why;
    if (!counts.empty() && !writePrivateFile(k.countsPath, counts, why))
        std::fprintf(stderr, "webcfgd: counts: %s\n", why.c_str());
    if (!points.empty() && !writePrivateFile(k.historyPath, points, why))
        std::fprintf(stderr, "webcfgd: counts' history: %s\n", why.c_str());
}

// Each file stands alone: one that does not load is reported and the other is still used.
void load(Keeper &k) {
    std::string text, why;
    std::lock_guard<std::mutex> hold(k.ledgerLock);
    if (readSmallFile(k.countsPath, text, kCountsFileLimit) && !k.ledger.loadCounts(text, why))
        std::fprintf(stderr, "webcfgd: %s: %s; counts start again\n", k.countsPath.c_str(), why.c_str());
    if (readSmallFile(k.historyPath, text, kHistoryFileLimit) && !k.ledger.loadHistory(text, why))
        std::fprintf(stderr, "webcfgd: %s: %s; history starts again\n", k.historyPath.c_str(), why.c_str());
}

}  // namespace

void startCountKeeping(const std::string &storePath, HookRunner &hooks) {
    Keeper &k = keeper();
    const std::string folder = parentFolder(storePath);
    k.countsPath = inFolder(folder, "counters.json");
    k.historyPath = inFolder(folder, "counter-history.bin");
    load(k);
    setCountsSource(&hooks);
    std::lock_guard<std::mutex> hold(k.threadLock);
    k.stopping = false;
    k.running = true;
    k.sampler = std::thread([&k] {
        unsigned round = 0;
        std::unique_lock<std::mutex> wait(k.threadLock);
        // False means the minute passed, true that stopping is set; the first sample is thus taken
        // a minute after the start.
        while (!k.wake.wait_for(wait, kSampleEvery, [&k] { return k.stopping; })) {
            // Released for the slow work, so that stopCountKeeping can set its flag meanwhile;
            // wait_for checks the flag before it sleeps again.
            wait.unlock();
            observeCounts();
            writeFiles(k, ++round % kHistoryEverySamples == 0);
            wait.lock();
        }
    });
}

void stopCountKeeping() {
    Keeper &k = keeper();
    {
        std::lock_guard<std::mutex> hold(k.threadLock);
        if (!k.running) return;
        k.stopping = true;
        k.running = false;
    }
    k.wake.notify_all();
    // Joined without threadLock, which the sampler needs to leave its wait.
    if (k.sampler.joinable()) k.sampler.join();
    setCountsSource(nullptr);
    // The sampler has ended, so this write cannot cross one of its own.
    writeFiles(k, true);
}

RawCountsRef observeCounts() {
    RawCountsRef raw = readRawCounts();
    if (!raw->ok) return raw;
    std::vector<RawRuleCount> counts;
    counts.reserve(raw->counts.size());
    for (const auto &[id, count] : raw->counts) {
        const auto table = raw->tables.find(id);
        counts.push_back({id, table == raw->tables.end() ? std::string() : table->second, count.packets, count.bytes});
    }
    Keeper &k = keeper();
    std::lock_guard<std::mutex> hold(k.ledgerLock);
    // A listing older than one fed already would look like counts falling.
    if (raw->serial > k.fedSerial) {
        // Checked and moved on under the ledger's lock: with 5 fed, another 5 or a late 4 is
        // skipped and 6 goes in.
        k.fedSerial = raw->serial;
        k.ledger.observe(counts, static_cast<int64_t>(raw->at));
    }
    return raw;
}

// work runs with the lock held, so it must not call back into withLedger, observeCounts or
// currentRuleTotals: the mutex is not recursive.
void withLedger(const std::function<void(CountLedger &)> &work) {
    Keeper &k = keeper();
    std::lock_guard<std::mutex> hold(k.ledgerLock);
    work(k.ledger);
}

bool currentRuleTotals(std::vector<RuleTotals> &out, std::string &why) {
    out.clear();
    const RawCountsRef raw = observeCounts();
    if (!raw->ok) {
        why = raw->why;
        return false;
    }
    withLedger([&](CountLedger &ledger) { out = ledger.totals(); });
    return true;
}

}  // namespace webcfgd
