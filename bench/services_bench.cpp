// The time "sysconf firewall" takes to apply the LAN resolver and the shaper,
// run as the module runs it, inside the network namespace bench/services.sh
// builds (root): a full URL table (255 names) and a full QoS configuration
// (255 IP QoS rules, 8 MAC QoS items, both link speeds), beside the firewall
// apply alone on the same store and the honest limits measured in the same
// iteration: a bare `nft -f` of the very ruleset sysconf loaded, and for QoS
// a bare `tc -batch` of the very batches it ran.
//
// Each iteration first changes one rule (untimed), so that every apply has
// something to do. Before those rows, the goal rows: one rule added, in
// place beside the restart and rebuild path (see urlRuleAdded below).
//
//   services_bench <work dir> [--goals=FILE] [benchmark flags]
#include "config/router_settings.h"
#include "platform/apmib.h"
#include "platform/store_ids.h"
#include "store/apmib_store.h"
#include "sysconf/config_snapshot.h"
#include "sysconf/dns_blocklist.h"
#include "sysconf/resolver.h"
#include "sysconf/shaper.h"
#include "tests/firewall/store_fixture.h"

#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string gWork;
int gChange = 0;

int shell(const std::string &command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string storeOf(const std::string &name) { return gWork + "/" + name + "/config.db"; }

// "site<i>.example" in the URL table, and rule 1 renamed on each change.
std::string urlName(int i) { return "https://www.site" + std::to_string(i) + ".example/path"; }

bool fill(const std::string &name, bool urls, bool qos, int qosRules = 255) {
    const std::string dir = gWork + "/" + name;
    if (shell("mkdir -p '" + dir + "'") != 0) return false;
    std::ofstream(dir + "/sysconf.conf") << "lan_if = br-lan\nwan_if = wan0\napply = 1\ndns_upstream = 203.0.115.2\n";
    if (apmib_open(storeOf(name).c_str(), 0) != 1) return false;
    if (urls) {
        fixture::setInt(store::kUrlFilterEnabled, 1);
        for (int i = 1; i <= 255; ++i) fixture::add(store::kUrlFilter, fixture::urlRule(urlName(i).c_str()));
    }
    if (qos) {
        fixture::setInt(store::kIpQosEnabled, 1);
        fixture::setInt(store::kIpQosUplink, 20000);
        fixture::setInt(store::kIpQosDownlink, 100000);
        for (int i = 1; i <= qosRules; ++i) {
            const std::string host = "192.168.79." + std::to_string(i);
            fixture::add(store::kIpQos, fixture::qosRule(host.c_str(), host.c_str(), 1000 + i, 4000 + i));
        }
        fixture::setInt(store::kMacQosEnabled, 1);
        char list[256] = {};
        std::string items;
        for (int i = 0; i < 8; ++i)
            items.append(i ? ";" : "").append("02:00:00:00:00:0").append(std::to_string(i)).append("#").append(
                std::to_string(1 + i % 2));
        std::snprintf(list, sizeof list, "%s", items.c_str());
        apmib_set(store::kMacQosList, list);
    }
    const bool ok = apmib_update_web(store::kCommitWeb) == 1;
    apmib_close();
    return ok;
}

// One rule changes: the first URL rule's name, or the first QoS rule's limit.
void change(const std::string &name, bool urls) {
    apmib_open(storeOf(name).c_str(), 0);
    const int from = gChange, to = ++gChange;
    if (urls) {
        UrlFilterEntry old = fixture::urlRule((urlName(1) + (from ? std::to_string(from) : "")).c_str());
        apmib_set(store::kUrlFilter.remove(), &old);
        fixture::add(store::kUrlFilter, fixture::urlRule((urlName(1) + std::to_string(to)).c_str()));
    } else {
        IpQosEntry old = fixture::qosRule("192.168.79.1", "192.168.79.1", 1001 + from, 4001);
        apmib_set(store::kIpQos.remove(), &old);
        fixture::add(store::kIpQos, fixture::qosRule("192.168.79.1", "192.168.79.1", 1001 + to, 4001));
    }
    apmib_update_web(store::kCommitWeb);
    apmib_close();
}

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void apply(benchmark::State &state, const std::string &name, bool urls, bool qos, bool services) {
    const std::string dir = gWork + "/" + name;
    // One router: the other store's resolver would hold the LAN's port 53.
    shell("for f in '" + gWork + "'/*/resolver-*.pid; do case $f in '" + dir + "'/*) ;; *) [ -f \"$f\" ] && kill $(cat \"$f\") 2>/dev/null; rm -f \"$f\";; esac; done; sleep 0.2");
    const std::string sysconf = "APMIB_STORE='" + storeOf(name) + "' WEBCFG_SERVICES=" + (services ? "1" : "0") +
                                " " SYSCONF_PATH " firewall >/dev/null 2>&1";
    const std::string bareNft = "/usr/sbin/nft -f '" + dir + "/firewall.nft'";
    const std::string bareTc = "/usr/sbin/tc qdisc del dev wan0 root 2>/dev/null; /usr/sbin/tc -batch '" + dir +
                               "/shaper-uplink.tc'; /usr/sbin/tc qdisc del dev br-lan root 2>/dev/null; "
                               "/usr/sbin/tc -batch '" + dir + "/shaper-downlink.tc'";
    double measured = 0, reference = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (urls || qos) change(name, urls);
        state.ResumeTiming();
        auto t = Clock::now();
        if (shell(sysconf) != 0) {
            state.SkipWithError("sysconf firewall failed; see its sysconf.log");
            break;
        }
        const double a = since(t);
        t = Clock::now();
        shell(bareNft);
        if (qos && services) shell(bareTc);
        const double b = since(t);
        state.SetIterationTime(a);
        measured += a;
        reference += b;
    }
    const double n = static_cast<double>(state.iterations());
    if (n == 0 || reference <= 0) return;
    state.counters["apply_ms"] = measured / n * 1e3;
    state.counters["ref_ms"] = reference / n * 1e3;
    state.counters["ratio"] = measured / reference;
}

// ---- One rule added, in place beside the path that restarts and rebuilds --
//
// In process, as sysconf's apply runs them after the ruleset loaded: the
// resolver with a URL rule added to the full table (its lists read again,
// the upstream instance restarted for its nftset lines, the new name's
// lookups) beside the same change with the records gone, which is the path
// every apply took before (both instances restarted, every name looked up
// again); the shaper with an IP QoS rule added to 254 (one class and its
// leaf on each side) beside the whole trees built again. The nft part of
// either is the firewall apply's and is left out of both. Interleaved
// pairs, each from the same starting state; medians, min and max.

FILE *gGoals = nullptr;

struct Sample {
    double median, min, max;
};

Sample sampleOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

bool settingsOf(const std::string &name, config::Settings &settings) {
    ::setenv("APMIB_STORE", storeOf(name).c_str(), 1);
    std::string why;
    if (config::loadSettings(settings, why)) return true;
    std::fprintf(stderr, "services_bench: %s\n", why.c_str());
    return false;
}

void stopOtherRouters(const std::string &name) {
    const std::string dir = gWork + "/" + name;
    shell("for f in '" + gWork + "'/*/resolver-*.pid; do case $f in '" + dir + "'/*) ;; *) [ -f \"$f\" ] && kill $(cat \"$f\") 2>/dev/null; rm -f \"$f\";; esac; done; sleep 0.2");
}

// The full apply once, through sysconf as the module runs it.
bool applyOnce(const std::string &name) {
    stopOtherRouters(name);
    return shell("APMIB_STORE='" + storeOf(name) + "' " SYSCONF_PATH " firewall >/dev/null 2>&1") == 0;
}

void report(const char *what, const char *goalName, const std::vector<double> &inPlace,
            const std::vector<double> &full, double goal) {
    const Sample a = sampleOf(inPlace), b = sampleOf(full);
    const double ratio = a.median / b.median;
    std::printf("%-44s %8.1f ms (%.1f-%.1f) %8.1f ms (%.1f-%.1f) %6.2f   %s (goal <= %.1f)\n", what, a.median * 1e3,
                a.min * 1e3, a.max * 1e3, b.median * 1e3, b.min * 1e3, b.max * 1e3, ratio,
                ratio <= goal ? "meets" : "MISSES", goal);
    if (gGoals)
        std::fprintf(gGoals, "%s\t%.1f ms\t%.1f ms\t%.2f\t<= %.1f\t%s\n", goalName, a.median * 1e3, b.median * 1e3,
                     ratio, goal, ratio <= goal ? "meets" : "MISSES");
}

template <typename Apply>
double timed(Apply apply) {
    const auto t = Clock::now();
    apply();
    return since(t);
}

constexpr double kInPlaceGoal = 0.3;

bool urlRuleAdded(int pairs) {
    config::Settings s;
    sysconfig::FirewallConfig config;
    std::string why, state;
    if (!applyOnce("urls") || !settingsOf("urls", s) || !sysconfig::readConfig(storeOf("urls").c_str(), config, why))
        return false;
    const sysconfig::Blocklists base = sysconfig::renderBlocklists(config);
    auto planOf = [&](int added) {
        sysconfig::Blocklists lists = base;
        if (added) lists.domains.push_back("added" + std::to_string(added) + ".example");
        return sysconfig::planResolver(lists, s);
    };
    const sysconfig::ResolverPlan start = planOf(0);
    auto apply = [&](const sysconfig::ResolverPlan &plan) {
        state.clear();
        if (!sysconfig::applyResolver(plan, s, state, why)) std::fprintf(stderr, "services_bench: %s\n", why.c_str());
    };
    apply(start);
    std::vector<double> inPlace, full;
    for (int i = 1; i <= pairs; ++i) {
        const sysconfig::ResolverPlan added = planOf(i);
        inPlace.push_back(timed([&] { apply(added); }));
        apply(start);
        // Without the records every instance whose lists changed starts
        // again and every name is looked up, as before.
        ::unlink(config::besideStore(s, "resolver-primed.txt").c_str());
        ::unlink(config::besideStore(s, "resolver-filter.lua").c_str());
        full.push_back(timed([&] { apply(added); }));
        apply(start);
    }
    report("URL rule added to 255: in place / restarted", "URL rule added (resolver in place / restarted)", inPlace,
           full, kInPlaceGoal);
    return true;
}

bool qosRuleAdded(int pairs) {
    config::Settings s;
    sysconfig::FirewallConfig config;
    std::string why, state;
    if (!applyOnce("qos_254") || !settingsOf("qos_254", s) ||
        !sysconfig::readConfig(storeOf("qos_254").c_str(), config, why))
        return false;
    const sysconfig::Interfaces ifs{s.lanIf, s.wanIf, 80};
    sysconfig::FirewallConfig added = config;
    added.ipQosRules.push_back(fixture::qosRule("192.168.79.255", "192.168.79.255", 900, 3900));
    const sysconfig::ShaperPlan from = sysconfig::planShaper(config, ifs), to = sysconfig::planShaper(added, ifs);
    auto apply = [&](const sysconfig::ShaperPlan &plan) {
        state.clear();
        if (!sysconfig::applyShaper(plan, s, ifs, state, why)) std::fprintf(stderr, "services_bench: %s\n", why.c_str());
    };
    std::vector<double> inPlace, full;
    for (int i = 0; i < pairs; ++i) {
        inPlace.push_back(timed([&] { apply(to); }));
        apply(from);
        for (const char *side : {"shaper-uplink.inforce", "shaper-downlink.inforce"})
            ::unlink(config::besideStore(s, side).c_str());
        full.push_back(timed([&] { apply(to); }));
        apply(from);
    }
    report("IP QoS rule added to 254: in place / rebuilt", "IP QoS rule added (shaper in place / rebuilt)", inPlace,
           full, kInPlaceGoal);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: services_bench <work dir> [benchmark flags]\n");
        return 2;
    }
    gWork = argv[1];
    argv[1] = argv[0];
    ++argv;
    --argc;
    std::string goalsPath;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--goals=", 0) == 0) {
            goalsPath = argv[i] + 8;
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            break;
        }
    if (!goalsPath.empty() && !(gGoals = std::fopen(goalsPath.c_str(), "a"))) {
        std::fprintf(stderr, "services_bench: cannot write %s\n", goalsPath.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (!fill("urls", true, false) || !fill("qos", false, true) || !fill("qos_254", false, true, 254)) {
        std::fprintf(stderr, "services_bench: cannot fill the stores in %s\n", gWork.c_str());
        return 1;
    }
    const char *pairs = std::getenv("SERVICES_PAIRS");
    const int n = std::max(5, pairs ? std::atoi(pairs) : 7);
    std::printf("%-44s %26s %26s %6s\n", "one rule added (medians of pairs, min-max)", "in place", "restart/rebuild",
                "ratio");
    if (!urlRuleAdded(n) || !qosRuleAdded(n)) {
        std::fprintf(stderr, "services_bench: the in-place pairs could not be measured\n");
        return 1;
    }
    if (gGoals) std::fclose(gGoals);
    std::fflush(stdout);
    // Each store's instances stay between its iterations, as on a router.
    benchmark::RegisterBenchmark("apply/url_255/firewall_only", apply, "urls", true, false, false)->UseManualTime();
    benchmark::RegisterBenchmark("apply/url_255/with_resolver", apply, "urls", true, false, true)->UseManualTime();
    benchmark::RegisterBenchmark("apply/url_255/resolver_unchanged", apply, "urls", false, false, true)->UseManualTime();
    benchmark::RegisterBenchmark("apply/qos_full/firewall_only", apply, "qos", false, true, false)->UseManualTime();
    benchmark::RegisterBenchmark("apply/qos_full/with_shaper", apply, "qos", false, true, true)->UseManualTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
