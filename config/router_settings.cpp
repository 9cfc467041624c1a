/*
 * Fills a Settings from two sources, a text file beside the store and the process's environment,
 * through one table that ties a file key, an environment variable and a parser together. Each
 * parser checks its text completely and writes its field only when the text passes, so a refused
 * value leaves that field as it was. The store's path must be settled first, because the file is
 * looked for in the folder derived from it. The first bad value ends the load with a message, and
 * what was set before it stays in the Settings.
 */
#include "config/router_settings.h"

#include <arpa/inet.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#ifndef WEBCFG_DOH_LIST_DEFAULT
// The #ifndef lets a build define another path on the compiler's command line.
#define WEBCFG_DOH_LIST_DEFAULT "/usr/share/webcfg/doh-resolvers.txt"
#endif

namespace config {
namespace {

// Linux keeps an interface name in 16 bytes with its terminating NUL, hence at most 15 characters.
bool validInterface(const std::string &name) {
    if (name.empty() || name.size() > 15) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

// The member pointer picks the field to write, so the LAN and WAN parsers share one check.
bool parseInterface(const std::string &text, Settings &s, std::string Settings::*field) {
    if (!validInterface(text)) return false;
    s.*field = text;
    return true;
}

bool parseLan(const std::string &text, Settings &s) { return parseInterface(text, s, &Settings::lanIf); }
bool parseWan(const std::string &text, Settings &s) { return parseInterface(text, s, &Settings::wanIf); }

// Only the exact texts "0" and "1" pass; "true", "yes" or "01" is an error rather than a guess.
bool parseApply(const std::string &text, Settings &s) {
    if (text != "0" && text != "1") return false;
    s.apply = text == "1";
    return true;
}

bool parseServices(const std::string &text, Settings &s) {
    if (text != "0" && text != "1") return false;
    s.services = text == "1";
    return true;
}

bool parsePort(const std::string &text, Settings &s) {
    // Five digits at most keep atoi in range: the largest value it can see is 99999, which the
    // range check then refuses. Leading zeros pass, so "00080" gives 80, and a sign or a blank
    // fails here.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int port = std::atoi(text.c_str());
    if (port < 1 || port > 65535) return false;
    s.mgmtPort = port;
    return true;
}

bool parseAbsolutePath(const std::string &text, Settings &s, std::string Settings::*field) {
    if (text.empty() || text[0] != '/') return false;
    s.*field = text;
    return true;
}

bool parseNft(const std::string &text, Settings &s) { return parseAbsolutePath(text, s, &Settings::nft); }

bool parseLoader(const std::string &text, Settings &s) {
    if (text != "auto" && text != "libnftables" && text != "nft") return false;
    s.loader = text;
    return true;
}

bool parseLockTimeout(const std::string &text, Settings &s) {
    // As with the port, the length check comes before atoi; "999" gets through here and is refused
    // by the range check.
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const int seconds = std::atoi(text.c_str());
    if (seconds < 1 || seconds > 600) return false;
    s.lockTimeoutSeconds = seconds;
    return true;
}

bool parseLoopback(const std::string &text, Settings &s) {
    if (text != "0" && text != "1") return false;
    s.natLoopback = text == "1";
    return true;
}
bool parseLeases(const std::string &text, Settings &s) { return parseAbsolutePath(text, s, &Settings::leases); }
bool parseDnsmasq(const std::string &text, Settings &s) { return parseAbsolutePath(text, s, &Settings::dnsmasq); }
bool parseDnsdist(const std::string &text, Settings &s) { return parseAbsolutePath(text, s, &Settings::dnsdist); }
bool parseTc(const std::string &text, Settings &s) { return parseAbsolutePath(text, s, &Settings::tc); }
bool parseResolverDir(const std::string &text, Settings &s) { return parseAbsolutePath(text, s, &Settings::resolverDir); }
bool parseDohList(const std::string &text, Settings &s) { return parseAbsolutePath(text, s, &Settings::dohList); }
bool parseDohBlock(const std::string &text, Settings &s) {
    if (text != "0" && text != "1") return false;
    s.dohBlock = text == "1";
    return true;
}

// A user name as the system's tools accept one; looked up when a resolver starts.
bool parseResolverUser(const std::string &text, Settings &s) {
    if (text.empty() || text.size() > 32 || text[0] == '-') return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    s.resolverUser = text;
    return true;
}

// Numeric addresses only: each is written into the resolver's configuration
// as it stands, so nothing else may get through.
bool parseUpstreams(const std::string &text, Settings &s) {
    std::string joined;
    size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string address = text.substr(start, end - start);
        // For an address of blanks alone both searches give npos: the first erase empties the
        // string, and npos + 1 wraps to 0 in the second, which then has nothing to remove.
        address.erase(0, address.find_first_not_of(" \t"));
        address.erase(address.find_last_not_of(" \t") + 1);
        unsigned char bytes[16];
        // 45 characters is the longest text form of an IPv6 address, and 16 bytes hold either
        // family's binary form, which is not used further.
        if (address.size() > 45 || (inet_pton(AF_INET, address.c_str(), bytes) != 1 &&
                                    inet_pton(AF_INET6, address.c_str(), bytes) != 1))
            return false;
        joined += (joined.empty() ? "" : ",") + address;
        start = end + 1;
    }
    s.dnsUpstream = joined;
    return true;
}

struct SettingRow {
    const char *key;   // in sysconf.conf
    const char *env;   // environment variable
    bool (*parse)(const std::string &, Settings &);
    // Names a program sysconf runs, or whom it runs the resolvers as: a
    // process with capabilities takes it from the environment, or from a
    // sysconf.conf of root's, never from a file the daemon's user can write.
    bool runs = false;
};

// A row that leaves out the last value has runs false. Both the file and the environment go
// through these rows, so a setting added here is taken from either.
constexpr SettingRow kSettings[] = {
    {"lan_if", "WEBCFG_LAN_IF", parseLan},
    {"wan_if", "WEBCFG_WAN_IF", parseWan},
    {"apply", "WEBCFG_FIREWALL_APPLY", parseApply},
    {"services", "WEBCFG_SERVICES", parseServices},
    {"mgmt_port", "WEBCFG_MGMT_PORT", parsePort},
    {"nft", "WEBCFG_NFT", parseNft, true},
    {"loader", "WEBCFG_NFT_LOADER", parseLoader},
    {"lock_timeout", "WEBCFG_LOCK_TIMEOUT", parseLockTimeout},
    {"nat_loopback", "WEBCFG_NAT_LOOPBACK", parseLoopback},
    {"leases", "WEBCFG_LEASES", parseLeases},
    {"dns_upstream", "WEBCFG_DNS_UPSTREAM", parseUpstreams},
    {"dnsmasq", "WEBCFG_DNSMASQ", parseDnsmasq, true},
    {"dnsdist", "WEBCFG_DNSDIST", parseDnsdist, true},
    {"tc", "WEBCFG_TC", parseTc, true},
    {"resolver_user", "WEBCFG_RESOLVER_USER", parseResolverUser, true},
    {"resolver_dir", "WEBCFG_RESOLVER_DIR", parseResolverDir, true},
    {"doh_block", "WEBCFG_DOH_BLOCK", parseDohBlock},
    {"doh_list", "WEBCFG_DOH_LIST", parseDohList},
};

// Carriage returns count as blanks, so a file with CRLF line ends reads the same.
std::string trim(const std::string &text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// from is the file key or the variable's name, so the message tells which source held the bad
// value.
bool apply(const SettingRow &row, const std::string &value, const char *from, Settings &s,
           std::string &why) {
    if (row.parse(value, s)) return true;
    why = std::string("bad value for ") + from + ": \"" + value + "\"";
    return false;
}

// Whether this process holds any capability (the service's sysconf, its
// helper, the daemon).
bool holdsCapabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the call returns 64-bit sets as two 32-bit halves, so it needs two elements. A
    // failed call counts as holding capabilities, which leads to the stricter rule.
    __user_cap_data_struct data[2]{};
    return ::syscall(SYS_capget, &header, data) != 0 || data[0].effective != 0 || data[1].effective != 0;
}

// buffer and room are references because getline may move and grow the buffer; the caller frees it
// whichever way this returns.
bool readLines(std::FILE *file, char *&buffer, size_t &room, Settings &s, std::string &why) {
    struct stat st {};
    // Asks about the open file, not its path, so the owner checked is that of the very file being
    // read. An owner that cannot be learned counts as not root.
    const bool guarded = (::fstat(fileno(file), &st) != 0 || st.st_uid != 0) && holdsCapabilities();
    int number = 0;
    for (ssize_t n; (n = getline(&buffer, &room, file)) >= 0;) {
        std::string line(buffer, static_cast<size_t>(n));
        if (!line.empty() && line.back() == '\n') line.pop_back();
        ++number;
        // A '#' starts a comment anywhere in the line, so no value can contain one: "lan_if = br0
        // # bridge" gives the key "lan_if" and the value "br0".
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        const auto eq = line.find('=');
        const std::string key = trim(line.substr(0, eq));
        const SettingRow *found = nullptr;
        for (const SettingRow &row : kSettings)
            if (eq != std::string::npos && key == row.key) found = &row;
        if (!found) {
            why = "sysconf.conf line " + std::to_string(number) + ": unknown setting \"" + key + "\"";
            return false;
        }
        // The whole load fails here; the line is not merely skipped.
        if (guarded && found->runs) {
            why = "sysconf.conf line " + std::to_string(number) + ": " + key +
                  " is taken only from the environment (" + found->env +
                  ") or from a sysconf.conf owned by root, since this process holds capabilities";
            return false;
        }
        // Splits at the first '=' only. A key given twice takes the later line's value.
        if (!apply(*found, trim(line.substr(eq + 1)), found->key, s, why)) return false;
    }
    return true;
}

// A file that is missing or cannot be read holds no settings.
bool readFile(Settings &s, std::string &why) {
    // The "e" closes the file on exec, so a program started meanwhile does not inherit it.
    std::FILE *file = std::fopen(besideStore(s, "sysconf.conf").c_str(), "re");
    if (!file) return true;
    char *buffer = nullptr;
    size_t room = 0;
    const bool read = readLines(file, buffer, room, s, why);
    std::free(buffer);
    std::fclose(file);
    return read;
}

}  // namespace

std::string besideStore(const Settings &settings, const char *name) {
    return settings.dir + "/" + name;
}

bool loadSettings(Settings &s, std::string &why) {
    const char *store = std::getenv("APMIB_STORE");
    // An empty APMIB_STORE counts as unset. The path has no row in the table, so sysconf.conf
    // cannot move the store.
    s.storePath = store && *store ? store : "var/config.db";
    const auto slash = s.storePath.rfind('/');
    // "var/config.db" gives "var", "config.db" gives ".", and "/config.db" gives "/", where
    // cutting at the slash would leave an empty folder.
    s.dir = slash == std::string::npos ? "." : slash == 0 ? "/" : s.storePath.substr(0, slash);
    // Set before the file and the environment are read, so that either can replace it.
    s.dohList = WEBCFG_DOH_LIST_DEFAULT;
    if (!readFile(s, why)) return false;
    for (const SettingRow &row : kSettings) {
        const char *value = std::getenv(row.env);
        // A variable that is set but empty still goes to its parser: an empty WEBCFG_DNS_UPSTREAM
        // clears the file's list, while an empty WEBCFG_LAN_IF is an error.
        if (value && !apply(row, value, row.env, s, why)) return false;
    }
    return true;
}

}  // namespace config
