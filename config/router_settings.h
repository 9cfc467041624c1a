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
    std::string leases;          // the DHCP server's lease file; "" when none is kept
    // The LAN resolver's upstream servers, IPv4 or IPv6 addresses joined by
    // commas; "" forwards to the servers of /etc/resolv.conf (what the WAN
    // side's DHCP client writes there).
    std::string dnsUpstream;
    std::string dnsmasq = "/usr/sbin/dnsmasq";
    std::string dnsdist = "/usr/bin/dnsdist";  // the keyword filter in front of the upstreams
    std::string tc = "/usr/sbin/tc";
};

// False, with why set, when a value is malformed: interface names are
// 1 to 15 characters of letters, digits, '.', '_' and '-'; the port is
// 1..65535; the switch is 0 or 1; program and lease paths are absolute;
// upstreams are numeric addresses.
bool loadSettings(Settings &settings, std::string &why);

// Path of a file beside the store.
std::string besideStore(const Settings &settings, const char *name);

}  // namespace config
