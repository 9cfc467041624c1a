/*
 * Turns the block lists into configuration texts for a chain of DNS processes, then makes the
 * running processes match them. planResolver only builds text, placing each instance after the one
 * it forwards to; writeResolverFiles or applyResolver then acts on that plan. applyResolver leaves
 * a running instance with an unchanged file alone, and checks, swaps and restarts the others.
 * Between applies the state lives on disk: a configuration file and a pid file per instance, both
 * beside the store.
 */
#include "sysconf/resolver.h"

#include "sysconf/dns_probe.h"
#include "sysconf/files.h"
#include "sysconf/program.h"
#include "sysconf/text_format.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>


namespace sysconfig {
namespace {

// Family and table as dnsmasq's nftset option wants them, ready for a set name; it must be the
// table that renderResolverRules creates.
constexpr const char *kTable = "inet#webcfg_dns#";

std::string instancePath(const config::Settings &s, const std::string &fileName) {
    return config::besideStore(s, fileName.c_str());
}

// dnsmasq writes this file itself, start writes it for dnsdist, and applyResolver finds and stops
// processes by it, so the paths must agree.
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

// A LAN-facing instance: on lan_if only, forwarding every question (the
// filter, when it runs, decides what is refused).
std::string lanFacing(const config::Settings &s, const std::string &name, int port, const std::string &server) {
    std::string text = dnsmasqCommon(s, name);
    // dnsmasq adds loopback by itself once an interface is named, hence the exception.
    // bind-dynamic binds single addresses instead of the wildcard.
    append(text, {"interface=", s.lanIf, "\nexcept-interface=lo\nbind-dynamic\n"});
    append(text, {"port=", std::to_string(port), "\n"});
    // Without no-resolv dnsmasq would also ask the servers in /etc/resolv.conf, and questions
    // would get round the filter.
    append(text, {"no-resolv\nserver=", server, "\n"});
    return text;
}

std::string upstreamInstance(const config::Settings &s, const Blocklists &lists, size_t groups) {
    std::string text = dnsmasqCommon(s, "upstream");
    append(text, {"listen-address=127.0.0.1\nbind-interfaces\nport=", std::to_string(kUpstreamPort), "\n"});
    // No cache: an answer taken from a cache would not reach the sets.
    text += "cache-size=0\ndns-forward-max=1024\n";
    if (s.dnsUpstream.empty()) {
        text += "resolv-file=/etc/resolv.conf\n";
    } else {
        text += "no-resolv\n";
        // Each address between commas; a comma at the end starts none.
        const std::string &list = s.dnsUpstream;
        // For "a,b" the first pass takes a (comma at 1) and goes on at 2; there find returns npos,
        // min turns it into the size 3, b is taken, and start 4 ends the loop.
        for (size_t start = 0; start < list.size();) {
            const size_t comma = std::min(list.find(',', start), list.size());
            append(text, {"server=", std::string_view(list).substr(start, comma - start), "\n"});
            start = comma + 1;
        }
    }
    // sets(1) gives 4#inet#webcfg_dns#parental_1_v4,6#inet#webcfg_dns#parental_1_v6: IPv4 answers
    // go to the first set, IPv6 answers to the second.
    auto sets = [](size_t group) {
        const std::string set = blockedSetName(group);
        return concat({"4#", kTable, set, "_v4,6#", kTable, set, "_v6"});
    };
    for (const std::string &domain : lists.domains) append(text, {"nftset=/", domain, "/", sets(0), "\n"});
    for (size_t g = 0; g < groups; ++g)
        for (const std::string &domain : lists.groups[g].domains)
            append(text, {"nftset=/", domain, "/", sets(g + 1), "\n"});
    return text;
}

constexpr const char *kReadyName = "ready.sysconf.invalid";

// Group 0 sends from 127.0.1.1. A parental instance asks from this address and refuse matches on
// it, which is how the filter tells the groups apart.
std::string groupSource(size_t group) { return "127.0.1." + std::to_string(group + 1); }

// Names hold only letters, digits, '-', '_' and '.', none of them special
// to a Lua string, and keywords none special to a regular expression.
// A blocked domain's question is also sent on (TeeAction, whose answer is
// dropped) to the upstream instance, which puts what it resolves to into
// the group's sets; the asker gets NXDOMAIN.
void refuse(std::string &text, const std::string &who, const std::string &setName,
            const std::vector<std::string> &domains, const std::vector<std::string> &keywords) {
    auto rule = [&who](const std::string &match) {
        return who.empty() ? match : concat({"AndRule({makeRule('", who, "/32'), ", match, "})"});
    };
    if (!domains.empty()) {
        // setName becomes a Lua variable, so it must be a valid identifier and differ from call to
        // call.
        append(text, {"local ", setName, " = newSuffixMatchNode()\n"});
        for (const std::string &domain : domains) append(text, {setName, ":add('", domain, "')\n"});
        const std::string match = rule(concat({"SuffixMatchNodeRule(", setName, ")"}));
        // TeeAction lets rule processing go on, RCodeAction ends it: in the other order no copy
        // would reach the upstream instance, and the question would add nothing to the sets.
        append(text, {"addAction(", match, ", TeeAction('127.0.0.1:", std::to_string(kUpstreamPort), "'))\n"});
        append(text, {"addAction(", match, ", RCodeAction(DNSRCode.NXDOMAIN))\n"});
    }
    // Nothing is sent on here: the nft sets are fed by domain, and a keyword has no set.
    for (const std::string &keyword : keywords)
        append(text, {"addAction(", rule(concat({"RegexRule('", keyword, "')"})), ", RCodeAction(DNSRCode.NXDOMAIN))\n"});
}

std::string filterInstance(const Blocklists &lists, size_t groups) {
    std::string text = "-- written by sysconf; replaced at every apply\n";
    text += "setSecurityPollSuffix('')\n";
    append(text, {"setLocal('127.0.0.1:", std::to_string(kFilterPort), "')\n"});
    text += "setACL({'127.0.0.0/8'})\n";
    append(text, {"newServer({address='127.0.0.1:", std::to_string(kUpstreamPort), "'})\n"});
    // Answered here, so that starting needs no upstream: .invalid names
    // never exist anywhere.
    text += "local own = newSuffixMatchNode()\nown:add('invalid')\n";
    text += "addAction(SuffixMatchNodeRule(own), RCodeAction(DNSRCode.NXDOMAIN))\n";
    // No source is given, so the URL rules hold for questions from the parental instances too. A
    // question that no rule matches goes to the server above.
    refuse(text, "", "url", lists.domains, lists.keywords);
    for (size_t g = 0; g < groups; ++g)
        refuse(text, groupSource(g), "parental_" + std::to_string(g + 1), lists.groups[g].domains,
               lists.groups[g].keywords);
    return text;
}

bool checkConfiguration(const ResolverInstance &instance, const config::Settings &s, const std::string &path,
                        std::string &why) {
    std::string output;
    const int status = instance.dnsdist ? runProgram({s.dnsdist, "--check-config", "-C", path}, output)
                                        : runProgram({s.dnsmasq, "--test", "-C", path}, output);
    if (status == 0) return true;
    why = concat({"the ", instance.name, " resolver's configuration was refused (status ", std::to_string(status), "): ",
                  output});
    return false;
}

bool start(const ResolverInstance &instance, const config::Settings &s, const std::string &path, std::string &why) {
    std::string output;
    if (instance.dnsdist) {
        // Supervised, dnsdist stays in the foreground and its pid is recorded here. A pid alone
        // does not count as started: the filter must also answer on its port.
        const int pid = startDaemon({s.dnsdist, "--supervised", "--disable-syslog", "-u", "nobody", "-g", "nogroup",
                                     "-C", path},
                                    config::besideStore(s, "resolver-filter.log"));
        if (pid > 0) {
            std::string ignored;
            writeFileAtomically(pidPath(s, instance.name), std::to_string(pid) + "\n", ignored);
        }
        if (pid > 0 && waitForAnswer(kFilterPort, kReadyName, 3000)) return true;
        why = "the name filter (dnsdist) did not start; see resolver-filter.log";
        return false;
    }
    // dnsmasq goes into the background by itself and writes its own pid file; the status tells
    // whether its start-up succeeded.
    const int status = runProgram({s.dnsmasq, "-C", path}, output);
    if (status == 0) return true;
    why = concat({"the ", instance.name, " resolver did not start (status ", std::to_string(status), "): ", output});
    return false;
}

}  // namespace

// The nftset lines, the set declarations and the drop rules all take their names from here. Loops
// that count groups from 0 pass g + 1.
std::string blockedSetName(size_t group) { return group == 0 ? "url" : "parental_" + std::to_string(group); }

ResolverPlan planResolver(const Blocklists &lists, const config::Settings &s) {
    ResolverPlan plan;
    plan.parentalGroups = std::min(lists.groups.size(), kMaxParentalGroups);
    for (size_t g = plan.parentalGroups; g < lists.groups.size(); ++g)
        plan.notes.push_back(concat({"parental rules of ", lists.groups[g].device, ": more than ",
                                     std::to_string(kMaxParentalGroups), " device windows, not in force"}));
    // Without a filter there are no parental groups either, so the parental instances below always
    // forward to the filter; only "lan" can go straight to upstream.
    const bool filter = !lists.domains.empty() || !lists.keywords.empty() || plan.parentalGroups > 0;
    plan.instances.push_back({"upstream", "resolver-upstream.conf", upstreamInstance(s, lists, plan.parentalGroups)});
    if (filter) plan.instances.push_back({"filter", "resolver-filter.lua", filterInstance(lists, plan.parentalGroups), true});
    const std::string forward = "127.0.0.1#" + std::to_string(filter ? kFilterPort : kUpstreamPort);
    plan.instances.push_back({"lan", "resolver-lan.conf", lanFacing(s, "lan", 53, forward)});
    for (size_t g = 0; g < plan.parentalGroups; ++g) {
        const std::string name = "parental-" + std::to_string(g + 1);
        plan.instances.push_back({name, "resolver-" + name + ".conf",
                                  lanFacing(s, name, kParentalFirstPort + static_cast<int>(g),
                                            forward + "@" + groupSource(g))});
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
    bool filterChanged = false;  // planned before the LAN-facing instances
    for (const ResolverInstance &instance : plan.instances) {
        const std::string path = instancePath(s, instance.fileName);
        const std::string candidate = path + ".new";
        const int pid = runningPid(pidPath(s, instance.name), path);
        // Both are needed to skip the restart: a live process and a file that already holds the
        // planned text.
        if (pid > 0 && readWholeFile(path) == instance.text) {
            // What a LAN-facing cache holds may be what the filter now refuses.
            const bool lanFacing = !instance.dnsdist && instance.name != "upstream";
            // SIGHUP makes dnsmasq drop its cache without a restart. When the filter is added or
            // removed, the forward port in the instance's text changes, so it restarts anyway.
            if (lanFacing && filterChanged) ::kill(pid, SIGHUP);
            append(state, {"resolver ", instance.name, lanFacing && filterChanged ? ": running, cache cleared\n" : ": running\n"});
            continue;
        }
        const bool running = pid > 0;
        if (instance.dnsdist) filterChanged = true;
        std::string problem;
        if (!writeFileAtomically(candidate, instance.text, problem) || !checkConfiguration(instance, s, candidate, problem)) {
            ::unlink(candidate.c_str());
            append(state, {"resolver ", instance.name, ": configuration refused, ",
                           running ? "the running one stays" : "not running", "\n"});
            append(why, {why.empty() ? "" : "; ", problem});
            ok = false;
            continue;
        }
        // The old process has to release its port before the new one binds it. If start then
        // fails, the instance is reported as not running and the loop carries on.
        stopDaemon(pidPath(s, instance.name), path);
        ::rename(candidate.c_str(), path.c_str());
        if (!start(instance, s, path, problem)) {
            append(state, {"resolver ", instance.name, ": not running\n"});
            append(why, {why.empty() ? "" : "; ", problem});
            ok = false;
            continue;
        }
        append(state, {"resolver ", instance.name, ": started\n"});
    }
    // Instances no longer planned: the filter with nothing to refuse, groups beyond the count.
    bool filterPlanned = false;
    for (const ResolverInstance &instance : plan.instances) filterPlanned |= instance.dnsdist;
    if (!filterPlanned) stopDaemon(pidPath(s, "filter"), instancePath(s, "resolver-filter.lua"));
    // With 2 groups planned this stops parental-3 to parental-16.
    for (size_t g = plan.parentalGroups; g < kMaxParentalGroups; ++g) {
        std::string name = "parental-";
        name += std::to_string(g + 1);
        stopDaemon(pidPath(s, name), instancePath(s, "resolver-" + name + ".conf"));
    }
    for (const std::string &note : plan.notes) append(state, {"resolver: ", note, "\n"});
    // Loading the table of renderResolverRules recreates its sets empty, so the names are asked at
    // each apply, once the upstream instance has been started. The count is only reported. Each
    // name counts as two lookups: one blocked domain, asked with and without www, makes four.
    const size_t answered = askNames(kUpstreamPort, plan.primeNames, 1500);
    if (!plan.primeNames.empty())
        append(state, {"resolver: ", std::to_string(answered), " of ", std::to_string(plan.primeNames.size() * 2),
                       " lookups of blocked names answered upstream\n"});
    return ok;
}

}  // namespace sysconfig
