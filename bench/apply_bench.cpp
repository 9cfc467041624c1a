// What applying the firewall costs, in a network namespace of its own
// (root): the ruleset of N entries in every rule table (IP/port filter, MAC
// filter, port forwards, half of them ranges, every eighth filter rule on
// a schedule) rendered and loaded through libnftables in process, as
// sysconf does, beside the honest limit measured in the same iteration: a
// bare `nft -f` of the very file loaded. Further rows: the same full
// ruleset without counters (what counters cost), the whole `sysconf
// firewall` run on a full store (store read, files, load), and the check
// of 255 shifted forwards (whole port range, or ranges of their own).
//
//   apply_bench [benchmark flags]   (APPLY_BENCH_KEEP=1 keeps its folder, to profile in)
#include "sysconf/config_snapshot.h"
#include "sysconf/nft_runner.h"
#include "sysconf/ruleset.h"
#include "sysconf/tables_dump.h"
#include "tests/firewall/store_fixture.h"

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string gDir;
const sysconfig::Interfaces kInterfaces{"br-lan", "wan0", 80};

int shell(const std::string &command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string host(int i) { return "192.168." + std::to_string(1 + i / 250) + "." + std::to_string(2 + i % 250); }
std::string mac(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "02:5a:00:00:%02x:%02x", i / 256, i % 256);
    return text;
}

sysconfig::FirewallConfig tables(int entries) {
    sysconfig::FirewallConfig c;
    c.ipPortFilterEnabled = c.macFilterEnabled = c.portForwardEnabled = 1;
    c.remoteEnabled = 1;
    c.remotePort = 8443;
    for (int i = 0; i < entries; ++i) {
        const uint16_t port = static_cast<uint16_t>(1000 + 20 * i), last = static_cast<uint16_t>(port + (i % 2 ? 0 : 9));
        const auto filter = fixture::ipRule(host(i).c_str(), static_cast<uint8_t>(1 + i % 3), port, last);
        c.ipPortFilters.push_back(filter);
        const auto blocked = fixture::macRule(mac(i).c_str());
        c.macFilters.push_back(blocked);
        c.portForwards.push_back(fixture::forward(host(i).c_str(), port, last, i % 4 ? port : port + 5, 0,
                                                  static_cast<uint8_t>(1 + i % 3)));
        if (i % 8 == 0) c.schedules.push_back(fixture::ipSchedule(filter, "1,2,3,4,5", "8:00", "17:30"));
        if (i % 8 == 4) c.schedules.push_back(fixture::macSchedule(blocked, "6,7", "22:00", "6:00"));
    }
    return c;
}

using Clock = std::chrono::steady_clock;

std::string readFileText(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Times the measured work and its reference back to back in every
// iteration, so that the ratio holds under machine load. The work returns
// false (with why set) when it failed.
template <class Work, class Reference>
void sideBySide(benchmark::State &state, Work work, Reference reference, const std::string &sizeOf = "") {
    double measured = 0, referenced = 0;
    for (auto _ : state) {
        std::string why;
        auto t = Clock::now();
        const bool ok = work(why);
        const double a = since(t);
        if (!ok) {
            state.SkipWithError(why.c_str());
            break;
        }
        t = Clock::now();
        reference();
        referenced += since(t);
        measured += a;
        state.SetIterationTime(a);
    }
    if (!sizeOf.empty()) {
        std::ifstream in(sizeOf, std::ios::ate);
        state.counters["bytes"] = static_cast<double>(in.tellg());
    }
    const double n = static_cast<double>(state.iterations());
    if (n == 0 || referenced <= 0) return;
    state.counters["apply_ms"] = measured / n * 1e3;
    state.counters["ref_ms"] = referenced / n * 1e3;
    state.counters["ratio"] = measured / referenced;
}

// Renders into the file and loads (or only checks) it in process.
bool renderAndLoad(const sysconfig::FirewallConfig &config, const sysconfig::RenderOptions &options,
                   const std::string &file, bool checkOnly, std::string &why) {
    std::ofstream(file, std::ios::trunc) << sysconfig::renderRuleset(config, kInterfaces, options);
    const sysconfig::NftLoader nft(sysconfig::kInProcessNft);
    const sysconfig::NftResult result = checkOnly ? nft.check(file) : nft.load(file);
    why = result.message;
    return result.ok;
}

// Render and load in process; beside it the floor: the same file loaded
// through libnftables in this process (nft_run_cmd_from_filename).
void apply(benchmark::State &state, int entries) {
    const sysconfig::FirewallConfig config = tables(entries);
    const std::string file = gDir + "/apply.nft";
    const sysconfig::NftLoader nft(sysconfig::kInProcessNft);
    sideBySide(
        state, [&](std::string &why) { return renderAndLoad(config, {}, file, false, why); },
        [&] { nft.load(file); }, file);
}

// What counters cost: the full ruleset with them and without, loaded one
// after the other in each iteration (the reference here is the one without).
void counterCost(benchmark::State &state) {
    const sysconfig::FirewallConfig config = tables(255);
    sysconfig::RenderOptions without;
    without.counters = false;
    const std::string with = gDir + "/with.nft", bare = gDir + "/without.nft";
    std::string ignored;
    sideBySide(
        state, [&](std::string &why) { return renderAndLoad(config, {}, with, false, why); },
        [&] { renderAndLoad(config, without, bare, false, ignored); });
}

// The whole command on a full store, as the module runs it.
void command(benchmark::State &state) {
    const std::string store = gDir + "/full/config.db";
    sideBySide(
        state,
        [&](std::string &why) {
            why = "sysconf firewall failed; see its sysconf.log";
            return shell("APMIB_STORE='" + store + "' " SYSCONF_PATH " firewall >/dev/null 2>&1") == 0;
        },
        [&] { shell("TZ=UTC /usr/sbin/nft -f '" + gDir + "/full/firewall.nft'"); });
}

// 255 forwards of ports 1-65535 to 2-65535 (the first takes every port), or
// 255 shifted ranges of 256 ports each with an offset of its own: checked,
// beside a bare nft -c.
void shiftedRanges(benchmark::State &state, bool disjoint) {
    sysconfig::FirewallConfig c;
    c.portForwardEnabled = 1;
    for (int i = 0; i < 255; ++i) {
        const unsigned from = disjoint ? 1 + 256u * static_cast<unsigned>(i) : 1;
        c.portForwards.push_back(disjoint ? fixture::forward(host(i).c_str(), from, from + 255, from + 1 + i, 0, 3)
                                          : fixture::forward(host(i).c_str(), 1, 65535, 2, 65535, 3));
    }
    const std::string file = gDir + "/shifted.nft";
    sideBySide(
        state, [&](std::string &why) { return renderAndLoad(c, {}, file, true, why); },
        [&] { shell("TZ=UTC /usr/sbin/nft -c -f '" + file + "'"); }, file);
}

// One rule changed in a full store, the way the pages change it.
enum class OneRule { kNone, kMacPaused, kIpPortPaused, kForwardMoved, kWindowMoved };

// A one-rule change of a full store through the whole command: `sysconf
// firewall` (an element transaction) beside `sysconf firewall --full` of
// the same change, in interleaved pairs. Each run starts from the other
// store than the one in force, so that each makes the one change.
void oneRule(benchmark::State &state, OneRule which, bool foreignCommit) {
    const std::string dir = gDir + "/full", store = dir + "/config.db";
    const std::string stores[2] = {gDir + "/store-as-is.db", gDir + "/store-changed-" + std::to_string(int(which)) + ".db"};
    const std::string run = "APMIB_STORE='" + store + "' " SYSCONF_PATH " firewall";
    auto use = [&](int i) { return shell("cp '" + stores[i] + "' '" + store + "'") == 0; };
    double measured = 0, referenced = 0;
    int turn = 0;
    use(0);
    shell(run + " --full >/dev/null 2>&1");
    // A command returns once its change is in force; the kernel frees what
    // it replaced after a grace period, in a child of the command (see
    // sysconf/nft_runner.cpp), and the next commit would wait for that. The
    // pause gives each run the quiet kernel a change made by hand meets.
    auto settle = [] { ::usleep(100 * 1000); };
    for (auto _ : state) {
        use(turn ^= 1);
        // As the resolver's additions do: the generation moves, our tables stay.
        if (foreignCommit) shell("nft add table inet bench_other && nft delete table inet bench_other");
        settle();
        auto t = Clock::now();
        const bool ok = shell(run + " >/dev/null 2>&1") == 0;
        const double a = since(t);
        if (!ok || readFileText(dir + "/apply-status.json").find("\"load\":\t\"elements\"") == std::string::npos) {
            state.SkipWithError("sysconf firewall did not apply the change as elements; see apply-status.json");
            break;
        }
        use(turn ^= 1);
        settle();
        t = Clock::now();
        shell(run + " --full >/dev/null 2>&1");
        referenced += since(t);
        measured += a;
        state.SetIterationTime(a);
    }
    const double n = static_cast<double>(state.iterations());
    if (n == 0 || referenced <= 0) return;
    state.counters["apply_ms"] = measured / n * 1e3;
    state.counters["ref_ms"] = referenced / n * 1e3;
    state.counters["ratio"] = measured / referenced;
}

// What every command costs before it does anything: the program started
// through the shell (it exits at once, with its usage) and the full store
// read, in process here; beside it a bare program started the same way.
void floorOfAnyCommand(benchmark::State &state) {
    const std::string store = gDir + "/full/config.db";
    sideBySide(
        state,
        [&](std::string &why) {
            shell(SYSCONF_PATH " >/dev/null 2>&1");
            sysconfig::FirewallConfig config;
            return sysconfig::readConfig(store.c_str(), config, why);
        },
        [&] { shell("/bin/true"); });
}

// Our tables dumped over netlink as the element apply checks them when the
// generation moved, beside the libnftables listing of table inet webcfg
// that a full load reads for the counts it carries.
void tablesDump(benchmark::State &state) {
    const std::string dir = gDir + "/full";
    shell("cp '" + gDir + "/store-as-is.db' '" + dir + "/config.db' && APMIB_STORE='" + dir + "/config.db' " SYSCONF_PATH
          " firewall --full >/dev/null 2>&1");
    const sysconfig::NftLoader nft(sysconfig::kInProcessNft);
    sideBySide(
        state,
        [&](std::string &why) {
            sysconfig::TablesDump dump;
            return sysconfig::dumpOurTables(dump, why);
        },
        [&] { nft.listTable(); });
}

bool writeStore(const std::string &path, OneRule change) {
    if (apmib_open(path.c_str(), 0) != 1) return false;
    sysconfig::FirewallConfig c = tables(255);
    if (change == OneRule::kMacPaused) c.macFilters[101].comment[0] = '0';
    if (change == OneRule::kIpPortPaused) c.ipPortFilters[101].comment[0] = '0';  // one port: elements
    if (change == OneRule::kForwardMoved) fixture::address(c.portForwards[101].ipAddress, "192.168.7.7");
    // An IP/port rule's weekday window an hour later (the 13th schedule is
    // rule 48's).
    if (change == OneRule::kWindowMoved) c.schedules[12] = fixture::ipSchedule(c.ipPortFilters[48], "1,2,3,4,5", "9:00", "18:30");
    fixture::setInt(store::kIpPortFilterEnabled, 1);
    fixture::setInt(store::kMacFilterEnabled, 1);
    fixture::setInt(store::kPortForwardEnabled, 1);
    for (const auto &e : c.ipPortFilters) fixture::add(store::kIpPortFilter, e);
    for (const auto &e : c.macFilters) fixture::add(store::kMacFilter, e);
    for (const auto &e : c.portForwards) fixture::add(store::kPortForward, e);
    for (const auto &e : c.schedules) fixture::add(store::kSchedule, e);
    const bool ok = apmib_update_web(store::kCommitWeb) == 1;
    apmib_close();
    return ok;
}

bool fillStore() {
    if (shell("mkdir -p '" + gDir + "/full' && chmod 700 '" + gDir + "/full'") != 0) return false;
    std::ofstream(gDir + "/full/sysconf.conf") << "lan_if = br-lan\nwan_if = wan0\napply = 1\nservices = 0\n";
    for (OneRule change : {OneRule::kMacPaused, OneRule::kIpPortPaused, OneRule::kForwardMoved, OneRule::kWindowMoved})
        if (!writeStore(gDir + "/store-changed-" + std::to_string(int(change)) + ".db", change)) return false;
    return writeStore(gDir + "/store-as-is.db", OneRule::kNone) &&
           shell("cp '" + gDir + "/store-as-is.db' '" + gDir + "/full/config.db'") == 0;
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        std::printf("SKIP: the apply benchmark needs root (a network namespace of its own)\n");
        return 0;
    }
    char pattern[] = "/tmp/webcfg-apply-XXXXXX";
    if (!mkdtemp(pattern) || (gDir = pattern, !fillStore())) {
        std::fprintf(stderr, "apply_bench: cannot prepare %s\n", pattern);
        return 1;
    }
    for (int entries : {1, 16, 64, 255})
        benchmark::RegisterBenchmark(("apply/" + std::to_string(entries)).c_str(), apply, entries)->UseManualTime();
    benchmark::RegisterBenchmark("apply/255/counters_vs_none", counterCost)->UseManualTime();
    benchmark::RegisterBenchmark("sysconf_firewall/255", command)->UseManualTime();
    const std::pair<const char *, OneRule> kOneRule[] = {{"mac_filter", OneRule::kMacPaused},
                                                         {"ip_port_filter", OneRule::kIpPortPaused},
                                                         {"port_forward", OneRule::kForwardMoved},
                                                         {"schedule_window", OneRule::kWindowMoved}};
    for (const auto &[name, change] : kOneRule)
        benchmark::RegisterBenchmark((std::string("one_rule_change/255/") + name + "/elements_vs_full").c_str(), oneRule,
                                     change, false)->UseManualTime();
    benchmark::RegisterBenchmark("one_rule_change/255/mac_filter_after_foreign_commit/elements_vs_full", oneRule,
                                 OneRule::kMacPaused, true)->UseManualTime();
    benchmark::RegisterBenchmark("one_rule_change/255/floor_vs_bare_start", floorOfAnyCommand)->UseManualTime();
    benchmark::RegisterBenchmark("tables_dump/255/netlink_vs_libnftables_listing", tablesDump)->UseManualTime();
    benchmark::RegisterBenchmark("check/255_full_shifted_ranges", shiftedRanges, false)->UseManualTime();
    benchmark::RegisterBenchmark("check/255_disjoint_shifted_ranges", shiftedRanges, true)->UseManualTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!std::getenv("APPLY_BENCH_KEEP")) shell("rm -rf '" + gDir + "'");
    return 0;
}
