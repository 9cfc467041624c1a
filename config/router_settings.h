// The router's own settings: where the store is, which interfaces face the
// LAN and the WAN, whether a rendered ruleset is loaded, the management port,
// nft, and the DHCP server's lease file. Read from sysconf.conf beside the
// store, then from the environment, which wins; sysconf and the daemon read
// them the same way.
#pragma once

#include <string>

namespace config {

struct Settings {
    std::string storePath;       // $APMIB_STORE, else var/config.db
    std::string dir;             // the store's folder: every file sysconf writes goes here
    std::string lanIf = "br0";
    std::string wanIf = "eth1";
    bool apply = false;
    bool services = true;        // when applying: also run the resolver and the shaper
    int mgmtPort = 80;           // where the router's management server listens
    std::string nft = "/usr/sbin/nft";
    // How sysconf loads: "libnftables" in process, "nft" runs the program
    // above, "auto" the first when that program is the system's nft.
    std::string loader = "auto";
    int lockTimeoutSeconds = 10; // how long a sysconf run waits for another to finish
    bool natLoopback = true;     // LAN hosts reach forwards and the DMZ at the WAN address
    std::string leases;          // the DHCP server's lease file; "" when none is kept
    // The LAN resolver's upstream servers, IPv4 or IPv6 addresses joined by
    // commas; "" forwards to the servers of /etc/resolv.conf (what the WAN
    // side's DHCP client writes there).
    std::string dnsUpstream;
    std::string dnsmasq = "/usr/sbin/dnsmasq";
    std::string dnsdist = "/usr/bin/dnsdist";  // the keyword filter in front of the upstreams
    std::string tc = "/usr/sbin/tc";
    // The resolvers run as this user, with only the capability each needs,
    // and read their files from resolverDir, which they cannot write; never
    // from the store's folder.
    std::string resolverUser = "webcfg-dns";
    std::string resolverDir = "/run/webcfgd-dns";
    // While a URL or parental rule is in force: LAN traffic to port 443 of
    // the well-known DNS-over-HTTPS resolvers in dohList is dropped.
    bool dohBlock = true;
    std::string dohList;  // loadSettings: the installed list unless set
};

// False, with why set, when a value is malformed: interface names are
// 1 to 15 characters of letters, digits, '.', '_' and '-'; the port is
// 1..65535; the switches are 0 or 1; program and lease paths are absolute;
// upstreams are numeric addresses; the loader is auto, libnftables or nft; the
// lock timeout 1 to 600 seconds.
bool loadSettings(Settings &settings, std::string &why);

// Path of a file beside the store.
std::string besideStore(const Settings &settings, const char *name);

}  // namespace config
