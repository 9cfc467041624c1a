// Golden rulesets: each case a store fixture, the intent in one line and the
// exact ruleset text expected in cases/<name>.nft. Every expected file must
// also pass nft -c. WEBCFG_UPDATE_GOLDEN=1 rewrites the files from the
// renderer (then read every diff before committing it).
#include "tests/firewall/store_fixture.h"
#include "sysconf/carried_counts.h"
#include "sysconf/config_snapshot.h"
#include "sysconf/ruleset.h"
#include "sysconf/ruleset_parts.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

using namespace fixture;
namespace fs = std::filesystem;

// One row of the table below. The name serves twice, as the stem of the expected file and as the
// gtest parameter name, so it has to be unique and made of letters, digits and underscores. The
// defaults let most rows stop after setup.
struct GoldenCase {
    const char *name;
    const char *intent;
    std::function<void()> setup;
    sysconfig::RenderOptions options{};
    const char *listing = nullptr;  // nft's JSON listing of the table in force, carried into the text
    const char *seed = nullptr;     // else counters.json, seeding the text
};

using sysconfig::RenderOptions;

// Filters and forwards of every form that counts: set elements (one rule
// giving two), a rule of its own, a rule in pieces by its schedule, map
// elements beside a map that counts nothing.
void carriedCountsStore() {
    // The filters and forwards below are rendered only with their switches on, so the three
    // switches belong to the fixture as much as the rules do.
    setInt(store::kMacFilterEnabled, 1);
    setInt(store::kIpPortFilterEnabled, 1);
    setInt(store::kPortForwardEnabled, 1);
    add(store::kMacFilter, macRule("00:11:22:aa:bb:cc"));
    // Kept in a variable because the schedule is built from the same rule; a schedule whose rule
    // differs in any port or address would not apply to it.
    const auto night = macRule("00:11:22:33:44:55");
    add(store::kMacFilter, night);
    // Friday and Saturday nights run past midnight, so this one rule is rendered in pieces. The
    // listing below holds two rules of one identity in the forward chain, with 16 and 17 packets,
    // to show that pieces are counted apart.
    add(store::kSchedule, macSchedule(night, "5,6", "22:00", "06:30"));
    // Protocol 3 is TCP and UDP together, which gives two set elements under one identity: 14
    // packets for TCP and 15 for UDP in the listing.
    add(store::kIpPortFilter, ipRule("192.168.1.10", 3, 53, 53));
    add(store::kIpPortFilter, ipRule("0.0.0.0", 2, 5000, 5010));
    // WAN port 8080 goes to LAN port 80, a shift of 80 - 8080 = -8000, which modulo 65536 is the
    // 57536 in the listing's shift map.
    add(store::kPortForward, forward("192.168.1.50", 8080, 8080, 80, 80, 1));
    // WAN and LAN ports are equal here, so there is no shift to store: the listing has a host map
    // for UDP but no shift map.
    add(store::kPortForward, forward("192.168.1.51", 27015, 27020, 27015, 27020, 2));
}

// The table in force as nft 1.0 lists it: a set's elements in the kernel's
// order (UDP before TCP here), the shift map without counters, a removed
// rule's count, an identity's rule in another chain, a rule of no identity.
constexpr const char *kCarriedListing = R"({"nftables": [
 {"metainfo": {"version": "1.0.6", "release_name": "Lester Gooch #5", "json_schema_version": 1}},
 {"table": {"family": "inet", "name": "webcfg", "handle": 9}},
 {"map": {"family": "inet", "name": "forward_tcp_host", "table": "webcfg", "type": "inet_service", "handle": 1,
   "map": "ipv4_addr", "flags": ["interval"], "stmt": [{"counter": null}], "elem": [
   [{"elem": {"val": 8080, "comment": "id:a5275ef9f1695eb0", "counter": {"packets": 11, "bytes": 660}}}, "192.168.1.50"]]}},
 {"map": {"family": "inet", "name": "forward_tcp_shift", "table": "webcfg", "type": "inet_service", "handle": 2,
   "map": "mark", "flags": ["interval"], "elem": [[{"elem": {"val": 8080, "comment": "id:a5275ef9f1695eb0"}}, 57536]]}},
 {"map": {"family": "inet", "name": "forward_udp_host", "table": "webcfg", "type": "inet_service", "handle": 3,
   "map": "ipv4_addr", "flags": ["interval"], "stmt": [{"counter": null}], "elem": [
   [{"elem": {"val": {"range": [27015, 27020]}, "comment": "id:b128138967fd03d8", "counter": {"packets": 12, "bytes": 1200}}},
    "192.168.1.51"]]}},
 {"set": {"family": "inet", "name": "mac_block", "table": "webcfg", "type": "ether_addr", "handle": 4,
   "stmt": [{"counter": null}], "elem": [
   {"elem": {"val": "00:11:22:aa:bb:cc", "comment": "id:46eee3b6ddc5993e", "counter": {"packets": 13, "bytes": 1300}}},
   {"elem": {"val": "00:11:22:aa:bb:dd", "comment": "id:00000000000000ee", "counter": {"packets": 90, "bytes": 9000}}}]}},
 {"set": {"family": "inet", "name": "ip_port_block", "table": "webcfg", "type": ["ipv4_addr", "inet_proto", "inet_service"],
   "handle": 5, "stmt": [{"counter": null}], "elem": [
   {"elem": {"val": {"concat": ["192.168.1.10", "udp", 53]}, "comment": "id:adf359bfdc37c08c", "counter": {"packets": 15, "bytes": 1500}}},
   {"elem": {"val": {"concat": ["192.168.1.10", "tcp", 53]}, "comment": "id:adf359bfdc37c08c", "counter": {"packets": 14, "bytes": 1400}}}]}},
 {"chain": {"family": "inet", "table": "webcfg", "name": "input", "handle": 6}},
 {"rule": {"family": "inet", "table": "webcfg", "chain": "input", "handle": 20, "comment": "id:3dcd649ebc17be53",
   "expr": [{"counter": {"packets": 50, "bytes": 5000}}, {"drop": null}]}},
 {"chain": {"family": "inet", "table": "webcfg", "name": "forward", "handle": 7}},
 {"rule": {"family": "inet", "table": "webcfg", "chain": "forward", "handle": 21,
   "expr": [{"counter": {"packets": 1000, "bytes": 100000}}, {"accept": null}]}},
 {"rule": {"family": "inet", "table": "webcfg", "chain": "forward", "handle": 22, "comment": "id:3dcd649ebc17be53",
   "expr": [{"match": {"op": "==", "left": {"meta": {"key": "day"}}, "right": {"set": ["Friday", "Saturday"]}}},
            {"counter": {"packets": 16, "bytes": 1600}}, {"drop": null}]}},
 {"rule": {"family": "inet", "table": "webcfg", "chain": "forward", "handle": 23, "comment": "id:3dcd649ebc17be53",
   "expr": [{"counter": {"packets": 17, "bytes": 1700}}, {"drop": null}]}},
 {"rule": {"family": "inet", "table": "webcfg", "chain": "forward", "handle": 24, "comment": "id:00000000000000ff",
   "expr": [{"counter": {"packets": 99, "bytes": 9900}}, {"drop": null}]}},
 {"rule": {"family": "inet", "table": "webcfg", "chain": "forward", "handle": 25, "comment": "id:8a58e7431e8a0ecc",
   "expr": [{"counter": {"packets": 18, "bytes": 1800}}, {"drop": null}]}}
]})";

// counters.json as the daemon keeps it, with members of its own.
constexpr const char *kSavedCounts = R"({"version": 1, "saved": "2027-01-02T03:04:00Z", "rules": {
 "3dcd649ebc17be53": {"packets": 20, "bytes": 2000, "baseline": {"packets": 1, "bytes": 2}},
 "adf359bfdc37c08c": {"packets": 21, "bytes": 2100},
 "a5275ef9f1695eb0": {"packets": 22, "bytes": 2200},
 "00000000000000ff": {"packets": 23, "bytes": 2300}},
 "history": {"3dcd649ebc17be53": "AAEC"}})";

// A router in a zone nine hours east of UTC with no daylight saving, the
// kernel's own zone UTC.
sysconfig::RenderOptions eastOfUtc() {
    // Moment and offset are both pinned here, so the expected text does not hang on the clock or
    // the zone of the machine that runs the test.
    sysconfig::RenderOptions options;
    options.time.now = 1798070400;  // Thursday 2026-12-24 00:00 UTC
    // The offset is the same for any time asked about, so there is no change within the year and
    // one set of windows is enough.
    options.time.utcOffsetSeconds = [](std::time_t) { return 9 * 3600L; };
    return options;
}

// A zone one hour east of UTC that moves to two hours on Sunday
// 2027-03-28 at 01:00 UTC, rendered the Wednesday before.
sysconfig::RenderOptions beforeDaylightSaving() {
    sysconfig::RenderOptions options;
    options.time.now = 1805889600;  // 2027-03-24 12:00 UTC
    // The second of the change itself already has the new offset: 1806195599 gives 3600,
    // 1806195600 gives 7200.
    options.time.utcOffsetSeconds = [](std::time_t t) { return t < 1806195600 ? 3600L : 7200L; };
    // Loopback and counters are switched off here too, so the case that uses these options also
    // covers the text without either of them.
    options.natLoopback = false;
    options.counters = false;
    return options;
}

// Order matters in one place: SameStoreSameText takes its store from index 5, the schedules case,
// so a row put in before it changes what that test renders. A new row also needs its expected
// file, which a run with WEBCFG_UPDATE_GOLDEN=1 creates.
const GoldenCase kCases[] = {
    {"empty_store", "a store with nothing in it: stateful router, VPN pass-through off (switches 0)", [] {}},
    {"firewall_type", "the firewall type goes into the header comment only",
     [] { setInt(store::kFirewallType, 2); }},
    {"ip_port_filter",
     "rules in force drop forwarded LAN traffic by host, protocol and ports; a suspended rule is left out",
     [] {
         setInt(store::kIpPortFilterEnabled, 1);
         // Protocol 1 is TCP, 2 is UDP and 3 is both; the rows here use each of them once or more.
         add(store::kIpPortFilter, ipRule("192.168.1.10", 1, 80, 80));
         add(store::kIpPortFilter, ipRule("0.0.0.0", 2, 5000, 5010));
         add(store::kIpPortFilter, ipRule("192.168.1.11", 3, 6000, 6001));
         // The port range is written high end first, 900 to 800, so the expected file also fixes
         // what becomes of a reversed range.
         add(store::kIpPortFilter, ipRule("192.168.1.12", 1, 900, 800));
         // The last argument is the rule's state: '0' suspends it, and without the argument the
         // rule is in force.
         add(store::kIpPortFilter, ipRule("192.168.1.13", 1, 22, 22, '0'));
     }},
    {"ip_port_filter_off", "with the filter switch off no rule is rendered", [] {
         // The rule is stored while its switch is left unset, so the text shows that the switch
         // alone decides, not whether rules exist.
         add(store::kIpPortFilter, ipRule("192.168.1.10", 1, 80, 80));
     }},
    {"mac_filter", "a MAC rule in force drops everything forwarded from that MAC; a suspended one is left out",
     [] {
         setInt(store::kMacFilterEnabled, 1);
         add(store::kMacFilter, macRule("00:11:22:aa:bb:cc"));
         add(store::kMacFilter, macRule("00:11:22:aa:bb:cd", '0'));
     }},
    {"schedules",
     "scheduled rules are elements of their kernel weekdays' sets, keyed by the rule and its UTC hours; a window past midnight is split onto the next day",
     [] {
         setInt(store::kIpPortFilterEnabled, 1);
         setInt(store::kMacFilterEnabled, 1);
         // Each rule is held in a variable and passed to its schedule as well, because a schedule
         // finds its rule by the rule's own fields.
         const auto office = ipRule("192.168.1.20", 1, 443, 443);
         const auto night = macRule("00:11:22:33:44:55");
         const auto sunday = macRule("00:11:22:33:44:66");
         add(store::kIpPortFilter, office);
         add(store::kMacFilter, night);
         add(store::kMacFilter, sunday);
         // Days are numbered from 1 for Monday to 7 for Sunday. The hour here has one digit, 8:30,
         // while others have two, so both spellings are read.
         add(store::kSchedule, ipSchedule(office, "1,2,3,4,5", "8:30", "17:00"));
         // Friday's window ends on Saturday at 06:30 and Saturday's on Sunday at 06:30, so
         // Saturday holds two pieces of this rule: the morning left from Friday and its own
         // evening from 22:00.
         add(store::kSchedule, macSchedule(night, "5,6", "22:00", "06:30"));
         // The spill past midnight also crosses the end of the week here: Sunday 23:00 runs on
         // into Monday 01:00, so day 7 has to be followed by day 1.
         add(store::kSchedule, macSchedule(sunday, "7", "23:00", "01:00"));
     }},
    {"schedules_not_in_force",
     "a schedule with no day keeps its rule out; so does one that cannot be read; other rules' schedules do not apply",
     [] {
         setInt(store::kIpPortFilterEnabled, 1);
         const auto noDay = ipRule("192.168.1.30", 1, 25, 25);
         const auto broken = ipRule("192.168.1.31", 2, 53, 53);
         // This rule has no schedule of its own and stays in force all the time, beside two rules
         // that their schedules keep out.
         const auto plain = ipRule("192.168.1.32", 1, 25, 25);
         add(store::kIpPortFilter, noDay);
         add(store::kIpPortFilter, broken);
         add(store::kIpPortFilter, plain);
         add(store::kSchedule, ipSchedule(noDay, "", "00:00", "23:59"));
         // Hours 25 and 26 do not exist. An unreadable schedule keeps its rule out instead of
         // leaving it in force at all hours.
         add(store::kSchedule, ipSchedule(broken, "1,2", "25:00", "26:00"));
         // Same host and protocol as the plain rule but ports 25 to 26 instead of 25 to 25: one
         // differing field is enough for the schedule to belong to another rule.
         add(store::kSchedule, ipSchedule(ipRule("192.168.1.32", 1, 25, 26), "1", "00:00", "01:00"));
     }},
    {"port_forward",
     "forwards map WAN port p to lanPortFrom + (p - wanPortFrom) on the rule's protocols; unusable rules are left out",
     [] {
         setInt(store::kPortForwardEnabled, 1);
         add(store::kPortForward, forward("192.168.1.50", 8080, 8080, 80, 80, 1));
         // By the formula WAN port 5002 goes to 6000 + (5002 - 5000) = 6002, for TCP and UDP
         // alike.
         add(store::kPortForward, forward("192.168.1.51", 5000, 5003, 6000, 6003, 3));
         add(store::kPortForward, forward("192.168.1.52", 27015, 27020, 27015, 27020, 2));
         // Just the first WAN port is given, the other three ports are zero, so the expected file
         // fixes how zeros are read.
         add(store::kPortForward, forward("192.168.1.53", 2222, 0, 0, 0, 1));
         // Shifted by one, the last port of this range would land on 65534 + 2 = 65536, one past
         // the highest port.
         add(store::kPortForward, forward("192.168.1.54", 65533, 65535, 65534, 65535, 1));
         add(store::kPortForward, forward("0.0.0.0", 21, 21, 21, 21, 1));
     }},
    {"port_forward_off", "with forwarding switched off no forward is rendered", [] {
         add(store::kPortForward, forward("192.168.1.50", 8080, 8080, 80, 80, 1));
     }},
    {"dmz_and_remote",
     "remote management on its own port is redirected to the management server; forwards win over the DMZ host",
     [] {
         setInt(store::kRemoteEnabled, 1);
         // 8443 differs from the server port 80 in kInterfaces, which is why a redirect is needed
         // at all; the case after this one uses 80 itself.
         setInt(store::kRemotePort, 8443);
         setInt(store::kPortForwardEnabled, 1);
         add(store::kPortForward, forward("192.168.1.50", 8080, 8080, 80, 80, 1));
         setInt(store::kDmzEnabled, 1);
         // The store takes the DMZ host as four raw bytes, not as text, so the address is
         // converted into a buffer first.
         uint8_t host[4];
         address(host, "192.168.1.99");
         apmib_set(store::kDmzAddress, host);
     }},
    {"remote_same_port_ping_vpn",
     "remote management on the server's own port; WAN ping filter on; every VPN pass-through on",
     [] {
         setInt(store::kRemoteEnabled, 1);
         // The same number as the server port in kInterfaces. Changing either one turns this into
         // the redirect case above.
         setInt(store::kRemotePort, 80);
         setInt(store::kWanPingFilter, 1);
         setInt(store::kL2tpPassThru, 1);
         setInt(store::kPptpPassThru, 1);
         setInt(store::kIpsecPassThru, 1);
     }},
    {"switched_off_services",
     "remote management and DMZ switched off or unusable leave no trace but notes",
     [] {
         setInt(store::kRemoteEnabled, 0);
         // The port is a usable one, so it is the switch set to 0 that keeps remote management
         // closed.
         setInt(store::kRemotePort, 8443);
         setInt(store::kDmzEnabled, 1);  // with no host stored
         setInt(store::kL2tpPassThru, 1);
         setInt(store::kPptpPassThru, 0);
         // 7 is neither 0 nor 1, so the expected file also fixes how an odd switch value is read.
         setInt(store::kIpsecPassThru, 7);
     }},
    {"remote_bad_port", "a remote management port outside 1..65535 opens nothing", [] {
         setInt(store::kRemoteEnabled, 1);
         // Cut down to 16 bits, 70000 would become 70000 - 65536 = 4464, a valid port. The case
         // shows that the value is judged at its full width.
         setInt(store::kRemotePort, 70000);
     }},
    {"qos",
     "QoS is the shaper's (tc and table inet webcfg_qos): the firewall's own table carries none of it",
     [] {
         // Both kinds of QoS are switched on and given entries, so their absence from the expected
         // text comes from the renderer and not from an empty store.
         setInt(store::kIpQosEnabled, 1);
         setInt(store::kIpQosUplink, 20000);
         setInt(store::kIpQosDownlink, 100000);
         add(store::kIpQos, qosRule("192.168.1.10", "192.168.1.20", 1000, 8000));
         // The address range runs backwards, from .40 down to .30.
         add(store::kIpQos, qosRule("192.168.1.40", "192.168.1.30", 0, 512));
         add(store::kIpQos, qosRule("192.168.1.60", "192.168.1.60", 256, 0));
         add(store::kIpQos, qosRule("", "", 100, 100));
         setInt(store::kMacQosEnabled, 1);
         // The list mixes MAC addresses written with colons, with dashes and with no separator, an
         // entry that is no address, and the numbers 1, 2 and 3 after the hash sign.
         char list[] = "00:11:22:33:44:55#1;AA-BB-CC-DD-EE-FF#2;001122334466#1;garbage#1;00:11:22:33:44:77#3";
         apmib_set(store::kMacQosList, list);
     }},
    {"schedules_east_of_utc",
     "a zone nine hours east: a Thursday morning window falls on Wednesday and Thursday in UTC",
     [] {
         setInt(store::kIpPortFilterEnabled, 1);
         const auto morning = ipRule("192.168.1.20", 3, 8000, 8000);
         add(store::kIpPortFilter, morning);
         // Nine hours back, 8:00 on Thursday is 23:00 UTC on Wednesday and 9:00 is 00:00 UTC on
         // Thursday, so the window touches two UTC days.
         add(store::kSchedule, ipSchedule(morning, "4", "8:00", "9:00"));
     },
     eastOfUtc()},
    {"schedules_overlapping",
     "pieces of one day that overlap take only the ports and minutes earlier ones left: interval sets refuse overlaps",
     [] {
         setInt(store::kIpPortFilterEnabled, 1);
         setInt(store::kMacFilterEnabled, 1);
         // One rule with two schedules that overlap on the same day: 8:00 to 12:00 comes first, so
         // the second, 10:00 to 14:00, adds just the time after the first ends.
         const auto twice = macRule("00:11:22:33:44:77");
         const auto range = ipRule("192.168.1.30", 1, 1000, 2000);
         const auto inside = ipRule("192.168.1.30", 1, 1500, 1500);
         const auto everyHost = ipRule("0.0.0.0", 3, 80, 80);
         add(store::kMacFilter, twice);
         add(store::kIpPortFilter, range);
         add(store::kIpPortFilter, inside);
         add(store::kIpPortFilter, everyHost);
         add(store::kSchedule, macSchedule(twice, "1", "8:00", "12:00"));
         add(store::kSchedule, macSchedule(twice, "1", "10:00", "14:00"));
         add(store::kSchedule, ipSchedule(range, "1", "9:00", "10:00"));
         // Port 1500 lies within the range above and the two windows share 9:30 to 10:00. The
         // range has that piece already, so this rule adds port 1500 for the remainder, up to
         // 11:00.
         add(store::kSchedule, ipSchedule(inside, "1", "9:30", "11:00"));
         // A window over the whole of Tuesday for every host, on a day that none of the other
         // schedules here use.
         add(store::kSchedule, ipSchedule(everyHost, "2", "0:00", "23:59"));
     }},
    {"schedules_daylight_saving",
     "an offset change within the year renders the windows before and after it, in day chains and sets of their own behind meta time guards; loopback and counters off",
     [] {
         setInt(store::kMacFilterEnabled, 1);
         const auto evening = macRule("00:11:22:33:44:55");
         add(store::kMacFilter, evening);
         // The same local window has two UTC forms: 21:00 to 22:30 at one hour east, 20:00 to
         // 21:30 at two. The change comes early on a Sunday, so that Sunday's evening already
         // follows the second.
         add(store::kSchedule, macSchedule(evening, "7", "22:00", "23:30"));
         setInt(store::kPortForwardEnabled, 1);
         // With a forward in the store, loopback being off has something to leave out of the text.
         add(store::kPortForward, forward("192.168.1.50", 8080, 8080, 80, 80, 1));
     },
     beforeDaylightSaving()},
    {"unusable_values",
     "a full shifted port range is one element of each map, however long; QoS rates, however large, leave the firewall's table alone",
     [] {
         setInt(store::kIpQosEnabled, 1);
         setInt(store::kIpQosUplink, 1000000000);
         setInt(store::kIpQosDownlink, -1);
         // 4000000000 does not fit a signed 32-bit integer, hence the unsigned literal.
         add(store::kIpQos, qosRule("192.168.1.10", "192.168.1.20", 4000000000u, 1000));
         setInt(store::kPortForwardEnabled, 1);
         // Each port moves up by one, so the offset is 1 for the whole range; port 65535 plus 1
         // would be 65536, past the highest port.
         add(store::kPortForward, forward("192.168.1.50", 1, 65535, 2, 65535, 3));
         // Ports 1000 to 1003 lie within the range above, which has already taken them for TCP, so
         // nothing is left for this rule.
         add(store::kPortForward, forward("192.168.1.51", 1000, 1003, 2000, 2003, 1));
     }},
    {"overlaps",
     "of overlapping forwards, filters and QoS ranges the earlier rule takes what both claim",
     [] {
         setInt(store::kPortForwardEnabled, 1);
         add(store::kPortForward, forward("192.168.1.50", 1000, 2000, 1000, 2000, 1));
         // The rule before has TCP 1000 to 2000, so this one gets TCP 2001 to 2500 and, as
         // protocols are claimed apart, the full 1500 to 2500 for UDP.
         add(store::kPortForward, forward("192.168.1.51", 1500, 2500, 1500, 2500, 3));
         // Wholly inside the first rule's TCP range, so it gets no port.
         add(store::kPortForward, forward("192.168.1.52", 1200, 1300, 1200, 1300, 1));
         setInt(store::kIpPortFilterEnabled, 1);
         add(store::kIpPortFilter, ipRule("192.168.1.10", 1, 80, 80));
         // TCP 80 was taken one line up; of this rule for both protocols UDP 80 remains.
         add(store::kIpPortFilter, ipRule("192.168.1.10", 3, 80, 80));
         // Port 80 is gone, so the range splits into 70 to 79 and 81 to 90.
         add(store::kIpPortFilter, ipRule("192.168.1.10", 1, 70, 90));   // around the single port
         // 85 to 90 went to the range before, which leaves 91 to 100.
         add(store::kIpPortFilter, ipRule("192.168.1.10", 1, 85, 100));  // past the range before
         add(store::kIpPortFilter, ipRule("0.0.0.0", 2, 60000, 65535));
         // The rule before holds UDP 60000 to 65535 for every host, so 1 to 59999 remains here.
         add(store::kIpPortFilter, ipRule("0.0.0.0", 2, 1, 65535));
         setInt(store::kMacFilterEnabled, 1);
         add(store::kMacFilter, macRule("00:11:22:aa:bb:cc"));
         // The same address a second time: the first rule has it, and a set cannot usefully hold
         // it twice.
         add(store::kMacFilter, macRule("00:11:22:aa:bb:cc"));
         setInt(store::kIpQosEnabled, 1);
         add(store::kIpQos, qosRule("192.168.1.10", "192.168.1.20", 1000, 1000));
         add(store::kIpQos, qosRule("192.168.1.15", "192.168.1.30", 2000, 0));
     }},
    {"carried_counts",
     "the counts in force go to the same rules and elements; a scheduled rule's pieces keep each their own; "
     "a rule not in the listing and a map without counters get none",
     carriedCountsStore, RenderOptions{}, kCarriedListing},
    {"seeded_counts", "seeded from the saved counts, each identity's count goes on its first rule or element only",
     carriedCountsStore, RenderOptions{}, nullptr, kSavedCounts},
    {"qos_off", "with both QoS switches off nothing is policed or prioritised", [] {
         // Entries are stored but neither switch is set, the reverse of a store with switches on
         // and no entries.
         add(store::kIpQos, qosRule("192.168.1.10", "192.168.1.20", 1000, 8000));
         char list[] = "00:11:22:33:44:55#1";
         apmib_set(store::kMacQosList, list);
     }},
};

// Gives the file as it stands, newlines included, because the comparison is exact. A file that
// cannot be opened gives an empty string, which is why RendersExactly checks that it exists before
// calling this.
std::string readFile(const fs::path &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The LAN bridge, the WAN interface and the management server's own port. The expected files
// contain these values, so changing one means rewriting them.
const sysconfig::Interfaces kInterfaces{"br-lan", "wan0", 80};

// Gives each test a directory of its own, so no case sees the store of another. Both parameterised
// tests run on this fixture, once per row of kCases.
class GoldenRuleset : public ::testing::TestWithParam<GoldenCase> {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array,
        // filled anew for each test.
        char pattern[] = "/tmp/webcfg-golden-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The overload with an error code does not throw, so a failed cleanup cannot turn into a
        // test failure.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // Takes a case along the whole path: fill a new store, commit and close it, read it back as a
    // config, render the text and put the counts in. The checks are EXPECT because gtest's ASSERT
    // returns without a value and cannot stand in a function that returns a string.
    std::string render(const GoldenCase &c) {
        const std::string path = dir_ + "/config.db";
        EXPECT_EQ(apmib_open(path.c_str(), 0), 1) << apmib_last_error();
        // The fixture functions write to whichever store is open and take no handle, so setup has
        // to run between apmib_open and apmib_close.
        c.setup();
        // readConfig is handed just the path, so the values have to be committed and the store
        // closed before it runs.
        EXPECT_EQ(apmib_update_web(store::kCommitWeb), 1);
        apmib_close();
        sysconfig::FirewallConfig config;
        std::string why;
        EXPECT_TRUE(sysconfig::readConfig(path.c_str(), config, why)) << why;
        const std::string text = sysconfig::renderRuleset(config, kInterfaces, c.options);
        // Stays empty for a case with neither listing nor seed; the text still goes through
        // withCounts, so every case covers that step too.
        sysconfig::CarriedCounts counts;
        if (c.listing) {
            EXPECT_TRUE(sysconfig::readListedCounts(c.listing, std::strlen(c.listing), counts, why)) << why;
        }
        // Listing and seed would fill the same counts, and no row of kCases sets both.
        if (c.seed) {
            EXPECT_TRUE(sysconfig::readSeedCounts(c.seed, std::strlen(c.seed), counts, why)) << why;
        }
        return sysconfig::withCounts(text, counts);
    }
    std::string dir_;
};

TEST_P(GoldenRuleset, RendersExactly) {
    const GoldenCase &c = GetParam();
    const fs::path expected = fs::path(FIREWALL_CASES_DIR) / (std::string(c.name) + ".nft");
    const std::string text = render(c);
    const char *update = std::getenv("WEBCFG_UPDATE_GOLDEN");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // readFile opens it below. With the update on, the comparison is against the text just
    // written.
    if (update && std::string(update) == "1") std::ofstream(expected) << text;
    // Stops here if a new case has no expected file yet, naming the path, instead of showing the
    // whole text as a difference from nothing.
    ASSERT_TRUE(fs::exists(expected)) << expected;
    EXPECT_EQ(text, readFile(expected)) << c.intent;
}

// Looks at the expected file on disk, not at the renderer's output: RendersExactly ties the two
// together, so both tests are needed to show that nft accepts what is rendered.
TEST_P(GoldenRuleset, ExpectedTextPassesNftCheck) {
    const GoldenCase &c = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "nft -c needs root; not root here";
    if (access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft is not installed";
    const fs::path expected = fs::path(FIREWALL_CASES_DIR) / (std::string(c.name) + ".nft");
    // popen passes on standard output alone, so nft's error messages are sent there to reach the
    // failure message.
    const std::string command = "/usr/sbin/nft -c -f '" + expected.string() + "' 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // The output is read to its end first; closing the pipe earlier could cut nft off while it
    // still writes. pclose returns a wait status, not an exit code, so the code is taken out after
    // checking that the process ended normally.
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.intent << "\n" << output;
}

// The same store renders the same text: nothing of the moment goes in.
TEST(GoldenRulesetRepeat, SameStoreSameText) {
    char pattern[] = "/tmp/webcfg-golden-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string path = std::string(pattern) + "/config.db";
    ASSERT_EQ(apmib_open(path.c_str(), 0), 1);
    // Index 5 is the schedules case, whose text depends on days and hours and so is the likeliest
    // to pick up something of the moment.
    kCases[5].setup();
    apmib_update_web(store::kCommitWeb);
    apmib_close();
    // Two separate reads of one store, so the comparison covers readConfig as well as the
    // renderer.
    sysconfig::FirewallConfig first, second;
    std::string why;
    ASSERT_TRUE(sysconfig::readConfig(path.c_str(), first, why)) << why;
    ASSERT_TRUE(sysconfig::readConfig(path.c_str(), second, why)) << why;
    EXPECT_EQ(sysconfig::renderRuleset(first, kInterfaces), sysconfig::renderRuleset(second, kInterfaces));
    fs::remove_all(pattern);
}

// A shifted forward's port is the sum of the rows of each set bit of its
// offset, modulo 2^16: checked for every port, for one offset of each bit
// alone and for offsets with long carry runs (one, all bits, a shift down).
unsigned addByRows(unsigned port, unsigned offset) {
    // Goes from the lowest bit up and adds one set bit at a time, the carry included. For port 3
    // and offset 1 the matching row must flip 7, as 3 xor 7 is 4.
    for (unsigned bit = 0; bit < 16; ++bit) {
        if (!(offset & (1u << bit))) continue;
        for (const sysconfig::PortAddStep &step : sysconfig::portAddSteps(bit))
            if ((port & step.mask) == step.match) {
                // The first matching row ends the search for this bit. The port has changed by
                // now, so going on could match a later row and add the same bit twice.
                port ^= step.flip;
                break;
            }
    }
    // A carry out of bit 15 is dropped: 65535 plus 1 has to come out as 0, with all sixteen bits
    // flipped.
    return port;
}

TEST(PortShift, RowsAddTheOffsetToEveryPort) {
    // The shift down is WAN 40000 to LAN 1000: -39000 becomes 26536 modulo 65536, and 40000 +
    // 26536 wraps round to 1000. 0x5555 and 0xaaaa set every other bit, so between them they use
    // the rows of all sixteen.
    std::vector<unsigned> offsets{1, 10000, 0xffff, 0x8000, (1000u - 40000u) & 0xffff, 0x5555, 0xaaaa};
    for (unsigned bit = 0; bit < 16; ++bit) offsets.push_back(1u << bit);
    // 23 offsets by 65536 ports make about 1.5 million sums. ASSERT stops at the first wrong one,
    // where EXPECT could print a line for each.
    for (unsigned offset : offsets)
        for (unsigned port = 0; port < 65536; ++port)
            ASSERT_EQ(addByRows(port, offset), (port + offset) & 0xffff) << "port " << port << " offset " << offset;
}

// The largest stores of forwards: 255 rules each shifting the whole port
// range by one (the first takes it all), and 255 shifted ranges of their own
// with 255 offsets. A shifted range is one element of each map, however long,
// so the ruleset stays small and nftables takes it.
struct ForwardStore {
    const char *name;
    std::function<PortForwardEntry(int)> rule;
};
const ForwardStore kForwardStores[] = {
    {"full_ranges", [](int i) { return forward(("192.168.1." + std::to_string(i + 1)).c_str(), 1, 65535, 2, 65535, 3); }},
    {"disjoint_ranges",
     [](int i) {
         // Blocks of 256 ports that do not overlap: rule 0 has 1 to 256, rule 254 has 65025 to
         // 65280. Each is shifted by i + 1, so the last one ends at 65280 + 255 = 65535 and still
         // fits.
         const unsigned from = 1 + 256u * static_cast<unsigned>(i);
         return forward(("192.168.1." + std::to_string(i + 1)).c_str(), from, from + 255, from + 1 + i, 0, 3);
     }},
};

TEST(RulesetBounds, FullTablesOfShiftedRangesStaySmallAndLoad) {
    for (const ForwardStore &store : kForwardStores) {
        // Built in memory without a store, as what counts here is the size of the rendered text
        // and not how the rules are read.
        sysconfig::FirewallConfig config;
        config.portForwardEnabled = 1;
        for (int i = 0; i < 255; ++i) config.portForwards.push_back(store.rule(i));
        const std::string text = sysconfig::renderRuleset(config, kInterfaces);
        // One element per port would mean up to 65535 of them for each protocol, far beyond this
        // bound of 256 KiB.
        EXPECT_LT(text.size(), 256u * 1024) << store.name;
        if (geteuid() != 0 || access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft -c needs root and nft";
        char pattern[] = "/tmp/webcfg-bounds-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const std::string path = std::string(pattern) + "/full.nft";
        std::ofstream(path) << text;
        // unshare gives nft an empty network namespace, so the check does not depend on tables the
        // machine has loaded, and -c checks without applying. Standard output is dropped while
        // errors still reach the test log.
        const int status = std::system(("unshare -n /usr/sbin/nft -c -f '" + path + "' >/dev/null").c_str());
        fs::remove_all(pattern);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << store.name;
    }
}

// The case name becomes the end of the test name, so one case can be picked by a filter such as
// Cases/GoldenRuleset.RendersExactly/schedules.
INSTANTIATE_TEST_SUITE_P(Cases, GoldenRuleset, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GoldenCase> &info) { return std::string(info.param.name); });

}  // namespace
