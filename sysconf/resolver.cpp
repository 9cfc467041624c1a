#include "sysconf/resolver.h"

#include "sysconf/dns_probe.h"
#include "sysconf/files.h"
#include "sysconf/program.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace sysconfig {
namespace {

constexpr const char *kTable = "inet#webcfg_dns#";

std::string instancePath(const config::Settings &s, const std::string &fileName) {
    return config::besideStore(s, fileName.c_str());
}

std::string pidPath(const config::Settings &s, const std::string &name) {
    return config::besideStore(s, ("resolver-" + name + ".pid").c_str());
}

// Lines every dnsmasq instance shares: no hosts file, no DHCP, unprivileged.
std::string dnsmasqCommon(const config::Settings &s, const std::string &name) {
    return "# written by sysconf; replaced at every apply\n"
           "no-hosts\n"
           "no-poll\n"
           "user=nobody\n"
           "group=nogroup\n"
           "pid-file=" + pidPath(s, name) + "\n";
}

// A LAN-facing instance: on lan_if only, refusing the given domains (and
// every name below them) with NXDOMAIN, forwarding the rest.
std::string lanFacing(const config::Settings &s, const std::string &name, int port,
                      const std::vector<const std::vector<std::string> *> &refused, const std::string &server) {
    std::string text = dnsmasqCommon(s, name);
    text += "interface=" + s.lanIf + "\nexcept-interface=lo\nbind-dynamic\n";
    text += "port=" + std::to_string(port) + "\n";
    text += "no-resolv\nserver=" + server + "\n";
    for (const auto *domains : refused)
        for (const std::string &domain : *domains) text += "address=/" + domain + "/\n";
    return text;
}

std::string upstreamInstance(const config::Settings &s, const Blocklists &lists, size_t groups) {
    std::string text = dnsmasqCommon(s, "upstream");
    text += "listen-address=127.0.0.1\nbind-interfaces\nport=" + std::to_string(kUpstreamPort) + "\n";
    // No cache: an answer taken from a cache would not reach the sets.
    text += "cache-size=0\ndns-forward-max=1024\n";
    if (s.dnsUpstream.empty()) {
        text += "resolv-file=/etc/resolv.conf\n";
    } else {
        text += "no-resolv\n";
        std::stringstream list(s.dnsUpstream);
        std::string address;
        while (std::getline(list, address, ',')) text += "server=" + address + "\n";
    }
    auto sets = [](size_t group) {
        const std::string set = blockedSetName(group);
        return std::string("4#") + kTable + set + "_v4,6#" + kTable + set + "_v6";
    };
    for (const std::string &domain : lists.domains) text += "nftset=/" + domain + "/" + sets(0) + "\n";
    for (size_t g = 0; g < groups; ++g)
        for (const std::string &domain : lists.groups[g].domains)
            text += "nftset=/" + domain + "/" + sets(g + 1) + "\n";
    return text;
}

std::string keywordSource(size_t group) { return "127.0.1." + std::to_string(group + 1); }

// Keywords hold only letters, digits, '-' and '_', none of them special to
// a regular expression or to a Lua string.
std::string keywordInstance(const Blocklists &lists, size_t groups) {
    std::string text = "-- written by sysconf; replaced at every apply\n";
    text += "setLocal('127.0.0.1:" + std::to_string(kKeywordPort) + "')\n";
    text += "setACL({'127.0.0.0/8'})\n";
    text += "newServer({address='127.0.0.1:" + std::to_string(kUpstreamPort) + "'})\n";
    for (const std::string &keyword : lists.keywords)
        text += "addAction(RegexRule('" + keyword + "'), RCodeAction(DNSRCode.NXDOMAIN))\n";
    for (size_t g = 0; g < groups; ++g)
        for (const std::string &keyword : lists.groups[g].keywords)
            text += "addAction(AndRule({makeRule('" + keywordSource(g) + "/32'), RegexRule('" + keyword +
                    "')}), RCodeAction(DNSRCode.NXDOMAIN))\n";
    return text;
}

bool hasKeywords(const Blocklists &lists, size_t groups) {
    if (!lists.keywords.empty()) return true;
    for (size_t g = 0; g < groups; ++g)
        if (!lists.groups[g].keywords.empty()) return true;
    return false;
}

std::string readWhole(const std::string &path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool checkConfiguration(const ResolverInstance &instance, const config::Settings &s, const std::string &path,
                        std::string &why) {
    std::string output;
    const int status = instance.dnsdist ? runProgram({s.dnsdist, "--check-config", "-C", path}, output)
                                        : runProgram({s.dnsmasq, "--test", "-C", path}, output);
    if (status == 0) return true;
    why = "the " + instance.name + " resolver's configuration was refused (status " + std::to_string(status) +
          "): " + output;
    return false;
}

bool start(const ResolverInstance &instance, const config::Settings &s, const std::string &path, std::string &why) {
    std::string output;
    if (instance.dnsdist) {
        const int pid = startDaemon({s.dnsdist, "--supervised", "--disable-syslog", "-u", "nobody", "-g", "nogroup",
                                     "-C", path},
                                    config::besideStore(s, "resolver-keywords.log"));
        if (pid > 0) {
            std::string ignored;
            writeFileAtomically(pidPath(s, instance.name), std::to_string(pid) + "\n", ignored);
        }
        if (pid > 0 && waitForAnswer(kKeywordPort, 3000)) return true;
        why = "the keyword filter (dnsdist) did not start; see resolver-keywords.log";
        return false;
    }
    const int status = runProgram({s.dnsmasq, "-C", path}, output);
    if (status == 0) return true;
    why = "the " + instance.name + " resolver did not start (status " + std::to_string(status) + "): " + output;
    return false;
}

}  // namespace

std::string blockedSetName(size_t group) { return group == 0 ? "url" : "parental_" + std::to_string(group); }

ResolverPlan planResolver(const Blocklists &lists, const config::Settings &s) {
    ResolverPlan plan;
    plan.parentalGroups = std::min(lists.groups.size(), kMaxParentalGroups);
    for (size_t g = plan.parentalGroups; g < lists.groups.size(); ++g)
        plan.notes.push_back("parental rules of " + lists.groups[g].device +
                             ": more than " + std::to_string(kMaxParentalGroups) +
                             " device windows, not in force");
    const bool keywords = hasKeywords(lists, plan.parentalGroups);
    plan.instances.push_back({"upstream", "resolver-upstream.conf", upstreamInstance(s, lists, plan.parentalGroups)});
    if (keywords) plan.instances.push_back({"keywords", "resolver-keywords.lua", keywordInstance(lists, plan.parentalGroups), true});
    const std::string forward = "127.0.0.1#" + std::to_string(keywords ? kKeywordPort : kUpstreamPort);
    plan.instances.push_back({"lan", "resolver-lan.conf", lanFacing(s, "lan", 53, {&lists.domains}, forward)});
    for (size_t g = 0; g < plan.parentalGroups; ++g) {
        const std::string name = "parental-" + std::to_string(g + 1);
        const std::string server = keywords ? forward + "@" + keywordSource(g) : forward;
        plan.instances.push_back({name, "resolver-" + name + ".conf",
                                  lanFacing(s, name, kParentalFirstPort + static_cast<int>(g),
                                            {&lists.domains, &lists.groups[g].domains}, server)});
    }
    auto prime = [&plan](const std::vector<std::string> &domains) {
        for (const std::string &domain : domains) {
            plan.primeNames.push_back(domain);
            plan.primeNames.push_back("www." + domain);
        }
    };
    prime(lists.domains);
    for (size_t g = 0; g < plan.parentalGroups; ++g) prime(lists.groups[g].domains);
    return plan;
}

bool writeResolverFiles(const ResolverPlan &plan, const config::Settings &s, std::string &why) {
    for (const ResolverInstance &instance : plan.instances)
        if (!writeFileAtomically(instancePath(s, instance.fileName), instance.text, why)) return false;
    return true;
}

bool applyResolver(const ResolverPlan &plan, const config::Settings &s, std::string &state, std::string &why) {
    bool ok = true;
    for (const ResolverInstance &instance : plan.instances) {
        const std::string path = instancePath(s, instance.fileName);
        const std::string candidate = path + ".new";
        const bool running = runningPid(pidPath(s, instance.name), path) > 0;
        if (running && readWhole(path) == instance.text) {
            state += "resolver " + instance.name + ": running\n";
            continue;
        }
        std::string problem;
        if (!writeFileAtomically(candidate, instance.text, problem) || !checkConfiguration(instance, s, candidate, problem)) {
            ::unlink(candidate.c_str());
            state += "resolver " + instance.name + ": configuration refused, " + (running ? "the running one stays" : "not running") + "\n";
            why += (why.empty() ? "" : "; ") + problem;
            ok = false;
            continue;
        }
        stopDaemon(pidPath(s, instance.name), path);
        ::rename(candidate.c_str(), path.c_str());
        if (!start(instance, s, path, problem)) {
            state += "resolver " + instance.name + ": not running\n";
            why += (why.empty() ? "" : "; ") + problem;
            ok = false;
            continue;
        }
        state += "resolver " + instance.name + ": started\n";
    }
    // Instances no longer planned: keywords without keywords, groups beyond the count.
    bool keywordsPlanned = false;
    for (const ResolverInstance &instance : plan.instances) keywordsPlanned |= instance.dnsdist;
    if (!keywordsPlanned) stopDaemon(pidPath(s, "keywords"), instancePath(s, "resolver-keywords.lua"));
    for (size_t g = plan.parentalGroups; g < kMaxParentalGroups; ++g) {
        const std::string name = "parental-" + std::to_string(g + 1);
        stopDaemon(pidPath(s, name), instancePath(s, "resolver-" + name + ".conf"));
    }
    for (const std::string &note : plan.notes) state += "resolver: " + note + "\n";
    const size_t answered = askNames(kUpstreamPort, plan.primeNames, 1500);
    if (!plan.primeNames.empty())
        state += "resolver: " + std::to_string(answered) + " of " + std::to_string(plan.primeNames.size() * 2) +
                 " lookups of blocked names answered upstream\n";
    return ok;
}

}  // namespace sysconfig
