// Benchmarks of the module's hooks, in process, against a real store file:
// every registered get hook on full tables beside the time its reply takes
// to write alone, and a set hook end to end beside a bare SQLite transaction
// with the same durability, on a disk and on tmpfs, each iteration timing
// the two back to back. After the runs a table gives the ratios.
//
//   firewall_bench [benchmark flags]        run and print the ratios
//   firewall_bench --goals=FILE ...         also append the goal rows to FILE
//   firewall_bench --fill-store=PATH        only fill PATH with full tables
//
// WEBCFG_BENCH_DIR picks where the store's temporary folder goes (default:
// TMPDIR, else /tmp); it should be a disk, not tmpfs, for the commit figures.
// WEBCFG_BENCH_TMPFS is the tmpfs folder for the second set of commit
// figures (default /dev/shm).
#include "bench/full_tables.h"
#include "bench/host.h"
#include "bench/references.h"
#include "daemon/heap_tuning.h"
#include "platform/apmib.h"
#include "platform/store_ids.h"
#include "rules/ip_port_filter.h"
#include "store/apmib_store.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sqlite3.h>
#include <sys/statfs.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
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

// ---- Paired timing ---------------------------------------------------------------

// Each iteration times the measured call and then its reference, back to
// back, so both see the same machine load: the ratio is the one figure that
// matters and should not drift with other work on the machine. The reported
// time is the measured call's (manual time).
class Pair {
public:
    template <class Measured, class Reference>
    void run(benchmark::State &state, Measured measured, Reference reference) {
        using Clock = std::chrono::steady_clock;
        for (auto _ : state) {
            const auto t0 = Clock::now();
            measured();
            const auto t1 = Clock::now();
            reference();
            const auto t2 = Clock::now();
            const double a = std::chrono::duration<double>(t1 - t0).count();
            state.SetIterationTime(a);
            measured_ += a;
            reference_ += std::chrono::duration<double>(t2 - t1).count();
        }
        const double n = static_cast<double>(state.iterations());
        if (n == 0 || reference_ <= 0) return;
        state.counters["hook_us"] = measured_ / n * 1e6;
        state.counters["ref_us"] = reference_ / n * 1e6;
        state.counters["ratio"] = measured_ / reference_;
    }

private:
    double measured_ = 0, reference_ = 0;
};

// ---- Get hooks ----------------------------------------------------------------

// A get hook on the full store, paired with a writer that builds the same
// reply from memory.
void getHook(benchmark::State &state, const std::string &hook) {
    benchhost::PreparedCall call(hook.c_str(), getFieldsOf(hook));
    call.run();
    if (call.answers() != 1 || call.kind() != RUVO_REPLY_GET) {
        state.SkipWithError("the hook gave no get reply");
        return;
    }
    const std::string reply = call.text();
    const auto reference = benchref::referenceFor(hook, reply);
    if (!reference) {
        state.SkipWithError("no reference writer for this reply");
        return;
    }
    // The reference must write the hook's reply to the byte, or the ratio
    // compares different work.
    const std::string produced = reference->produce();
    if (produced != reply) {
        size_t at = 0;
        while (at < produced.size() && at < reply.size() && produced[at] == reply[at]) ++at;
        static std::string why;
        why = "reference text differs from the hook's reply at byte " + std::to_string(at);
        state.SkipWithError(why.c_str());
        return;
    }
    Pair().run(
        state, [&] { call.run(); }, [&] { benchmark::DoNotOptimize(reference->produce()); });
    state.counters["reply_bytes"] = static_cast<double>(reply.size());
}

// What every request pays the store before a hook runs: the request
// boundaries, which look whether another process has committed.
void storeRequest(benchmark::State &state) {
    for (auto _ : state) {
        apmib_request_begin();
        apmib_request_end();
    }
}

// One table entry read from the store's image, as list hooks do per entry.
void storeEntryRead(benchmark::State &state) {
    unsigned char record[111];
    for (auto _ : state) {
        std::memset(record, 0, sizeof record);
        record[0] = 128;
        benchmark::DoNotOptimize(apmib_get(store::kIpPortFilter.entry(), record));
    }
}

// Every entry of the full schedule table read in one request, as a
// schedule edit reads them all to find the ones with its key.
void storeTableRead(benchmark::State &state) {
    unsigned char record[96];
    for (auto _ : state) {
        apmib_request_begin();
        for (int i = 1; i <= store::kMaxIndex; ++i) {
            record[0] = static_cast<unsigned char>(i);
            benchmark::DoNotOptimize(apmib_get(store::kSchedule.entry(), record));
        }
        apmib_request_end();
    }
}

// ---- Set hooks and the bare transaction ---------------------------------------------

std::string gStoreDir;    // on a disk
std::string gTmpfsDir;    // the same full store, on tmpfs; empty when none

bool openStoreIn(const std::string &dir) { return apmib_open((dir + "/config.db").c_str(), 0) == 1; }

// A database with the store's entry table and its durability: WAL,
// synchronous=FULL.
bool openEntryTable(const std::string &path, sqlite3 *&db) {
    return sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
           sqlite3_exec(db,
                        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                        "CREATE TABLE IF NOT EXISTS entry(tbl INTEGER NOT NULL, seq INTEGER NOT NULL,"
                        " data BLOB NOT NULL, PRIMARY KEY(tbl, seq)) WITHOUT ROWID;",
                        nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The same durability as the store: WAL, synchronous=FULL, one write
// transaction with one INSERT of a schedule-sized record, committed.
//
// With a second table, the same transaction also appends a row the size of a
// schedule edit's version (number, time, origin, size and a reverse delta of
// one record) to a table of its own: two b-trees, two pages written, the
// least a change committed with its version can cost. That figure is shown
// beside the goal, not instead of it.
class BareTransaction {
public:
    bool open(const std::string &path, bool secondTable = false) {
        if (!openEntryTable(path, db_)) return false;
        if (secondTable &&
            (sqlite3_exec(db_,
                          "CREATE TABLE IF NOT EXISTS history(num INTEGER PRIMARY KEY, time INTEGER NOT NULL,"
                          " origin TEXT NOT NULL, size INTEGER NOT NULL, delta BLOB NOT NULL);",
                          nullptr, nullptr, nullptr) != SQLITE_OK ||
             sqlite3_prepare_v2(db_, "INSERT INTO history(time, origin, size, delta) VALUES(1767225600, 'bench', 109, ?1)",
                                -1, &history_, nullptr) != SQLITE_OK))
            return false;
        return sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO entry(tbl, seq, data) VALUES(946, ?1, ?2)", -1,
                                  &insert_, nullptr) == SQLITE_OK;
    }
    ~BareTransaction() {
        sqlite3_finalize(insert_);
        sqlite3_finalize(history_);
        sqlite3_close(db_);
    }

    // The table never grows past the 255 entries of a full store.
    bool commitOne() {
        sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_bind_int64(insert_, 1, 1 + seq_++ % 255);
        sqlite3_bind_blob(insert_, 2, record_, sizeof record_, SQLITE_STATIC);
        sqlite3_step(insert_);
        sqlite3_reset(insert_);
        if (history_) {
            sqlite3_bind_blob(history_, 1, record_, 109, SQLITE_STATIC);
            sqlite3_step(history_);
            sqlite3_reset(history_);
        }
        return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    }

private:
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *insert_ = nullptr;
    sqlite3_stmt *history_ = nullptr;
    unsigned char record_[96] = {192, 168, 1, 4, 1};
    int64_t seq_ = 0;
};

// Two requests a set hook's run alternates, so that every request changes
// what is stored and commits it with its version: a request storing the
// same bytes again would leave SQLite nothing to write.
struct Alternating {
    Fields first;
    Fields second;
};

// Add items for a rule that already has its schedule, with two end times:
// each request drops that schedule and adds it back changed, so the table
// stays at 255.
const Alternating kScheduleAdd = {
    {{"actionType", "add"}, {"scheduleRulesList", "1,r,4,08:00-18:30,,192.168.1.4,TCP,1040-1049"}},
    {{"actionType", "add"}, {"scheduleRulesList", "1,r,4,08:00-18:45,,192.168.1.4,TCP,1040-1049"}},
};
const Alternating kFirewallType = {{{"firewallType", "2"}}, {{"firewallType", "1"}}};

// While set, the module's "sysconf firewall" is answered in process
// (system() below), so a reloading hook can be timed without its reload.
bool gReloadInProcess = false;

// A set hook end to end, paired with the bare transaction in the same
// folder (a disk's or tmpfs's). The get hooks find the disk's store open
// again after it.
void setHook(benchmark::State &state, const char *hook, const Alternating &requests, bool reloadInProcess,
             const std::string *dir, bool twoTables) {
    struct Reopen {
        ~Reopen() { openStoreIn(gStoreDir); }
    } reopen;
    BareTransaction bare;
    if (dir->empty() || !openStoreIn(*dir) || !bare.open(*dir + (twoTables ? "/bare2.db" : "/bare.db"), twoTables)) {
        state.SkipWithError("cannot open the store or the bare database");
        return;
    }
    benchhost::PreparedCall first(hook, requests.first), second(hook, requests.second);
    gReloadInProcess = reloadInProcess;
    for (benchhost::PreparedCall *call : {&first, &second}) {
        call->run();
        if (call->answers() != 1 || call->kind() != RUVO_REPLY_SET) {
            gReloadInProcess = false;
            state.SkipWithError("the hook gave no acknowledgement");
            return;
        }
    }
    const unsigned before = apmib_version();
    bool odd = false;
    Pair().run(
        state,
        [&] {
            odd = !odd;
            (odd ? first : second).run();
        },
        [&] { bare.commitOne(); });
    gReloadInProcess = false;
    if (apmib_version() - before != state.iterations()) state.SkipWithError("not every request made a version");
}

// A change committed with its version: one rule of the full IP/port filter
// table switched (its state character rewritten in place), committed, so
// the store writes the entry, the version and its reverse delta, and
// prunes the history at its 200 versions. The reference is the same entry
// written alone: one UPDATE of a 111-byte record in a table of 255,
// committed with the same durability, nothing else.
class BareEntryUpdate {
public:
    bool open(const std::string &path) {
        if (!openEntryTable(path, db_)) return false;
        sqlite3_stmt *fill = nullptr;
        sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO entry(tbl, seq, data) VALUES(117, ?1, ?2)", -1, &fill, nullptr);
        for (int seq = 1; seq <= store::kMaxIndex; ++seq) {
            sqlite3_bind_int(fill, 1, seq);
            sqlite3_bind_blob(fill, 2, record_, sizeof record_, SQLITE_STATIC);
            sqlite3_step(fill);
            sqlite3_reset(fill);
        }
        sqlite3_finalize(fill);
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        return sqlite3_prepare_v2(db_, "UPDATE entry SET data=?1 WHERE tbl=117 AND seq=128", -1, &update_,
                                  nullptr) == SQLITE_OK;
    }
    ~BareEntryUpdate() {
        sqlite3_finalize(update_);
        sqlite3_close(db_);
    }
    bool commitOne() {
        record_[9] = record_[9] == '1' ? '0' : '1';
        sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_bind_blob(update_, 1, record_, sizeof record_, SQLITE_STATIC);
        sqlite3_step(update_);
        sqlite3_reset(update_);
        return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    }

private:
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *update_ = nullptr;
    unsigned char record_[111] = {192, 168, 1, 4, 1, 0x10, 0x04, 0x19, 0x04, '1'};
};

void versionedCommit(benchmark::State &state) {
    BareEntryUpdate bare;
    if (!bare.open(gStoreDir + "/bare-entry.db")) {
        state.SkipWithError("cannot open the bare database");
        return;
    }
    unsigned char records[2 * 111] = {};
    records[0] = 128;
    apmib_request_begin();
    const bool read = apmib_get(store::kIpPortFilter.entry(), records) == 1;
    apmib_request_end();
    if (!read) {
        state.SkipWithError("the full table has no entry 128");
        return;
    }
    apmib_set_origin("bench");
    const unsigned before = apmib_version();
    auto change = [&] {
        // Old record, then the new one with its state character switched.
        std::memcpy(records + 111, records, 111);
        records[111 + 9] = records[9] == '1' ? '0' : '1';
        apmib_request_begin();
        apmib_set(store::kIpPortFilter.modify(), records);
        apmib_update_web(store::kCommitWeb);
        apmib_request_end();
        std::memcpy(records, records + 111, 111);
    };
    Pair().run(state, change, [&] { bare.commitOne(); });
    if (apmib_version() - before != state.iterations()) state.SkipWithError("not every change made a version");
}

// The exported schedule lookup for every IP/port rule's key, as a caller
// that shows each rule's schedule does: one lookup walks the schedules.
void showtimeEveryRule(benchmark::State &state) {
    using Showtime = void (*)(char *, char *, const unsigned char *, int, int, int, const char *);
    const auto showtime = reinterpret_cast<Showtime>(benchhost::moduleSymbol("showtime"));
    std::vector<IpPortFilterEntry> rules;
    int count = 0;
    apmib_get(store::kIpPortFilter.count, &count);
    for (int i = 1; i <= count && i <= store::kMaxIndex; ++i) {
        IpPortFilterEntry rule{};
        *reinterpret_cast<uint8_t *>(&rule) = static_cast<uint8_t>(i);
        if (apmib_get(store::kIpPortFilter.entry(), &rule)) rules.push_back(rule);
    }
    if (!showtime || rules.empty()) {
        state.SkipWithError("no showtime or no rules");
        return;
    }
    for (auto _ : state) {
        for (const IpPortFilterEntry &rule : rules) {
            char week[20], time[12];
            showtime(week, time, rule.ipAddr, rule.protocol, rule.portFrom, rule.portTo, "ip");
            benchmark::DoNotOptimize(week);
        }
    }
    state.counters["rules"] = static_cast<double>(rules.size());
}

// What a before-reply reload costs with the stand-in that does nothing.
void noopReload(benchmark::State &state) {
    for (auto _ : state) {
        const int status = std::system("sysconf firewall");
        benchmark::DoNotOptimize(status);
    }
}

// ---- Ratios --------------------------------------------------------------------

struct Figures {
    double seconds = 0;  // per call of the measured thing
    double hook = 0, reference = 0, ratio = 0;
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred || run.iterations == 0) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median) continue;
            // A median of repetitions comes after the single runs and wins.
            Figures &f = figures_[run.run_name.function_name];
            f.seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
            auto counter = [&](const char *name) {
                const auto it = run.counters.find(name);
                return it == run.counters.end() ? 0.0 : it->second.value;
            };
            f.hook = counter("hook_us") / 1e6;
            f.reference = counter("ref_us") / 1e6;
            f.ratio = counter("ratio");
        }
    }

    Figures of(const std::string &name) const {
        const auto it = figures_.find(name);
        return it == figures_.end() ? Figures{} : it->second;
    }

private:
    std::map<std::string, Figures> figures_;
};

constexpr double kNoGoal = 0;

// The goal rows, also appended to the --goals file that scripts/bench.sh
// gathers into one table with the daemon's rows: what, measured,
// reference, ratio, goal, verdict, tab-separated.
FILE *gGoals = nullptr;

void goalRow(const std::string &what, const Figures &f, double goal) {
    if (!gGoals || goal <= 0) return;
    if (f.ratio <= 0) {
        std::fprintf(gGoals, "%s\t-\t-\t-\t<= %.1f\tnot measured\n", what.c_str(), goal);
        return;
    }
    std::fprintf(gGoals, "%s\t%.1f us\t%.1f us\t%.2f\t<= %.1f\t%s\n", what.c_str(), f.hook * 1e6,
                 f.reference * 1e6, f.ratio, goal, f.ratio <= goal ? "meets" : "MISSES");
}

void printRow(const std::string &what, const Figures &f, double goal, const std::string &goalName = "") {
    goalRow(goalName.empty() ? what : goalName, f, goal);
    if (f.ratio <= 0) {
        std::printf("%-34s %11s %11s %7s   (not measured)\n", what.c_str(), "-", "-", "-");
        return;
    }
    std::printf("%-34s %11.2f %11.2f %7.2f", what.c_str(), f.hook * 1e6, f.reference * 1e6, f.ratio);
    if (goal > 0) std::printf("   %s (goal <= %.1f)", f.ratio <= goal ? "meets" : "MISSES", goal);
    std::printf("\n");
}

const char *filesystemOf(const std::string &path) {
    struct statfs fs {};
    if (statfs(path.c_str(), &fs) != 0) return "unknown file system";
    return fs.f_type == 0x01021994 ? "tmpfs: commits do not reach a disk" : "disk file system";
}

constexpr double kGetGoal = 3.0;
constexpr double kSetGoalTmpfs = 1.5;
constexpr double kSetGoalDisk = 1.2;

void printSetRows(const RatioReporter &r, const char *where, const std::string &suffix, double goal) {
    printRow(std::string("setScheduleRules (no reload)"), r.of("set/setScheduleRules" + suffix), goal,
             std::string("set setScheduleRules / bare commit, ") + where);
    printRow(std::string("setFirewallType, reload answered"), r.of("set/setFirewallType/reload_in_process" + suffix),
             goal, std::string("set setFirewallType (reload answered) / bare commit, ") + where);
}

void printRatios(const RatioReporter &r, const std::vector<std::string> &gets) {
    std::printf("\nRatios, wall-clock time per call (us), each iteration timing the hook and then its\n"
                "reference back to back; store in %s (%s)\n",
                gStoreDir.c_str(), filesystemOf(gStoreDir));
    std::printf("%-34s %11s %11s %7s\n", "get hook on full tables", "hook", "writer", "ratio");
    for (const std::string &hook : gets) printRow(hook, r.of("get/" + hook), kGetGoal, "get " + hook + " / its bytes alone");
    std::printf("\n%-34s %11s %11s %7s\n", "set hook, durable commit, disk", "hook", "sqlite", "ratio");
    printSetRows(r, "disk", "", kSetGoalDisk);
    printRow("setFirewallType, no-op sysconf", r.of("set/setFirewallType"), kNoGoal);
    printRow("change with its version", r.of("set/versioned_commit"), 1.2,
             "set a rule change with its version / the entry UPDATE alone, disk");
    std::printf("\n%-34s %11s %11s %7s\n", "set hook, commit on tmpfs", "hook", "sqlite", "ratio");
    if (gTmpfsDir.empty())
        std::printf("(no tmpfs folder: set WEBCFG_BENCH_TMPFS)\n");
    else
        std::printf("(store and bare database in %s: %s)\n", gTmpfsDir.c_str(), filesystemOf(gTmpfsDir));
    printSetRows(r, "tmpfs", "/tmpfs", kSetGoalTmpfs);
    printRow("setScheduleRules / two tables", r.of("set/setScheduleRules/two_tables/tmpfs"), kNoGoal);
    std::printf("Every set request changes what is stored (two requests alternate) and commits it with\n"
                "its version. setScheduleRules: fields, one schedule deleted and added back with another\n"
                "end time, commit; it never reloads. setFirewallType (2 and 1) reloads before its reply. \"reload answered\": the module's\n"
                "system(\"sysconf firewall\") returns at once, in process. \"no-op sysconf\": it runs\n"
                "%s/sysconf, a stand-in that does nothing: %.2f us a reload\n"
                "(a shell started by system()).\n"
                "Change with its version: one full-table rule switched and committed, the store writing\n"
                "its version and reverse delta (history at 200 versions, pruned), beside the same\n"
                "entry UPDATE alone, committed with the same durability.\n"
                "The bare transaction: WAL, synchronous=FULL, BEGIN IMMEDIATE, one INSERT, COMMIT, in the\n"
                "same folder as the hook's store. \"two tables\": the same with a version-sized row\n"
                "appended to a second table in the transaction, the floor of a change with its version.\n"
                "Store costs: a request's own (store/request_begin_end) %.3f us, one entry read from\n"
                "the image outside a request (store/entry_read) %.3f us, the %d schedules read in one\n"
                "request (store/table_read) %.2f us. showtime for each of the %d IP/port rules in turn:\n"
                "%.0f us in all.\n",
                NOOP_SYSCONF_DIR, r.of("reload/noop_sysconf").seconds * 1e6,
                r.of("store/request_begin_end").seconds * 1e6, r.of("store/entry_read").seconds * 1e6,
                store::kMaxIndex, r.of("store/table_read").seconds * 1e6, store::kMaxIndex,
                r.of("showtime/every_rule").seconds * 1e6);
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
    std::string fillPath, goalsPath;
    const bool fillOnly = splitOwnOption(argc, argv, "--fill-store=", fillPath);
    if (splitOwnOption(argc, argv, "--goals=", goalsPath)) {
        gGoals = std::fopen(goalsPath.c_str(), "a");
        if (!gGoals) return fail("cannot write " + goalsPath);
    }
    webcfgd::keepFreedHeap();  // hosted as webcfgd hosts the module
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
    // The same full store on tmpfs: closing the last connection folds the
    // log into the file, which is then copied whole.
    const char *tmpfsBase = std::getenv("WEBCFG_BENCH_TMPFS");
    benchhost::StoreDir tmpfs(tmpfsBase ? tmpfsBase : "/dev/shm");
    apmib_close();
    std::error_code copyError;
    if (!tmpfs.path().empty() &&
        std::filesystem::copy_file(dir.file("config.db"), tmpfs.file("config.db"), copyError))
        gTmpfsDir = tmpfs.path();
    if (!dir.openStore()) return fail("cannot open the store again in " + dir.path());

    std::vector<std::string> gets;
    for (int i = 0; i < ruvo_hook_count(); ++i) {
        const std::string hook = ruvo_hook_name(i);
        if (hook.rfind("get", 0) != 0) continue;
        gets.push_back(hook);
        benchmark::RegisterBenchmark(("get/" + hook).c_str(), getHook, hook)->UseManualTime();
    }
    benchmark::RegisterBenchmark("store/request_begin_end", storeRequest)->UseRealTime();
    benchmark::RegisterBenchmark("store/entry_read", storeEntryRead)->UseRealTime();
    benchmark::RegisterBenchmark("store/table_read", storeTableRead)->UseRealTime();
    benchmark::RegisterBenchmark("showtime/every_rule", showtimeEveryRule)->UseRealTime();
    struct Where {
        const char *suffix;
        const std::string *dir;
    };
    for (const Where &where : {Where{"", &gStoreDir}, Where{"/tmpfs", &gTmpfsDir}}) {
        const std::string suffix = where.suffix;
        benchmark::RegisterBenchmark(("set/setScheduleRules" + suffix).c_str(), setHook, "setScheduleRules",
                                     kScheduleAdd, false, where.dir, false)
            ->UseManualTime();
        benchmark::RegisterBenchmark(("set/setFirewallType/reload_in_process" + suffix).c_str(), setHook,
                                     "setFirewallType", kFirewallType, true, where.dir, false)
            ->UseManualTime();
        benchmark::RegisterBenchmark(("set/setScheduleRules/two_tables" + suffix).c_str(), setHook,
                                     "setScheduleRules", kScheduleAdd, false, where.dir, true)
            ->UseManualTime();
    }
    benchmark::RegisterBenchmark("set/setFirewallType", setHook, "setFirewallType", kFirewallType, false,
                                 &gStoreDir, false)
        ->UseManualTime();
    benchmark::RegisterBenchmark("set/versioned_commit", versionedCommit)->UseManualTime();
    benchmark::RegisterBenchmark("reload/noop_sysconf", noopReload)->UseRealTime();

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatios(reporter, gets);
    if (gGoals) std::fclose(gGoals);
    benchmark::Shutdown();
    return 0;
}
