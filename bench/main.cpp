// Benchmarks of the module's hooks, in process, against a real store file:
// every registered get hook on full tables beside the time its reply takes
// to write alone, and a set hook end to end beside a bare SQLite transaction
// with the same durability. After the runs a table gives the ratios.
//
//   firewall_bench [benchmark flags]        run and print the ratios
//   firewall_bench --fill-store=PATH        only fill PATH with full tables
//
// WEBCFG_BENCH_DIR picks where the store's temporary folder goes (default:
// TMPDIR, else /tmp); it should be a disk, not tmpfs, for the commit figures.
#include "bench/full_tables.h"
#include "bench/host.h"
#include "bench/references.h"
#include "store/apmib_store.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sqlite3.h>
#include <sys/statfs.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using benchhost::Fields;

// Get hooks that read their request: the fields the page sends.
const std::map<std::string, Fields> kGetFields = {
    {"getDMZCfg", {{"stationIp", "192.168.1.100"}}},
};

Fields getFieldsOf(const std::string &hook) {
    const auto it = kGetFields.find(hook);
    return it == kGetFields.end() ? Fields{} : it->second;
}

// ---- Get hooks ----------------------------------------------------------------

void getHook(benchmark::State &state, const std::string &hook) {
    benchhost::PreparedCall call(hook.c_str(), getFieldsOf(hook));
    call.run();
    if (call.answers() != 1 || call.kind() != RUVO_REPLY_GET) {
        state.SkipWithError("the hook gave no get reply");
        return;
    }
    for (auto _ : state) {
        call.run();
        benchmark::DoNotOptimize(call.text());
    }
    state.counters["reply_bytes"] = static_cast<double>(std::strlen(call.text()));
}

void getReference(benchmark::State &state, const std::string &hook) {
    const benchhost::Reply reply = benchhost::call(hook.c_str(), getFieldsOf(hook));
    const auto reference = benchref::referenceFor(hook, reply.text);
    if (!reference) {
        state.SkipWithError("no reference writer for this reply");
        return;
    }
    // The reference must write the hook's reply to the byte, or the ratio
    // compares different work.
    const std::string produced = reference->produce();
    if (produced != reply.text) {
        size_t at = 0;
        while (at < produced.size() && at < reply.text.size() && produced[at] == reply.text[at]) ++at;
        static std::string why;
        why = "reference text differs from the hook's reply at byte " + std::to_string(at);
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(reference->produce());
    state.counters["reply_bytes"] = static_cast<double>(produced.size());
}

// What every request pays the store before a hook runs: the request
// boundaries, which look whether another process has committed.
void storeRequest(benchmark::State &state) {
    for (auto _ : state) {
        apmib_request_begin();
        apmib_request_end();
    }
}

// ---- Set hook and the bare transaction ---------------------------------------------

// An add item for a rule that already has its schedule: each request drops
// that schedule and adds it again, so the table stays at 255.
const Fields kScheduleAdd = {{"actionType", "add"},
                             {"scheduleRulesList", "1,r,4,08:00-18:30,,192.168.1.4,TCP,1040-1049"}};

void setHook(benchmark::State &state, const char *hook, const Fields &fields) {
    benchhost::PreparedCall call(hook, fields);
    call.run();
    if (call.answers() != 1 || call.kind() != RUVO_REPLY_SET) {
        state.SkipWithError("the hook gave no acknowledgement");
        return;
    }
    for (auto _ : state) call.run();
}

std::string gStoreDir;

// The same durability as the store: WAL, synchronous=FULL, one write
// transaction with one INSERT of a schedule-sized record, committed.
void sqliteCommit(benchmark::State &state) {
    sqlite3 *db = nullptr;
    const std::string path = gStoreDir + "/bare.db";
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                     "CREATE TABLE IF NOT EXISTS entry(tbl INTEGER NOT NULL, seq INTEGER NOT NULL,"
                     " data BLOB NOT NULL, PRIMARY KEY(tbl, seq)) WITHOUT ROWID;",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        state.SkipWithError("cannot open the bare database");
        sqlite3_close(db);
        return;
    }
    sqlite3_stmt *insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO entry(tbl, seq, data) VALUES(946, ?1, ?2)", -1, &insert, nullptr);
    const unsigned char record[96] = {192, 168, 1, 4, 1};
    int64_t seq = 0;
    for (auto _ : state) {
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_bind_int64(insert, 1, 1 + seq++ % 255);
        sqlite3_bind_blob(insert, 2, record, sizeof record, SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_reset(insert);
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            state.SkipWithError("commit failed");
            break;
        }
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
}

// While set, the module's "sysconf firewall" is answered in process
// (system() below), so a reloading hook can be timed without its reload.
bool gReloadInProcess = false;

void setHookWithoutReload(benchmark::State &state, const char *hook, const Fields &fields) {
    gReloadInProcess = true;
    setHook(state, hook, fields);
    gReloadInProcess = false;
}

// What a before-reply reload costs with the stand-in that does nothing.
void noopReload(benchmark::State &state) {
    for (auto _ : state) {
        const int status = std::system("sysconf firewall");
        benchmark::DoNotOptimize(status);
    }
}

// ---- Ratios --------------------------------------------------------------------

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred || run.iterations == 0) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median) continue;
            const double each = run.real_accumulated_time / static_cast<double>(run.iterations);
            // A median of repetitions comes after the single runs and wins.
            seconds_[run.run_name.function_name] = each;
        }
    }

    double seconds(const std::string &name) const {
        const auto it = seconds_.find(name);
        return it == seconds_.end() ? 0 : it->second;
    }

private:
    std::map<std::string, double> seconds_;
};

void printRow(const char *what, double hook, double reference, double goal) {
    if (hook <= 0 || reference <= 0) {
        std::printf("%-34s %11s %11s %7s   (not measured)\n", what, hook > 0 ? "" : "-", reference > 0 ? "" : "-", "");
        return;
    }
    const double ratio = hook / reference;
    if (goal <= 0) {
        std::printf("%-34s %11.2f %11.2f %7.2f\n", what, hook * 1e6, reference * 1e6, ratio);
        return;
    }
    std::printf("%-34s %11.2f %11.2f %7.2f   %s (goal <= %.1f)\n", what, hook * 1e6, reference * 1e6, ratio,
                ratio <= goal ? "meets" : "MISSES", goal);
}

constexpr double kNoGoal = 0;

const char *filesystemOf(const std::string &path) {
    struct statfs fs {};
    if (statfs(path.c_str(), &fs) != 0) return "unknown file system";
    return fs.f_type == 0x01021994 ? "tmpfs: commits do not reach a disk" : "disk file system";
}

void printRatios(const RatioReporter &r, const std::vector<std::string> &gets) {
    std::printf("\nRatios, wall-clock time per call (us), store in %s (%s)\n", gStoreDir.c_str(),
                filesystemOf(gStoreDir));
    std::printf("%-34s %11s %11s %7s\n", "get hook on full tables", "hook", "writer", "ratio");
    for (const std::string &hook : gets)
        printRow(hook.c_str(), r.seconds("get/" + hook), r.seconds("get/" + hook + "/writer"), 3.0);
    std::printf("\n%-34s %11s %11s %7s\n", "set hook, durable commit", "hook", "sqlite", "ratio");
    const double bare = r.seconds("set/sqlite_transaction");
    printRow("setScheduleRules (no reload)", r.seconds("set/setScheduleRules"), bare, 1.5);
    const double withReload = r.seconds("set/setFirewallType");
    const double reload = r.seconds("reload/noop_sysconf");
    printRow("setFirewallType, no-op reload", withReload, bare, kNoGoal);
    printRow("setFirewallType, reload answered", r.seconds("set/setFirewallType/reload_in_process"), bare, 1.5);
    std::printf("setScheduleRules: fields, one schedule deleted and added again, commit; it never reloads.\n"
                "setFirewallType reloads before its reply through %s/sysconf, a stand-in\n"
                "that does nothing: %.2f us per \"sysconf firewall\" (a shell started by system()). In\n"
                "\"reload answered\" the module's system(\"sysconf firewall\") returns at once, in process.\n"
                "The bare transaction: WAL, synchronous=FULL, BEGIN IMMEDIATE, one INSERT, COMMIT.\n"
                "store/request_begin_end, every request's own store cost: %.3f us.\n",
                NOOP_SYSCONF_DIR, reload * 1e6, r.seconds("store/request_begin_end") * 1e6);
}

bool splitOwnOption(int &argc, char **argv, const char *prefix, std::string &value) {
    const size_t n = std::strlen(prefix);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix, n) != 0) continue;
        value = argv[i] + n;
        for (int k = i; k + 1 < argc; ++k) argv[k] = argv[k + 1];
        --argc;
        return true;
    }
    return false;
}

int fail(const std::string &message) {
    std::fprintf(stderr, "firewall_bench: %s\n", message.c_str());
    return 1;
}

}  // namespace

// Exported (the benchmark binary is linked with its symbols dynamic), so
// firewall.so's system() lands here.
extern "C" int system(const char *command) {
    static const auto real = reinterpret_cast<int (*)(const char *)>(dlsym(RTLD_NEXT, "system"));
    if (gReloadInProcess && command && std::strcmp(command, "sysconf firewall") == 0) return 0;
    return real(command);
}

int main(int argc, char **argv) {
    std::string fillPath;
    const bool fillOnly = splitOwnOption(argc, argv, "--fill-store=", fillPath);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    std::string error;
    if (!benchhost::loadModule(FIREWALL_MODULE_PATH, error)) return fail(error);
    benchhost::prependPath(NOOP_SYSCONF_DIR);

    if (fillOnly) {
        if (apmib_open(fillPath.c_str(), 0) != 1) return fail(apmib_last_error());
        const bool filled = benchhost::fillFullTables(error);
        apmib_close();
        while (waitpid(-1, nullptr, 0) > 0) {
        }
        return filled ? 0 : fail(error);
    }

    const char *base = std::getenv("WEBCFG_BENCH_DIR");
    benchhost::StoreDir dir(base ? base : "");
    if (!dir.openStore()) return fail("cannot open a store in " + dir.path());
    gStoreDir = dir.path();
    std::fprintf(stderr, "filling full tables in %s ...\n", gStoreDir.c_str());
    if (!benchhost::fillFullTables(error)) return fail(error);
    // The deferred reloads of the fill (MAC QoS) end within seconds.
    while (waitpid(-1, nullptr, 0) > 0) {
    }

    std::vector<std::string> gets;
    for (int i = 0; i < ruvo_hook_count(); ++i) {
        const std::string hook = ruvo_hook_name(i);
        if (hook.rfind("get", 0) != 0) continue;
        gets.push_back(hook);
        benchmark::RegisterBenchmark(("get/" + hook).c_str(), getHook, hook)->UseRealTime();
        benchmark::RegisterBenchmark(("get/" + hook + "/writer").c_str(), getReference, hook)->UseRealTime();
    }
    benchmark::RegisterBenchmark("store/request_begin_end", storeRequest)->UseRealTime();
    benchmark::RegisterBenchmark("set/setScheduleRules", setHook, "setScheduleRules", kScheduleAdd)->UseRealTime();
    benchmark::RegisterBenchmark("set/sqlite_transaction", sqliteCommit)->UseRealTime();
    benchmark::RegisterBenchmark("set/setFirewallType", setHook, "setFirewallType",
                                 Fields{{"firewallType", "2"}})
        ->UseRealTime();
    benchmark::RegisterBenchmark("set/setFirewallType/reload_in_process", setHookWithoutReload, "setFirewallType",
                                 Fields{{"firewallType", "2"}})
        ->UseRealTime();
    benchmark::RegisterBenchmark("reload/noop_sysconf", noopReload)->UseRealTime();

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatios(reporter, gets);
    benchmark::Shutdown();
    return 0;
}
