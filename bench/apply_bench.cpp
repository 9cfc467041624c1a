// What applying the firewall costs, in a network namespace of its own
// (root): the ruleset of N entries in every rule table (IP/port filter, MAC
// filter, port forwards, half of them ranges, every eighth filter rule on
// a schedule) rendered and loaded through libnftables in process, as
// sysconf does, beside the honest limit measured in the same iteration: a
// bare `nft -f` of the very file loaded. Further rows: the same full
// ruleset without counters (what counters cost), the whole `sysconf
// firewall` run on a full store (store read, files, load), and the check
// of 255 forwards that each shift the whole port range.
//
//   apply_bench [benchmark flags]
#include "sysconf/config_snapshot.h"
#include "sysconf/nft_runner.h"
#include "sysconf/ruleset.h"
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
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void report(benchmark::State &state, double measured, double reference) {
    const double n = static_cast<double>(state.iterations());
    if (n == 0 || reference <= 0) return;
    state.counters["apply_ms"] = measured / n * 1e3;
    state.counters["ref_ms"] = reference / n * 1e3;
    state.counters["ratio"] = measured / reference;
}

// Render and load in process; the bare nft -f of the same file beside it.
void apply(benchmark::State &state, int entries, bool counters) {
    const sysconfig::FirewallConfig config = tables(entries);
    sysconfig::RenderOptions options;
    options.counters = counters;
    const std::string file = gDir + "/apply.nft";
    const sysconfig::NftLoader nft(sysconfig::kInProcessNft);
    double measured = 0, reference = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        std::ofstream(file, std::ios::trunc) << sysconfig::renderRuleset(config, kInterfaces, options);
        const sysconfig::NftResult loaded = nft.load(file);
        const double a = since(t);
        if (!loaded.ok) {
            state.SkipWithError(loaded.message.c_str());
            break;
        }
        t = Clock::now();
        shell("TZ=UTC /usr/sbin/nft -f '" + file + "'");
        reference += since(t);
        measured += a;
        state.SetIterationTime(a);
    }
    std::ifstream in(file, std::ios::ate);
    state.counters["bytes"] = static_cast<double>(in.tellg());
    report(state, measured, reference);
}

// What counters cost: the full ruleset with them and without, loaded one
// after the other in each iteration (the reference here is the one without).
void counterCost(benchmark::State &state) {
    const sysconfig::FirewallConfig config = tables(255);
    sysconfig::RenderOptions with, without;
    without.counters = false;
    const std::string withFile = gDir + "/with.nft", withoutFile = gDir + "/without.nft";
    std::ofstream(withFile) << sysconfig::renderRuleset(config, kInterfaces, with);
    std::ofstream(withoutFile) << sysconfig::renderRuleset(config, kInterfaces, without);
    const sysconfig::NftLoader nft(sysconfig::kInProcessNft);
    double measured = 0, reference = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        nft.load(withFile);
        const double a = since(t);
        t = Clock::now();
        nft.load(withoutFile);
        reference += since(t);
        measured += a;
        state.SetIterationTime(a);
    }
    report(state, measured, reference);
}

// The whole command on a full store, as the module runs it.
void command(benchmark::State &state) {
    const std::string store = gDir + "/full/config.db";
    double measured = 0, reference = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        if (shell("APMIB_STORE='" + store + "' " SYSCONF_PATH " firewall >/dev/null 2>&1") != 0) {
            state.SkipWithError("sysconf firewall failed; see its sysconf.log");
            break;
        }
        const double a = since(t);
        t = Clock::now();
        shell("TZ=UTC /usr/sbin/nft -f '" + gDir + "/full/firewall.nft'");
        reference += since(t);
        measured += a;
        state.SetIterationTime(a);
    }
    report(state, measured, reference);
}

// 255 forwards of ports 1-65535 to 2-65535: checked, beside a bare nft -c.
void fullShiftedRanges(benchmark::State &state) {
    sysconfig::FirewallConfig c;
    c.portForwardEnabled = 1;
    for (int i = 0; i < 255; ++i) c.portForwards.push_back(fixture::forward(host(i).c_str(), 1, 65535, 2, 65535, 3));
    const std::string file = gDir + "/shifted.nft";
    const sysconfig::NftLoader nft(sysconfig::kInProcessNft);
    double measured = 0, reference = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        std::ofstream(file, std::ios::trunc) << sysconfig::renderRuleset(c, kInterfaces);
        nft.check(file);
        const double a = since(t);
        t = Clock::now();
        shell("TZ=UTC /usr/sbin/nft -c -f '" + file + "'");
        reference += since(t);
        measured += a;
        state.SetIterationTime(a);
    }
    std::ifstream in(file, std::ios::ate);
    state.counters["bytes"] = static_cast<double>(in.tellg());
    report(state, measured, reference);
}

bool fillStore() {
    if (shell("mkdir -p '" + gDir + "/full' && chmod 700 '" + gDir + "/full'") != 0) return false;
    std::ofstream(gDir + "/full/sysconf.conf") << "lan_if = br-lan\nwan_if = wan0\napply = 1\nservices = 0\n";
    if (apmib_open((gDir + "/full/config.db").c_str(), 0) != 1) return false;
    const sysconfig::FirewallConfig c = tables(255);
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
        benchmark::RegisterBenchmark(("apply/" + std::to_string(entries)).c_str(), apply, entries, true)
            ->UseManualTime();
    benchmark::RegisterBenchmark("apply/255/counters_vs_none", counterCost)->UseManualTime();
    benchmark::RegisterBenchmark("sysconf_firewall/255", command)->UseManualTime();
    benchmark::RegisterBenchmark("check/255_full_shifted_ranges", fullShiftedRanges)->UseManualTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    shell("rm -rf '" + gDir + "'");
    return 0;
}
