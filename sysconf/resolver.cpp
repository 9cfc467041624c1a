#include "sysconf/resolver.h"

#include "config/durable_file.h"
#include "sysconf/dns_probe.h"
#include "sysconf/files.h"
#include "sysconf/nft_runner.h"
#include "sysconf/program.h"
#include "sysconf/text_format.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdlib>
#include <iterator>
#include <cstdint>
#include <cstdio>


namespace sysconfig {
namespace {

constexpr const char *kTable = "inet#webcfg_dns#";
constexpr const char *kFilterListsFile = "resolver-filter.lists";

// The resolvers' files are in a folder of their own, which their group
// reads and only sysconf writes: never in the store's folder, which holds
// the password's hash, the TLS key and the store.
std::string instancePath(const config::Settings &s, const std::string &fileName) {
    return s.resolverDir + "/" + fileName;
}

constexpr mode_t kResolverFileMode = 0640;

bool writeResolverFile(const std::string &path, const std::string &text, std::string &why) {
    return config::replaceFileDurably(path, text, kResolverFileMode, why);
}

// Made when missing (tmpfiles makes it for the service): set-group-ID, so
// that every file sysconf writes there is the resolvers' group's to read.
bool prepareResolverDir(const config::Settings &s, const RunAs &as, std::string &why) {
    struct stat st {};
    if (::stat(s.resolverDir.c_str(), &st) != 0) {
        if (::mkdir(s.resolverDir.c_str(), 02750) != 0 ||
            (::geteuid() == 0 && ::chown(s.resolverDir.c_str(), 0, as.gid) != 0) ||
            ::chmod(s.resolverDir.c_str(), 02750) != 0 || ::stat(s.resolverDir.c_str(), &st) != 0) {
            why = "cannot make the resolvers' folder " + s.resolverDir;
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) || (st.st_uid != ::geteuid() && st.st_uid != 0)) {
        why = "refusing the resolvers' folder " + s.resolverDir + ": others could write it, or it is not a folder";
        return false;
    }
    return true;
}

// What each resolver may do beyond answering on a port above 1023.
uint64_t capabilitiesOf(const std::string &name) {
    if (name == "lan") return capabilityBit(CAP_NET_BIND_SERVICE);  // port 53
    if (name == "upstream") return capabilityBit(CAP_NET_ADMIN);    // fills the nft sets
    return 0;                                                       // the filter, parental-N
}

// dnsmasq writes this file itself, start writes it for dnsdist, and applyResolver finds and stops
// processes by it, so the paths must agree.
std::string pidPath(const config::Settings &s, const std::string &name) {
    return config::besideStore(s, ("resolver-" + name + ".pid").c_str());
}

// Lines every dnsmasq instance shares: no hosts file, no DHCP. It stays in
// the foreground, logging to what sysconf gave it, so that sysconf knows its
// pid and sees it start; it is started as its user already, so it writes no
// pid file and changes no user.
std::string dnsmasqCommon() {
    return "# written by sysconf; replaced at every apply\n"
           "no-hosts\n"
           "no-poll\n"
           "keep-in-foreground\n"
           "log-facility=-\n";
}

// Browsers that would resolve over HTTPS on their own ask this name first
// and keep to the network's resolver when it does not exist.
constexpr const char *kDohCanary = "use-application-dns.net";

// A LAN-facing instance: on lan_if only, forwarding every question (the
// filter, when it runs, decides what is refused).
std::string lanFacing(const config::Settings &s, int port, const std::string &server, bool filtered) {
    std::string text = dnsmasqCommon();
    append(text, {"interface=", s.lanIf, "\nexcept-interface=lo\nbind-dynamic\n"});
    append(text, {"port=", std::to_string(port), "\n"});
    append(text, {"no-resolv\nserver=", server, "\n"});
    // sysconf's own questions to the filter are never the LAN's to ask.
    text += "local=/sysconf.invalid/\n";
    // While names are refused, a browser is told not to pass by the resolver.
    if (filtered) append(text, {"local=/", kDohCanary, "/\n"});
    return text;
}

std::string upstreamInstance(const config::Settings &s, const Blocklists &lists, size_t groups) {
    std::string text = dnsmasqCommon();
    append(text, {"listen-address=127.0.0.1\nbind-interfaces\nport=", std::to_string(kUpstreamPort), "\n"});
    // No cache: an answer taken from a cache would not reach the sets.
    text += "cache-size=0\ndns-forward-max=1024\n";
    if (s.dnsUpstream.empty()) {
        text += "resolv-file=/etc/resolv.conf\n";
    } else {
        text += "no-resolv\n";
        // Each address between commas; a comma at the end starts none.
        const std::string &list = s.dnsUpstream;
        for (size_t start = 0; start < list.size();) {
            const size_t comma = std::min(list.find(',', start), list.size());
            append(text, {"server=", std::string_view(list).substr(start, comma - start), "\n"});
            start = comma + 1;
        }
    }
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
void refuse(std::string &text, const std::string &who, const std::vector<std::string> &domains,
            const std::vector<std::string> &keywords) {
    append(text, {"group ", who.empty() ? "-" : who, "\n"});
    for (const std::string &domain : domains) append(text, {"domain ", domain, "\n"});
    for (const std::string &keyword : keywords) append(text, {"keyword ", keyword, "\n"});
}

std::string versionOf(const std::string &text) {
    uint64_t hash = 1469598103934665603ull;
    for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    char out[20];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
    return out;
}

std::string filterLists(const Blocklists &lists, size_t groups) {
    std::string body;
    refuse(body, "", lists.domains, lists.keywords);
    for (size_t g = 0; g < groups; ++g) refuse(body, groupSource(g), lists.groups[g].domains, lists.groups[g].keywords);
    return concat({"version ", versionOf(body), "\n", body, "end\n"});
}

// The filter's rules are built from its lists file, which dnsdist opens
// once, at start, and reads again in place when
// sysconf asks for reload-<version>.sysconf.invalid: a list that changed
// needs no restart. An incomplete file (no end line) is not taken.
constexpr const char *kFilterProgram = R"(local own = newSuffixMatchNode()
own:add('invalid')
local loaded = ''
local function build()
  lists:seek('set', 0)
  local text = lists:read('*a') or ''
  local version = text:match('^version (%x+)\n')
  if not version or not text:find('\nend\n$') then return nil end
  local rules = {}
  local who, node, used, keywords
  local function add(rule, action) table.insert(rules, newRuleAction(rule, action)) end
  local function close()
    if not who then return end
    local function rule(match)
      if who == '-' then return match end
      return AndRule({makeRule(who .. '/32'), match})
    end
    if used then
      add(rule(SuffixMatchNodeRule(node)), TeeAction(upstream))
      add(rule(SuffixMatchNodeRule(node)), RCodeAction(DNSRCode.NXDOMAIN))
    end
    for _, keyword in ipairs(keywords) do add(rule(RegexRule(keyword)), RCodeAction(DNSRCode.NXDOMAIN)) end
  end
  for kind, value in text:gmatch('(%a+) ([^\n]*)\n') do
    if kind == 'group' then
      close()
      who, node, used, keywords = value, newSuffixMatchNode(), false, {}
    elseif kind == 'domain' then
      node:add(value)
      used = true
    elseif kind == 'keyword' then
      table.insert(keywords, value)
    end
  end
  close()
  loaded = version
  return rules
end
local reload
local ready = os.getenv('WEBCFG_READY')
local function install(rules)
  table.insert(rules, 1, newRuleAction(SuffixMatchNodeRule(own), RCodeAction(DNSRCode.NXDOMAIN)))
  if ready then table.insert(rules, 1, newRuleAction(QNameRule('ready.sysconf.invalid'), SpoofAction(ready))) end
  table.insert(rules, 1, newRuleAction(RegexRule('^reload-[0-9a-f]+\\.sysconf\\.invalid\\.?$'), LuaAction(reload)))
  setRules(rules)
end
reload = function(dq)
  local want = dq.qname:toString():match('^reload%-(%x+)%.')
  if want ~= loaded then
    local rules = build()
    if rules then install(rules) end
  end
  if want == loaded then return DNSAction.Nxdomain, '' end
  return DNSAction.Refused, ''
end
install(build() or error('the lists file is incomplete'))
)";

std::string filterInstance(const config::Settings &s) {
    std::string text = "-- written by sysconf; replaced at every apply\n";
    text += "setSecurityPollSuffix('')\n";
    append(text, {"setLocal('127.0.0.1:", std::to_string(kFilterPort), "')\n"});
    text += "setACL({'127.0.0.0/8'})\n";
    append(text, {"newServer({address='127.0.0.1:", std::to_string(kUpstreamPort), "'})\n"});
    append(text, {"local upstream = '127.0.0.1:", std::to_string(kUpstreamPort), "'\n"});
    append(text, {"local lists = assert(io.open('", instancePath(s, kFilterListsFile), "', 'r'))\n"});
    // Answered here, so that starting needs no upstream: .invalid names
    // never exist anywhere.
    text += kFilterProgram;
    return text;
}

// Written in place: the running filter holds the file open.
bool writeInPlace(const std::string &path, const std::string &text, std::string &why) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kResolverFileMode);
    bool ok = fd >= 0 && ::fchmod(fd, kResolverFileMode) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (!ok) why = "cannot write " + path;
    return ok;
}

// The running filter takes its lists again; false when it did not answer
// that it holds this version.
bool filterReloads(const std::string &lists) {
    const std::string version = lists.substr(8, lists.find('\n') - 8);
    return answerCode(kFilterPort, "reload-" + version + ".sysconf.invalid", 2000) == 3;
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

long long fileSize(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// dnsmasq logs this line once its sockets are bound (a port it cannot bind
// ends it first).
bool dnsmasqStarted(int pid, const std::string &logPath, long long from, std::string &output) {
    for (int waited = 0; waited < 3000; waited += 20) {
        const std::string log = readWholeFile(logPath);
        output = log.size() > static_cast<size_t>(from) ? log.substr(static_cast<size_t>(from), 2000) : "";
        const bool ended = !childAlive(pid);
        if (ended) return false;
        if (output.find("started, version") != std::string::npos) return true;
        ::usleep(20000);
    }
    return false;
}

bool start(const ResolverInstance &instance, const config::Settings &s, const RunAs &user, const std::string &path,
           std::string &why) {
    RunAs as = user;
    as.capabilities = capabilitiesOf(instance.dnsdist ? "filter" : instance.name);
    const std::string logPath = config::besideStore(s, ("resolver-" + instance.name + ".log").c_str());
    const long long from = fileSize(logPath);
    int pid = -1;
    bool started = false;
    std::string output;
    if (instance.dnsdist) {
        // The address it answers ready.sysconf.invalid with is this start's
        // own: an earlier filter, or any other server on the port, knows
        // another.
        unsigned char mark[4] = {127, 0, 0, 0};
        if (::getrandom(mark + 1, 3, 0) != 3 && ::getentropy(mark + 1, 3) != 0) {
            // No randomness to be had: the time and pid still tell starts apart.
            const unsigned now = static_cast<unsigned>(std::time(nullptr)) ^ static_cast<unsigned>(::getpid());
            mark[1] = static_cast<unsigned char>(now >> 16);
            mark[2] = static_cast<unsigned char>(now >> 8);
            mark[3] = static_cast<unsigned char>(now);
        }
        char environment[40];
        std::snprintf(environment, sizeof environment, "WEBCFG_READY=127.%u.%u.%u", mark[1], mark[2], mark[3]);
        pid = startDaemon({s.dnsdist, "--supervised", "--disable-syslog", "-C", path}, logPath, {&as, environment});
        started = pid > 0 && waitForChildAnswer(kFilterPort, kReadyName, mark, pid, 3000);
    } else {
        pid = startDaemon({s.dnsmasq, "-C", path}, logPath, {&as, nullptr});
        started = pid > 0 && dnsmasqStarted(pid, logPath, from, output);
    }
    if (started) {
        std::string ignored;
        writeFileAtomically(pidPath(s, instance.name), std::to_string(pid) + "\n", ignored);
        return true;
    }
    if (pid > 0 && childAlive(pid)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    if (instance.dnsdist) {
        why = concat({"the name filter (dnsdist) did not start; see resolver-", instance.name, ".log"});
        return false;
    }
    while (!output.empty() && output.back() == '\n') output.pop_back();
    why = concat({"the ", instance.name, " resolver did not start: ", output.empty() ? "no word in its log" : output});
    return false;
}

NftLoader loaderOf(const config::Settings &s) {
    const bool inProcess = s.loader == "libnftables" || (s.loader == "auto" && s.nft == config::Settings{}.nft);
    return NftLoader(inProcess ? kInProcessNft : s.nft);
}

bool nftRun(const config::Settings &s, const std::string &text) {
    const std::string path = config::besideStore(s, "resolver-sets.nft");
    std::string ignored;
    return writeFileAtomically(path, text, ignored) && loaderOf(s).load(path).ok;
}

// The sets start empty with each load of table inet webcfg_dns; one that
// kept them still holds the marker added after the last lookups (the
// limited broadcast address, never forwarded). The transaction fails, and
// changes nothing, when the marker is absent.
constexpr const char *kMarker = "add element inet webcfg_dns url_v4 { 255.255.255.255 }\n";

bool setsKept(const config::Settings &s) {
    return nftRun(s, concat({"delete element inet webcfg_dns url_v4 { 255.255.255.255 }\n", kMarker}));
}

// The lookups fill the sets: all of them into sets that started empty;
// into sets kept, only the names new since the record, except that a set
// that lost a name is emptied and filled again (the addresses of a name no
// longer blocked leave; another name's same address comes back).
void primeSets(const ResolverPlan &plan, const config::Settings &s, std::string &state) {
    const std::string recordPath = config::besideStore(s, "resolver-primed.txt");
    std::string record, now;
    for (size_t i = 0; i < plan.primeNames.size(); ++i)
        append(now, {std::to_string(plan.primeGroups[i]), " ", plan.primeNames[i], "\n"});
    std::string unread;
    const bool kept = setsKept(s) && readBoundedFile(recordPath, 16u << 20, record, unread);
    std::vector<std::string> names;
    std::vector<bool> refill(kMaxParentalGroups + 1, !kept);
    if (kept) {
        std::vector<std::string> before;
        for (size_t start = 0; start < record.size();) {
            const size_t end = std::min(record.find('\n', start), record.size());
            before.push_back(record.substr(start, end - start));
            start = end + 1;
        }
        std::vector<std::string> after;
        for (size_t i = 0; i < plan.primeNames.size(); ++i)
            after.push_back(concat({std::to_string(plan.primeGroups[i]), " ", plan.primeNames[i]}));
        std::sort(before.begin(), before.end());
        std::vector<std::string> sorted = after;
        std::sort(sorted.begin(), sorted.end());
        std::vector<std::string> gone;
        std::set_difference(before.begin(), before.end(), sorted.begin(), sorted.end(), std::back_inserter(gone));
        std::string flush;
        for (const std::string &line : gone) {
            const size_t group = static_cast<size_t>(std::atoi(line.c_str()));
            if (group >= refill.size() || refill[group]) continue;
            refill[group] = true;
            const std::string set = blockedSetName(group);
            append(flush, {"flush set inet webcfg_dns ", set, "_v4\nflush set inet webcfg_dns ", set, "_v6\n"});
        }
        if (!flush.empty() && !nftRun(s, flush)) refill.assign(refill.size(), true);
        for (size_t i = 0; i < plan.primeNames.size(); ++i)
            if (refill[plan.primeGroups[i]] || !std::binary_search(before.begin(), before.end(), after[i]))
                names.push_back(plan.primeNames[i]);
    } else {
        names = plan.primeNames;
    }
    const size_t answered = askNames(kUpstreamPort, names, 1500);
    if (!names.empty())
        append(state, {"resolver: ", std::to_string(answered), " of ", std::to_string(names.size() * 2),
                       " lookups of blocked names answered upstream",
                       kept ? concat({" (", std::to_string(plan.primeNames.size() - names.size()), " names already in the sets)\n"}) : "\n"});
    std::string ignored;
    if (nftRun(s, kMarker)) writeFileAtomically(recordPath, now, ignored);
    else ::unlink(recordPath.c_str());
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
    const bool filter = !lists.domains.empty() || !lists.keywords.empty() || plan.parentalGroups > 0;
    plan.instances.push_back({"upstream", "resolver-upstream.conf", upstreamInstance(s, lists, plan.parentalGroups)});
    if (filter) {
        plan.instances.push_back({"filter", "resolver-filter.lua", filterInstance(s), true});
        plan.filterLists = filterLists(lists, plan.parentalGroups);
    }
    const std::string forward = "127.0.0.1#" + std::to_string(filter ? kFilterPort : kUpstreamPort);
    plan.instances.push_back({"lan", "resolver-lan.conf", lanFacing(s, 53, forward, filter)});
    for (size_t g = 0; g < plan.parentalGroups; ++g) {
        const std::string name = "parental-" + std::to_string(g + 1);
        plan.instances.push_back({name, "resolver-" + name + ".conf",
                                  lanFacing(s, kParentalFirstPort + static_cast<int>(g),
                                            forward + "@" + groupSource(g), filter)});
    }
    auto prime = [&plan](const std::vector<std::string> &domains, size_t group) {
        for (const std::string &domain : domains) {
            plan.primeNames.push_back(domain);
            plan.primeNames.push_back("www." + domain);
            plan.primeGroups.insert(plan.primeGroups.end(), 2, group);
        }
    };
    prime(lists.domains, 0);
    for (size_t g = 0; g < plan.parentalGroups; ++g) prime(lists.groups[g].domains, g + 1);
    if (s.dohBlock && lists.any()) {
        std::string problem;
        if (!readDohList(s.dohList, plan.doh, problem)) plan.notes.push_back("DNS over HTTPS not blocked: " + problem);
    }
    return plan;
}

bool writeResolverFiles(const ResolverPlan &plan, const config::Settings &s, std::string &why) {
    for (const ResolverInstance &instance : plan.instances)
        if (!writeFileAtomically(config::besideStore(s, instance.fileName.c_str()), instance.text, why)) return false;
    return true;
}

bool applyResolver(const ResolverPlan &plan, const config::Settings &s, std::string &state, std::string &why) {
    RunAs user;
    if (!lookupRunAs(s.resolverUser, user, why) || !prepareResolverDir(s, user, why)) {
        append(state, {"resolver: not started, ", why, "\n"});
        return false;
    }
    bool ok = true;
    bool filterChanged = false;  // planned before the LAN-facing instances
    for (const ResolverInstance &instance : plan.instances) {
        const std::string path = instancePath(s, instance.fileName);
        const std::string candidate = path + ".new";
        const int pid = runningPid(pidPath(s, instance.name), path);
        const bool same = pid > 0 && readWholeFile(path) == instance.text;
        if (same && instance.dnsdist && readWholeFile(instancePath(s, kFilterListsFile)) != plan.filterLists) {
            std::string problem;
            if (writeInPlace(instancePath(s, kFilterListsFile), plan.filterLists, problem) &&
                filterReloads(plan.filterLists)) {
                filterChanged = true;
                append(state, {"resolver ", instance.name, ": running, lists read again\n"});
                continue;
            }
            ::unlink(path.c_str());  // started again below
        } else if (same) {
            // What a LAN-facing cache holds may be what the filter now refuses.
            const bool lanFacing = !instance.dnsdist && instance.name != "upstream";
            if (lanFacing && filterChanged) ::kill(pid, SIGHUP);
            append(state, {"resolver ", instance.name, lanFacing && filterChanged ? ": running, cache cleared\n" : ": running\n"});
            continue;
        }
        const bool running = pid > 0;
        if (instance.dnsdist) filterChanged = true;
        std::string problem;
        const bool listsWritten =
            !instance.dnsdist || writeInPlace(instancePath(s, kFilterListsFile), plan.filterLists, problem);
        if (!listsWritten || !writeResolverFile(candidate, instance.text, problem) ||
            !checkConfiguration(instance, s, candidate, problem)) {
            ::unlink(candidate.c_str());
            append(state, {"resolver ", instance.name, ": configuration refused, ",
                           running ? "the running one stays" : "not running", "\n"});
            append(why, {why.empty() ? "" : "; ", problem});
            ok = false;
            continue;
        }
        stopDaemon(pidPath(s, instance.name), path);
        ::rename(candidate.c_str(), path.c_str());
        if (!start(instance, s, user, path, problem)) {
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
    for (size_t g = plan.parentalGroups; g < kMaxParentalGroups; ++g) {
        std::string name = "parental-";
        name += std::to_string(g + 1);
        stopDaemon(pidPath(s, name), instancePath(s, "resolver-" + name + ".conf"));
    }
    for (const std::string &note : plan.notes) append(state, {"resolver: ", note, "\n"});
    primeSets(plan, s, state);
    return ok;
}

}  // namespace sysconfig
