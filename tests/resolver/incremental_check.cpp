// Run by packets.sh in the router's namespace (root, the lab's WAN server
// answering the names): a change applied in place must leave what the
// restart and rebuild path leaves. For the resolver: the nft sets' elements
// and the filter's answer to every name; for the shaper: the tc classes and
// qdiscs of both sides. Each change is applied in place, looked at, then
// applied again with the records gone (and the sets emptied, as a table
// loaded anew has them), looked at again.
//   incremental_check <store>   (prints one line per check; 1 when any failed)
#include "config/router_settings.h"
#include "sysconf/config_snapshot.h"
#include "sysconf/dns_blocklist.h"
#include "sysconf/dns_probe.h"
#include "sysconf/resolver.h"
#include "sysconf/shaper.h"
#include "tests/firewall/store_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int failures = 0;

void expect(bool ok, const std::string &what, const std::string &detail = "") {
    std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
    if (!ok) {
        ++failures;
        if (!detail.empty()) std::printf("%s\n", detail.c_str());
    }
}

std::string output(const std::string &command) {
    std::string text;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return text;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    pclose(pipe);
    return text;
}

// Lines sorted, so that the order the kernel lists them in does not count.
std::string sortedLines(const std::string &text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string &line : lines) out += line + "\n";
    return out;
}

std::string setElements(const char *set) {
    return sortedLines(output(std::string("nft list set inet webcfg_dns ") + set +
                              " | tr -d '\\n' | sed -n 's/.*elements = {\\([^}]*\\)}.*/\\1/p' | tr ', \\t' '\\n\\n\\n'"
                              " | grep ."));
}

std::string resolverView(const std::vector<std::string> &names) {
    std::string view = "url_v4:\n" + setElements("url_v4") + "url_v6:\n" + setElements("url_v6");
    for (const std::string &name : names)
        view += name + " " + std::to_string(sysconfig::answerCode(sysconfig::kFilterPort, name, 2000)) + "\n";
    return view;
}

std::string treeView(const config::Settings &s) {
    std::string view;
    for (const std::string &dev : {s.wanIf, s.lanIf})
        view += sortedLines(output("tc class show dev " + dev + "; tc qdisc show dev " + dev));
    return view;
}

bool applyResolver(const sysconfig::Blocklists &lists, const config::Settings &s, std::string &state) {
    std::string why;
    state.clear();
    const bool ok = sysconfig::applyResolver(sysconfig::planResolver(lists, s), s, state, why);
    if (!ok) std::printf("resolver: %s\n", why.c_str());
    return ok;
}

// seen: lines the view must hold, each "+text", or must not, "-text".
void resolverCase(const char *what, const sysconfig::Blocklists &lists, const config::Settings &s,
                  const std::vector<std::string> &names, const std::vector<std::string> &seen) {
    std::string state;
    const bool applied = applyResolver(lists, s, state);
    expect(applied && state.find("lists read again") != std::string::npos,
           std::string(what) + ": the filter read its lists again, not restarted", state);
    usleep(200000);
    const std::string inPlace = resolverView(names);
    for (const std::string &line : seen)
        expect((inPlace.find(line.substr(1) + "\n") != std::string::npos) == (line[0] == '+'),
               std::string(what) + ": " + (line[0] == '+' ? "holds " : "no longer holds ") + line.substr(1), inPlace);
    ::unlink(config::besideStore(s, "resolver-primed.txt").c_str());
    ::unlink(config::besideStore(s, "resolver-filter.lua").c_str());
    expect(std::system("nft flush set inet webcfg_dns url_v4; nft flush set inet webcfg_dns url_v6") == 0,
           std::string(what) + ": the sets were flushed for the full apply", "");
    applyResolver(lists, s, state);
    usleep(200000);
    const std::string full = resolverView(names);
    expect(inPlace == full, std::string(what) + ": the sets and the answers are those of a full apply",
           "in place:\n" + inPlace + "full:\n" + full);
}

void shaperCase(const char *what, const sysconfig::FirewallConfig &config, const config::Settings &s) {
    const sysconfig::Interfaces ifs{s.lanIf, s.wanIf, 80};
    const sysconfig::ShaperPlan plan = sysconfig::planShaper(config, ifs);
    std::string state, why;
    const bool applied = sysconfig::applyShaper(plan, s, ifs, state, why);
    expect(applied && state.find("changed in place") != std::string::npos, std::string(what) + ": changed in place",
           state + why);
    const std::string inPlace = treeView(s);
    for (const char *side : {"shaper-uplink.inforce", "shaper-downlink.inforce"})
        ::unlink(config::besideStore(s, side).c_str());
    state.clear();
    sysconfig::applyShaper(plan, s, ifs, state, why);
    const std::string full = treeView(s);
    expect(inPlace == full, std::string(what) + ": the trees are those of a full rebuild",
           "in place:\n" + inPlace + "full:\n" + full);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: incremental_check <store>\n");
        return 2;
    }
    ::setenv("APMIB_STORE", argv[1], 1);
    config::Settings s;
    sysconfig::FirewallConfig config;
    std::string why;
    if (!config::loadSettings(s, why) || !sysconfig::readConfig(argv[1], config, why)) {
        std::fprintf(stderr, "incremental_check: %s\n", why.c_str());
        return 2;
    }
    // The resolver as the store has it, then a name added and removed.
    const sysconfig::Blocklists base = sysconfig::renderBlocklists(config);
    std::string state;
    applyResolver(base, s, state);
    sysconfig::Blocklists added = base;
    added.domains.push_back("free.test");
    std::vector<std::string> names = {"free.test", "games.test", "play.test", "later.test", "example.test"};
    // free.test is 203.0.114.11 at the lab's server; 3 is NXDOMAIN.
    resolverCase("a URL name added", added, s, names, {"+203.0.114.11", "+free.test 3"});
    resolverCase("and removed", base, s, names, {"-203.0.114.11", "+free.test 0"});
    sysconfig::Blocklists keyword = base;
    keyword.keywords.push_back("free");
    resolverCase("a keyword added", keyword, s, names, {"+free.test 3", "-203.0.114.11"});
    resolverCase("and removed", base, s, names, {"+free.test 0"});

    // The shaper: rules added, one edited, one removed.
    sysconfig::FirewallConfig qos = config;
    qos.ipQosEnabled = 1;
    qos.ipQosUplink = 50000;
    qos.ipQosDownlink = 90000;
    qos.ipQosRules.clear();
    for (int i = 30; i < 40; ++i) {
        const std::string host = "192.168.78." + std::to_string(i);
        qos.ipQosRules.push_back(fixture::qosRule(host.c_str(), host.c_str(), 1000 + i, 2000 + i));
    }
    const sysconfig::Interfaces ifs{s.lanIf, s.wanIf, 80};
    state.clear();
    for (const char *side : {"shaper-uplink.inforce", "shaper-downlink.inforce"})
        ::unlink(config::besideStore(s, side).c_str());
    sysconfig::applyShaper(sysconfig::planShaper(qos, ifs), s, ifs, state, why);
    qos.ipQosRules.push_back(fixture::qosRule("192.168.78.50", "192.168.78.60", 700, 800));
    shaperCase("an IP QoS rule added", qos, s);
    qos.ipQosRules[3].upBandwidth = 4444;
    qos.ipQosRules[3].dwBandwidth = 0;
    shaperCase("one edited (its downlink class gone)", qos, s);
    qos.ipQosRules.erase(qos.ipQosRules.begin() + 5);
    shaperCase("one removed (the later ones renumbered)", qos, s);
    qos.ipQosDownlink = 70000;
    shaperCase("the link speed changed", qos, s);
    return failures == 0 ? 0 : 1;
}
