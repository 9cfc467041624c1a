/*
 * Runs firewall hooks inside the fuzzing process against a seeded store and aborts when a reply
 * breaks its rules, so the fuzzer reports the input. init comes first, then come the calls of an
 * input, and endInput closes that input and opens the next. The exported functions at the end take
 * over the module's commits, shell commands and forks, and hand calls from elsewhere to the real
 * ones. gCommitsHeld joins the two halves: commits are real while the store is seeded and only
 * simulated afterwards.
 */
#include "tests/fuzz/harness.h"

#include "platform/apmib.h"
#include "store/apmib_store.h"

#include <cjson/cJSON.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzzhost {
namespace {

// ---- Known request fields of each hook ----------------------------------------

struct HookFields {
    const char *hook;
    // Unused slots are null, and the first null ends the list. Each row needs at least one field,
    // because knownField takes a remainder by the count.
    const char *fields[10];
};

// The rule-table set hooks share their switch fields; delete hooks take
// marker fields, which "#k" names give as delRule0 to delRule9.
const HookFields kKnownFields[] = {
    {"setFirewallType", {"firewallType"}},
    {"setIpPortFilterRules",
     {"addEffect", "enable", "ipAddress", "protocol", "comment", "dFromPort", "dToPort"}},
    {"setMacFilterRules", {"addEffect", "enable", "macAddress", "comment"}},
    {"delIpportMacRules", {"rulesModifySignal"}},
    {"setUrlFilterRules", {"addEffect", "enable", "url"}},
    {"setParentalRules", {"addEffect", "enable", "urlKeyword", "week", "startTime", "endTime"}},
    {"setPortForwardRules",
     {"addEffect", "enable", "ipAddress", "wanPortFrom", "wanPortTo", "lanPortFrom", "lanPortTo", "protocol",
      "comment"}},
    {"setVpnPassCfg", {"wanPingFilter", "l2tpPassThru", "pptpPassThru", "ipsecPassThru"}},
    {"setDMZCfg", {"dmzEnabled", "dmzAddress"}},
    {"getDMZCfg", {"stationIp"}},
    {"setRemoteCfg", {"remoteEnabled", "port"}},
    {"setScheduleRules", {"actionType", "scheduleRulesList", "scheduleDelRulesList"}},
    {"setIpQos", {"enable", "manualUplinkSpeed", "manualDownlinkSpeed"}},
    {"setIpQosRules", {"upBandwidth", "dwBandwidth", "ipStart", "ipEnd", "comment"}},
    {"setMacQos", {"addEffect", "enable", "priority", "macAddress"}},
};

const char *const kMarkers[] = {"delRule0", "delRule1", "delRule2", "delRule3", "delRule4",
                                "delRule5", "delRule6", "delRule7", "delRule8", "delRule9"};

// Hooks whose get reply is list text, bounded to 4096 bytes.
const char *const kListTextHooks[] = {"getIpPortFilterRules", "getMacFilterRules", "getUrlFilterRules",
                                      "getParentalRules",     "getPortForwardRules", "getRemoteCfg",
                                      "getMacQosRules"};
constexpr size_t kListTextSize = 4096;

// Null means the hook has no row, as with the delete hooks that take only markers.
const HookFields *knownOf(const char *hook) {
    for (const HookFields &h : kKnownFields)
        if (std::strcmp(h.hook, hook) == 0) return &h;
    return nullptr;
}

bool isListText(const char *hook) {
    for (const char *h : kListTextHooks)
        if (std::strcmp(h, hook) == 0) return true;
    return false;
}

// Prints the full size but at most 600 bytes of text. abort is what turns a broken rule into a
// crash the fuzzer keeps.
[[noreturn]] void broken(const char *hook, const char *what, const std::string &text) {
    std::fprintf(stderr, "fuzz: %s: %s\n--- reply (%zu bytes) ---\n%.600s\n---\n", hook, what, text.size(),
                 text.c_str());
    std::abort();
}

// ---- Stand-ins for the firewall reload -----------------------------------------

bool gCommitsHeld = false;
int gReloads = 0;

// dladdr maps a return address to the loaded object that contains it. An address it can't resolve
// counts as outside the module, so the real function is used.
bool calledFromModule(const void *caller) {
    Dl_info info{};
    return dladdr(caller, &info) && info.dli_fname && std::strstr(info.dli_fname, "firewall.so");
}

template <class Fn>
Fn next(const char *name) {
    // RTLD_NEXT searches the objects after this one. An ordinary lookup could find the replacement
    // itself and recurse forever.
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// ---- The seeded store -----------------------------------------------------------

std::string gDir;

// A few entries in every table, schedules on some rules, and one list long
// enough to be cut at its 4096 bytes.
void seed() {
    using benchhost::call;
    for (int i = 1; i <= 40; ++i)
        call("setIpPortFilterRules", {{"ipAddress", "192.168.1." + std::to_string(i + 1)},
                                      {"protocol", i % 3 ? "TCP" : "ALL"},
                                      {"comment", "rule \"" + std::to_string(i) + "\" \\ tab\t"},
                                      {"dFromPort", std::to_string(100 + i)},
                                      {"dToPort", std::to_string(100 + i + i % 2)}});
    // The digit is appended to text, so i = 1 gives port 801 and a MAC ending in 51. Two digits
    // would break the MAC addresses.
    for (int i = 1; i <= 5; ++i) {
        const std::string n = std::to_string(i);
        call("setMacFilterRules", {{"macAddress", "00:11:22:33:44:5" + n}, {"comment", "mac " + n}});
        call("setPortForwardRules", {{"ipAddress", "192.168.1.2" + n},
                                     {"wanPortFrom", "80" + n},
                                     {"wanPortTo", "81" + n},
                                     {"lanPortFrom", "90" + n},
                                     {"lanPortTo", "91" + n},
                                     {"protocol", "TCP&UDP"},
                                     {"comment", "fwd " + n}});
        call("setParentalRules", {{"urlKeyword", "kw" + n + "ABCDEFGHIJKLMNOPQ"}, {"week", "31"}});
        call("setIpQosRules",
             {{"upBandwidth", "100"}, {"dwBandwidth", "200"}, {"ipStart", "192.168.1.3" + n},
              {"ipEnd", "192.168.1.4" + n}, {"comment", "qos " + n}});
        call("setMacQos", {{"macAddress", "00:11:22:33:44:6" + n}, {"priority", n}});
    }
    // Entries are separated by semicolons and repeat the values of seeded rules: the first names
    // IP rule 1, the second the MAC rule ending in 51.
    call("setScheduleRules", {{"actionType", "add"},
                              {"scheduleRulesList", "1,r,62,08:00-18:00,,192.168.1.2,TCP,101-102;"
                                                    "2,r,254,20:00-06:00,,001122334451;"
                                                    "1,r,6,00:00-23:59,,192.168.1.4,TCP,103-104"}});
}

}  // namespace

void init() {
    static bool done = false;
    if (done) return;
    done = true;
    std::string error;
    if (!benchhost::loadModule(FIREWALL_MODULE_PATH, error)) {
        std::fprintf(stderr, "fuzz: %s\n", error.c_str());
        std::abort();
    }
    benchhost::prependPath(NOOP_SYSCONF_DIR);
    // The store goes to shared memory if that is writable, else to a non-empty TMPDIR, else to
    // /tmp.
    const char *shm = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr;
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(shm ? shm : tmp && *tmp ? tmp : "/tmp") + "/webcfg-fuzz-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real directory name by the time the
    // store path is built from it.
    if (!mkdtemp(pattern.data()) || apmib_open((pattern + "/config.db").c_str(), 0) != 1) {
        std::fprintf(stderr, "fuzz: cannot open a store in %s\n", pattern.c_str());
        std::abort();
    }
    // The exit handler captures nothing, so it needs the path in a global.
    gDir = pattern;
    std::atexit([] {
        apmib_close();
        // The quotes keep a path with spaces in one piece. This call comes from outside the
        // module, so the system defined below passes it on.
        const std::string rm = "rm -rf '" + gDir + "'";
        if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "fuzz: could not remove %s\n", gDir.c_str());
    });
    seed();
    // Must follow seed, whose commits have to reach the real function.
    gCommitsHeld = true;
    apmib_request_begin();
}

void call(const char *hook, const benchhost::Fields &fields) {
    HookHandler handler = ruvo_hook_find(hook);
    if (!handler) return;
    RuvoRequest *request = ruvo_request_new();
    for (const auto &[name, value] : fields) ruvo_request_set(request, name.c_str(), value.c_str());
    RuvoReply *reply = ruvo_reply_new();
    handler(nullptr, request, reply);
    const int answers = ruvo_reply_count(reply);
    const int kind = ruvo_reply_kind(reply);
    // Copied out because the reply is freed before the checks run.
    const std::string text = ruvo_reply_text(reply);
    ruvo_reply_free(reply);
    ruvo_request_free(request);

    if (answers > 1) broken(hook, "answered more than once", text);
    // A hook may refuse input without answering, and set replies are not JSON, so neither is
    // parsed.
    if (answers == 0 || kind != RUVO_REPLY_GET) return;
    if (isListText(hook)) {
        if (text.size() >= kListTextSize) broken(hook, "list text past its 4096 bytes", text);
        // A list of 4095 bytes filled its buffer and may lack the closing bracket, so it can't be
        // required to parse.
        if (text.size() == kListTextSize - 1) return;  // cut at the end of the buffer
    }
    cJSON *parsed = cJSON_Parse(text.c_str());
    if (!parsed) broken(hook, "get reply is not JSON", text);
    cJSON_Delete(parsed);
}

void endInput() {
    apmib_request_end();
    apmib_request_begin();
    // Collects children that have already exited, without waiting for running ones, so zombies
    // don't pile up over many inputs.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

int knownFieldCount(const char *hook) {
    // delIpportMacRules has its own row and so reports 1, not the ten markers.
    if (std::strncmp(hook, "del", 3) == 0 && !knownOf(hook)) return 10;
    const HookFields *h = knownOf(hook);
    int n = 0;
    while (h && n < 10 && h->fields[n]) ++n;
    return n;
}

const char *knownField(const char *hook, int k) {
    const HookFields *h = knownOf(hook);
    // The unsigned cast keeps the index in range for negative k as well. With the two fields of
    // setDMZCfg, k = 3 wraps to index 1, dmzAddress.
    const unsigned at = static_cast<unsigned>(k);
    if (!h) return kMarkers[at % 10];
    return h->fields[at % static_cast<unsigned>(knownFieldCount(hook))];
}

}  // namespace fuzzhost

// Exported from the fuzz binaries, so firewall.so binds to these.
extern "C" {

int apmib_update_web(int type) {
    static const auto real = fuzzhost::next<int (*)(int)>("apmib_update_web");
    if (!fuzzhost::gCommitsHeld) return real(type);
    // While commits are held, type 4 reports 1 and other types report 0, and nothing reaches the
    // real function.
    return type == 4 ? 1 : 0;
}

int system(const char *command) {
    static const auto real = fuzzhost::next<int (*)(const char *)>("system");
    // The return address has to be read here: inside a helper, level 0 would name this function
    // instead of the caller.
    if (!fuzzhost::calledFromModule(__builtin_return_address(0))) return real(command);
    if (!command || std::strcmp(command, "sysconf firewall") != 0)
        fuzzhost::broken("system", "the module ran a command other than sysconf firewall", command ? command : "");
    ++fuzzhost::gReloads;
    return 0;
}

pid_t fork(void) {
    static const auto real = fuzzhost::next<pid_t (*)()>("fork");
    if (!fuzzhost::calledFromModule(__builtin_return_address(0))) return real();
    // The module sees the ordinary failure for exhausted processes, so it never creates a second
    // copy of the fuzzer.
    errno = EAGAIN;
    return -1;
}

}  // extern "C"
