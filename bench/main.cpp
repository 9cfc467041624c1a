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
#include "bench/commit_floor.h"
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
#include <sched.h>
#include <unistd.h>

#include <algorithm>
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

// Each iteration times the measured call and then its reference (and, for a
// get hook, the copy of its ready reply) back to back, so all see the same
// machine load. The iterations are then taken in consecutive blocks, the
// pairs (at least 5, at most 15): a pair's ratio is its measured time over
// its reference's, and a row shows the medians of the pairs with the least
// and the greatest ratio. The reported time is the measured call's (manual
// time).
class Pair {
public:
    template <class Measured, class Reference>
    void run(benchmark::State &state, Measured measured, Reference reference) {
        run(state, measured, reference, [] {});
    }

    template <class Measured, class Reference, class Copy>
    void run(benchmark::State &state, Measured measured, Reference reference, Copy copy, bool copies = true,
             size_t cycle = 1) {
        using Clock = std::chrono::steady_clock;
        auto seconds = [](Clock::time_point from, Clock::time_point to) {
            return std::chrono::duration<double>(to - from).count();
        };
        samples_.clear();
        for (auto _ : state) {
            const auto t0 = Clock::now();
            measured();
            const auto t1 = Clock::now();
            reference();
            const auto t2 = Clock::now();
            copy();
            const auto t3 = Clock::now();
            const double a = seconds(t0, t1);
            state.SetIterationTime(a);
            samples_.push_back({a, seconds(t1, t2), seconds(t2, t3)});
        }
        report(state, copies, cycle);
    }

private:
    struct Sample {
        double measured, reference, copy;
    };
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    // cycle: iterations a pair holds whole (2 for a set row's alternating
    // requests).
    void report(benchmark::State &state, bool copies, size_t cycle) const {
        const size_t cycles = samples_.size() / cycle;
        if (cycles == 0) return;
        const size_t blocks = std::min<size_t>(cycles, 15);
        std::vector<double> hook, ref, copy, ratio, copyRatio;
        for (size_t b = 0; b < blocks; ++b) {
            Sample sum{0, 0, 0};
            const size_t from = b * cycles / blocks * cycle, to = (b + 1) * cycles / blocks * cycle;
            for (size_t i = from; i < to; ++i) {
                sum.measured += samples_[i].measured;
                sum.reference += samples_[i].reference;
                sum.copy += samples_[i].copy;
            }
            const double k = static_cast<double>(to - from);
            hook.push_back(sum.measured / k);
            ref.push_back(sum.reference / k);
            copy.push_back(sum.copy / k);
            if (sum.reference > 0) ratio.push_back(sum.measured / sum.reference);
            if (sum.copy > 0) copyRatio.push_back(sum.measured / sum.copy);
        }
        state.counters["pairs"] = static_cast<double>(blocks);
        state.counters["hook_us"] = median(hook) * 1e6;
        state.counters["ref_us"] = median(ref) * 1e6;
        if (!ratio.empty()) {
            state.counters["ratio"] = median(ratio);
            state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
            state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
        }
        if (copies && !copyRatio.empty()) {
            state.counters["copy_us"] = median(copy) * 1e6;
            state.counters["copy_ratio"] = median(copyRatio);
            state.counters["copy_min"] = *std::min_element(copyRatio.begin(), copyRatio.end());
            state.counters["copy_max"] = *std::max_element(copyRatio.begin(), copyRatio.end());
        }
    }

    std::vector<Sample> samples_;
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
    // The physical limit: the ready reply's bytes copied into room taken once.
    std::vector<char> room(reply.size() + 1);
    Pair().run(
        state, [&] { call.run(); }, [&] { benchmark::DoNotOptimize(reference->produce()); },
        [&] {
            std::memcpy(room.data(), reply.data(), reply.size() + 1);
            benchmark::DoNotOptimize(room.data());
            benchmark::ClobberMemory();
        });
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

// ---- Set hooks and their commit's floor ---------------------------------------------

std::string gStoreDir;    // on a disk
std::string gTmpfsDir;    // the same full store, on tmpfs; empty when none

bool openStoreIn(const std::string &dir) { return apmib_open((dir + "/config.db").c_str(), 0) == 1; }

// How the module's reload is answered while a set hook runs: at once in
// process, or by the real sysconf on the store (applying in the bench's own
// network namespace as root, else rendering only), as the user waits for it.
enum class Reload { Stand_in, InProcess, Real };
Reload gReload = Reload::Stand_in;
bool gApplying = false;  // sysconf loads the ruleset (root, a namespace of our own)

// What a hook does about the reload: none, before its reply, or deferred (a
// child forked to reload seconds later, which the user does not wait for).
enum class HookReload { None, Before, Deferred };

// One request of a set row, and what its hook does about the reload.
struct Step {
    const char *hook;
    Fields fields;
    HookReload reload = HookReload::Before;
};

// A set row alternates two requests, so that every request changes what is
// stored and commits it with its version: a request storing the same bytes
// again would leave SQLite nothing to write. A table at its most alternates
// dropping its last entry and adding it back.
struct SetRow {
    std::string name;
    Step first, second;
    bool reloads() const { return first.reload != HookReload::None || second.reload != HookReload::None; }
};

std::vector<SetRow> setRows() {
    using benchhost::fullTableRequest;
    constexpr HookReload kBefore = HookReload::Before, kDeferred = HookReload::Deferred;
    auto deleteLast = [](const char *hook, int count, HookReload reload) {
        return Step{hook, {{"delRule" + std::to_string(count - 1), "on"}}, reload};
    };
    auto addBack = [](const char *hook, HookReload reload) {
        return Step{hook, fullTableRequest(hook, benchhost::kFullTable), reload};
    };
    auto vpn = [](const char *ping) {
        return Fields{{"wanPingFilter", ping}, {"l2tpPassThru", "1"}, {"pptpPassThru", "1"}, {"ipsecPassThru", "1"}};
    };
    auto ipQos = [](const char *up) {
        return Fields{{"enable", "1"}, {"manualUplinkSpeed", up}, {"manualDownlinkSpeed", "100000"}};
    };
    auto scheduleAdd = [](const char *end) {
        return Fields{{"actionType", "add"},
                      {"scheduleRulesList", std::string("1,r,4,08:00-") + end + ",,192.168.1.4,TCP,1040-1049"}};
    };
    const int full = benchhost::kFullTable;
    return {
        {"setFirewallType", {"setFirewallType", {{"firewallType", "1"}}}, {"setFirewallType", {{"firewallType", "2"}}}},
        {"delIpPortFilterRules + setIpPortFilterRules", deleteLast("delIpPortFilterRules", full, kBefore),
         addBack("setIpPortFilterRules", kBefore)},
        {"delMacFilterRules + setMacFilterRules", deleteLast("delMacFilterRules", full, kBefore),
         addBack("setMacFilterRules", kBefore)},
        {"delUrlFilterRules + setUrlFilterRules", deleteLast("delUrlFilterRules", full, kDeferred),
         {"setUrlFilterRules", {{"addEffect", "0"}, {"url", "www.blocked-site999.example"}}, kDeferred}},
        {"delParentalRules + setParentalRules", deleteLast("delParentalRules", full, kBefore),
         addBack("setParentalRules", kBefore)},
        {"delPortForwardRules + setPortForwardRules", deleteLast("delPortForwardRules", full, kBefore),
         addBack("setPortForwardRules", kBefore)},
        {"delIpQosRules + setIpQosRules", deleteLast("delIpQosRules", full, kBefore), addBack("setIpQosRules", kBefore)},
        {"delMacQosRules + setMacQos", deleteLast("delMacQosRules", benchhost::kFullMacQos, kBefore),
         {"setMacQos", fullTableRequest("setMacQos", benchhost::kFullMacQos), kDeferred}},
        {"setVpnPassCfg", {"setVpnPassCfg", vpn("0")}, {"setVpnPassCfg", vpn("1")}},
        {"setDMZCfg", {"setDMZCfg", {{"dmzEnabled", "1"}, {"dmzAddress", "192.168.1.78"}}},
         {"setDMZCfg", {{"dmzEnabled", "1"}, {"dmzAddress", "192.168.1.77"}}}},
        {"setRemoteCfg", {"setRemoteCfg", {{"remoteEnabled", "1"}, {"port", "8444"}}},
         {"setRemoteCfg", {{"remoteEnabled", "1"}, {"port", "8443"}}}},
        {"setIpQos", {"setIpQos", ipQos("20001")}, {"setIpQos", ipQos("20000")}},
        // A rule's schedule added back with another end time: the table
        // stays at 255. It never reloads.
        {"setScheduleRules", {"setScheduleRules", scheduleAdd("18:45"), HookReload::None},
         {"setScheduleRules", scheduleAdd("18:30"), HookReload::None}},
        // The scheduler switching a rule with a schedule off and on again.
        {"delIpportMacRules",
         {"delIpportMacRules", {{"rulesModifySignal", "add;ip,192.168.1.4,TCP,1040-1049"}}, kDeferred},
         {"delIpportMacRules", {{"rulesModifySignal", "del;ip,192.168.1.4,TCP,1040-1049"}}, kDeferred}},
    };
}

// One more answer, an acknowledgement (a prepared call's reply keeps
// counting its answers).
bool acknowledged(benchhost::PreparedCall &call) {
    const int before = call.answers();
    call.run();
    return call.answers() == before + 1 && call.kind() == RUVO_REPLY_SET;
}

size_t versionRows(const std::vector<benchref::Transaction> &request) {
    size_t n = 0;
    for (const auto &t : request)
        for (const std::string &sql : t.writes) n += sql.rfind("INSERT INTO history", 0) == 0;
    return n;
}

// Runs nft -f on the ruleset sysconf wrote, as a bare load of it.
void loadRulesetBare(const std::string &file) {
    const std::string command = "nft -f '" + file + "'";
    static const auto real = reinterpret_cast<int (*)(const char *)>(dlsym(RTLD_NEXT, "system"));
    const int status = real(command.c_str());
    benchmark::DoNotOptimize(status);
}

void reapChildren() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// A set row end to end, paired with the floor of its commit in the same
// folder (a disk's or tmpfs's): the rows the hook's transactions wrote,
// recorded, replayed bare in a copy of the store. With the real reload, the
// reference is that floor and, when sysconf applies and the hook waits for
// its reload, a bare nft -f of the ruleset sysconf wrote. The get hooks find
// the disk's store open again after it.
void setHook(benchmark::State &state, const SetRow &row, const std::string *dir, Reload reload) {
    struct Restore {
        ~Restore() {
            gReload = Reload::Stand_in;
            reapChildren();
            openStoreIn(gStoreDir);
        }
    } restore;
    if (dir->empty() || !openStoreIn(*dir)) {
        state.SkipWithError("cannot open the store");
        return;
    }
    setenv("APMIB_STORE", (*dir + "/config.db").c_str(), 1);
    benchhost::PreparedCall first(row.first.hook, row.first.fields), second(row.second.hook, row.second.fields);
    if (!first.found() || !second.found()) {
        state.SkipWithError("no such hook");
        return;
    }
    gReload = Reload::InProcess;
    // Twice round, so the store is in the state the timed run repeats.
    for (int round = 0; round < 2; ++round)
        if (!acknowledged(first) || !acknowledged(second)) {
            state.SkipWithError("the hook gave no acknowledgement");
            return;
        }
    std::vector<std::vector<benchref::Transaction>> recorded;
    for (benchhost::PreparedCall *call : {&first, &second}) {
        benchref::startRecording();
        call->run();
        recorded.push_back(benchref::stopRecording());
    }
    const size_t versionsFirst = versionRows(recorded[0]), versionsSecond = versionRows(recorded[1]);
    if (versionsFirst == 0 || versionsSecond == 0) {
        state.SkipWithError("a request committed no version");
        return;
    }
    // The copy: closing the store's connection folds its log into the file.
    apmib_close();
    const std::string copy = *dir + "/floor.db";
    for (const char *end : {"", "-wal", "-shm"}) std::remove((copy + end).c_str());
    std::error_code copyError;
    std::filesystem::copy_file(*dir + "/config.db", copy, copyError);
    benchref::CommitFloor floor;
    std::string error;
    if (copyError || !openStoreIn(*dir) || !floor.open(copy, recorded, error)) {
        static std::string why;
        why = "the floor's copy: " + (copyError ? copyError.message() : error);
        state.SkipWithError(why.c_str());
        return;
    }
    bool replayed = floor.commitNext() && floor.commitNext();
    if (!acknowledged(first) || !acknowledged(second) || !replayed) {
        state.SkipWithError("the store or its floor could not repeat the requests");
        return;
    }
    gReload = reload;
    auto loadsBare = [&](const Step &step) {
        return reload == Reload::Real && gApplying && step.reload == HookReload::Before;
    };
    const bool loadBare[2] = {loadsBare(row.first), loadsBare(row.second)};
    const std::string ruleset = *dir + "/firewall.nft";
    const unsigned before = apmib_version();
    bool odd = false;
    Pair().run(
        state,
        [&] {
            odd = !odd;
            (odd ? first : second).run();
        },
        [&] {
            replayed = floor.commitNext() && replayed;
            if (loadBare[odd ? 0 : 1]) loadRulesetBare(ruleset);
        },
        [] {}, false, 2);
    const size_t n = state.iterations();
    const size_t expected = n / 2 * (versionsFirst + versionsSecond) + (n % 2) * versionsFirst;
    state.counters["rows"] = static_cast<double>(floor.rowsOf(0) + floor.rowsOf(1)) / 2;
    if (!replayed) state.SkipWithError("the floor's replay failed");
    else if (apmib_version() - before != expected) state.SkipWithError("not every request made its versions");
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
    double hook = 0, reference = 0, ratio = 0, low = 0, high = 0;
    double copy = 0, copyRatio = 0, copyLow = 0, copyHigh = 0;
    double pairs = 0, rows = 0;
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred || run.iterations == 0) continue;
            if (run.run_type != Run::RT_Iteration) continue;
            Figures &f = figures_[run.run_name.function_name];
            f.seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
            auto counter = [&](const char *name) {
                const auto it = run.counters.find(name);
                return it == run.counters.end() ? 0.0 : it->second.value;
            };
            f.hook = counter("hook_us") / 1e6;
            f.reference = counter("ref_us") / 1e6;
            f.ratio = counter("ratio");
            f.low = counter("ratio_min");
            f.high = counter("ratio_max");
            f.copy = counter("copy_us") / 1e6;
            f.copyRatio = counter("copy_ratio");
            f.copyLow = counter("copy_min");
            f.copyHigh = counter("copy_max");
            f.pairs = counter("pairs");
            f.rows = counter("rows");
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
// reference, ratio (median of the pairs, least to greatest), goal,
// verdict, tab-separated.
FILE *gGoals = nullptr;

std::string micros(double seconds) {
    char text[32];
    if (seconds >= 1e-3) std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
    else std::snprintf(text, sizeof text, "%.1f us", seconds * 1e6);
    return text;
}

void goalRow(const std::string &what, const Figures &f, double goal) {
    if (!gGoals || goal <= 0) return;
    if (f.ratio <= 0) {
        std::fprintf(gGoals, "%s\t-\t-\t-\t<= %.1f\tnot measured\n", what.c_str(), goal);
        return;
    }
    std::fprintf(gGoals, "%s\t%s\t%s\t%.2f (%.2f-%.2f)\t<= %.1f\t%s\n", what.c_str(), micros(f.hook).c_str(),
                 micros(f.reference).c_str(), f.ratio, f.low, f.high, goal, f.ratio <= goal ? "meets" : "MISSES");
}

// scale: 1e6 shows microseconds, 1e3 milliseconds.
void printRow(const std::string &what, const Figures &f, double goal, const std::string &goalName = "",
              double scale = 1e6) {
    goalRow(goalName.empty() ? what : goalName, f, goal);
    if (f.ratio <= 0) {
        std::printf("%-46s %11s %11s %7s   (not measured)\n", what.c_str(), "-", "-", "-");
        return;
    }
    std::printf("%-46s %11.2f %11.2f %7.2f %5.2f-%-5.2f", what.c_str(), f.hook * scale, f.reference * scale, f.ratio,
                f.low, f.high);
    if (f.copyRatio > 0)
        std::printf(" %9.2f %7.2f %5.2f-%-5.2f", f.copy * 1e6, f.copyRatio, f.copyLow, f.copyHigh);
    if (f.rows > 0) std::printf(" %4.1f", f.rows);
    if (goal > 0) std::printf("   %s (goal <= %.1f)", f.ratio <= goal ? "meets" : "MISSES", goal);
    std::printf("\n");
}

const char *filesystemOf(const std::string &path) {
    struct statfs fs {};
    if (statfs(path.c_str(), &fs) != 0) return "unknown file system";
    return fs.f_type == 0x01021994 ? "tmpfs: commits do not reach a disk" : "disk file system";
}

constexpr double kGetGoal = 3.0;
constexpr double kSetGoal = 1.2;

std::string benchName(const SetRow &row, const char *where, const char *mode) {
    std::string name = "set/";
    for (char c : row.name)
        if (c != ' ') name += c;
    return name + "/" + where + mode;
}

void printRatios(const RatioReporter &r, const std::vector<std::string> &gets, const std::vector<SetRow> &sets,
                 size_t renderedBytes) {
    std::printf("\nWall-clock time per call (us); each iteration times the hook, then its reference (then the\n"
                "copy); rows are medians of interleaved pairs (blocks of iterations), least-greatest ratio\n"
                "beside; store in %s (%s)\n",
                gStoreDir.c_str(), filesystemOf(gStoreDir));
    std::printf("%-46s %11s %11s %7s %11s %9s %7s %11s\n", "get hook on full tables", "hook", "writer", "ratio",
                "min-max", "copy", "/copy", "min-max");
    for (const std::string &hook : gets) printRow(hook, r.of("get/" + hook), kGetGoal, "get " + hook + " / its bytes alone");
    struct Where {
        const char *name;
        const char *suffix;
    };
    for (const Where &where : {Where{"disk", "disk"}, Where{"tmpfs", "tmpfs"}}) {
        std::printf("\n%-46s %11s %11s %7s %11s %4s\n", (std::string("set hook, reload answered in process, ") + where.name).c_str(),
                    "hook", "floor", "ratio", "min-max", "rows");
        if (std::string(where.name) == "tmpfs" && gTmpfsDir.empty()) {
            std::printf("(no tmpfs folder: set WEBCFG_BENCH_TMPFS)\n");
            continue;
        }
        for (const SetRow &row : sets)
            printRow(row.name, r.of(benchName(row, where.suffix, "")), kSetGoal,
                     "set " + row.name + " (reload answered) / its commit's floor, " + where.name);
    }
    std::printf("\n%-46s %11s %11s %7s %11s\n", "set hook with the real sysconf, disk (ms)", "hook", "floor+load", "ratio",
                "min-max");
    for (const SetRow &row : sets)
        if (row.reloads()) printRow(row.name, r.of(benchName(row, "disk", "/real_reload")), kNoGoal, "", 1e3);
    std::printf(
        "Set rows: every request changes what is stored (two requests alternate; a full table drops\n"
        "its last entry and adds it back) and commits it with its version. \"reload answered in\n"
        "process\": the module's system(\"sysconf firewall\") returns at once and a deferred reload's\n"
        "fork is not made. The floor: the rows the hook's own transactions wrote (recorded from the\n"
        "store's connection: values, entries, the version row with its delta, the history's prune\n"
        "at the store's count), replayed bare in a copy of the store with the store's settings (WAL,\n"
        "synchronous=FULL, secure_delete=FAST, no mutex, prepared BEGIN IMMEDIATE and COMMIT); rows:\n"
        "rows written per request. Real sysconf: %s/sysconf firewall on the full store (%s,\n"
        "services off; %zu bytes of ruleset rendered), which the user waits for before the reply;\n"
        "a deferred reload (URL filter, MAC QoS, the scheduler's switch) is not waited for: the user\n"
        "waits for its fork. Its reference is the floor%s.\n",
        SYSCONF_DIR, gApplying ? "applying, in the bench's own network namespace" : "applying off (not root)",
        renderedBytes, gApplying ? " and, for a reload before the reply, a bare nft -f of the ruleset" : "");
    std::printf("Store costs: a request's own (store/request_begin_end) %.3f us, one entry read from\n"
                "the image outside a request (store/entry_read) %.3f us, the %d schedules read in one\n"
                "request (store/table_read) %.2f us. showtime for each of the %d IP/port rules in turn:\n"
                "%.0f us in all. The no-op sysconf stand-in (%s/sysconf, a shell started by\n"
                "system()): %.2f us.\n",
                r.of("store/request_begin_end").seconds * 1e6, r.of("store/entry_read").seconds * 1e6,
                store::kMaxIndex, r.of("store/table_read").seconds * 1e6, store::kMaxIndex,
                r.of("showtime/every_rule").seconds * 1e6, NOOP_SYSCONF_DIR, r.of("reload/noop_sysconf").seconds * 1e6);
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

// sysconf's settings beside a store: the bench's interfaces, applying as
// root in the bench's namespace, the resolver and the shaper off.
bool writeSysconfSettings(const std::string &dir) {
    FILE *out = std::fopen((dir + "/sysconf.conf").c_str(), "w");
    if (!out) return false;
    std::fprintf(out, "lan_if = br-lan\nwan_if = wan0\napply = %d\nservices = 0\n", gApplying ? 1 : 0);
    return std::fclose(out) == 0;
}

// The size of the ruleset the real sysconf renders from the store in dir.
size_t renderedSize(const std::string &dir) {
    setenv("APMIB_STORE", (dir + "/config.db").c_str(), 1);
    static const auto real = reinterpret_cast<int (*)(const char *)>(dlsym(RTLD_NEXT, "system"));
    if (real(SYSCONF_DIR "/sysconf firewall") != 0) return 0;
    std::error_code error;
    const auto size = std::filesystem::file_size(dir + "/firewall.nft", error);
    return error ? 0 : static_cast<size_t>(size);
}

}  // namespace

// Exported (the benchmark binary is linked with its symbols dynamic), so
// firewall.so's system() and fork() land here.
extern "C" int system(const char *command) {
    static const auto real = reinterpret_cast<int (*)(const char *)>(dlsym(RTLD_NEXT, "system"));
    if (command && std::strcmp(command, "sysconf firewall") == 0) {
        if (gReload == Reload::InProcess) return 0;
        if (gReload == Reload::Real) return real(SYSCONF_DIR "/sysconf firewall");
    }
    return real(command);
}

// A deferred reload forks a child that sleeps, then reloads. Answered in
// process no child is made; with the real reload the child is made (the
// user waits for the fork) and ends at once, so that thousands of timed
// requests do not leave thousands of reloads behind.
extern "C" pid_t fork(void) {
    static const auto real = reinterpret_cast<pid_t (*)()>(dlsym(RTLD_NEXT, "fork"));
    if (gReload == Reload::InProcess) return 1;
    const pid_t pid = real();
    if (pid == 0 && gReload == Reload::Real) _exit(0);
    return pid;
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

    // As root the real sysconf applies, in a network namespace of the
    // bench's own.
    gApplying = geteuid() == 0 && unshare(CLONE_NEWNET) == 0;
    benchref::watchStoreConnections();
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
    if (!writeSysconfSettings(gStoreDir) || (!gTmpfsDir.empty() && !writeSysconfSettings(gTmpfsDir)))
        return fail("cannot write sysconf's settings");
    const size_t rendered = renderedSize(gStoreDir);
    std::fprintf(stderr, "the full tables render %zu bytes of ruleset%s\n", rendered,
                 gApplying ? ", loaded in the bench's namespace" : "");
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
    static const std::vector<SetRow> sets = setRows();
    struct Where {
        const char *name;
        const std::string *dir;
    };
    for (const Where &where : {Where{"disk", &gStoreDir}, Where{"tmpfs", &gTmpfsDir}})
        for (const SetRow &row : sets)
            benchmark::RegisterBenchmark(benchName(row, where.name, "").c_str(), setHook, row, where.dir,
                                         Reload::InProcess)
                ->UseManualTime();
    // The user's wait: 10 requests each, as pairs of one.
    for (const SetRow &row : sets)
        if (row.reloads())
            benchmark::RegisterBenchmark(benchName(row, "disk", "/real_reload").c_str(), setHook, row, &gStoreDir,
                                         Reload::Real)
                ->UseManualTime()
                ->Iterations(10);
    benchmark::RegisterBenchmark("reload/noop_sysconf", noopReload)->UseRealTime();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatios(reporter, gets, sets, rendered);
    if (gGoals) std::fclose(gGoals);
    benchmark::Shutdown();
    return 0;
}
