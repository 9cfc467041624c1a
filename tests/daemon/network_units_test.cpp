// The daemon's readings of the network: nft's counters, the neighbour
// table, lease files, and programs that fail or hang.
#include "daemon/accounts/sessions.h"
#include "daemon/api/hook_runner.h"
#include "daemon/operations/bounded_command.h"
#include "daemon/operations/lan_hosts.h"
#include "daemon/operations/nft_counters.h"
#include "daemon/operations/safe_mode.h"
#include "daemon/operations/stored_rules.h"
#include "platform/apmib.h"
#include "platform/store_ids.h"
#include "store/apmib_store.h"
#include "store/versions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace webcfgd;

namespace {

// A listing as nft 1.0 prints it: one stored rule rendered twice (TCP and
// UDP), one counting into a named counter, one on a schedule, a rule of
// the router's own with no identity.
constexpr const char *kListing = R"({"nftables": [
 {"metainfo": {"version": "1.0.6", "json_schema_version": 1}},
 {"table": {"family": "inet", "name": "webcfg", "handle": 1}},
 {"counter": {"family": "inet", "name": "r_00000000000000bb", "table": "webcfg", "handle": 2, "packets": 7, "bytes": 700}},
 {"chain": {"family": "inet", "table": "webcfg", "name": "forward", "handle": 1}},
 {"rule": {"chain": "forward", "handle": 3, "comment": "ip_port_filter 00000000000000aa",
   "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": 80}},
            {"counter": {"packets": 3, "bytes": 180}}, {"drop": null}]}},
 {"rule": {"chain": "forward", "handle": 4, "comment": "ip_port_filter 00000000000000aa",
   "expr": [{"counter": {"packets": 2, "bytes": 120}}, {"drop": null}]}},
 {"rule": {"chain": "forward", "handle": 5, "comment": "mac_filter 00000000000000bb",
   "expr": [{"counter": "r_00000000000000bb"}, {"drop": null}]}},
 {"rule": {"chain": "forward", "handle": 6, "comment": "scheduled 00000000000000cc",
   "expr": [{"match": {"op": "==", "left": {"meta": {"key": "day"}}, "right": {"set": ["Monday", "Tuesday"]}}},
            {"match": {"op": "==", "left": {"meta": {"key": "hour"}}, "right": {"range": ["08:00", "17:00"]}}},
            {"counter": {"packets": 0, "bytes": 0}}, {"drop": null}]}},
 {"rule": {"chain": "forward", "handle": 7, "comment": "scheduled 00000000000000cc",
   "expr": [{"match": {"op": "==", "left": {"meta": {"key": "day"}}, "right": "Sunday"}},
            {"match": {"op": "==", "left": {"meta": {"key": "hour"}}, "right": {"range": ["22:00", "23:59:59"]}}},
            {"counter": {"packets": 1, "bytes": 60}}, {"drop": null}]}},
 {"rule": {"chain": "forward", "handle": 8, "expr": [{"counter": {"packets": 99, "bytes": 9900}}, {"accept": null}]}}
]})";

}  // namespace

// Worked totals: the two rules marked aa give 3 + 2 = 5 packets and 180 + 120 = 300 bytes. The bb
// rule merely refers to r_00000000000000bb, so its 7 packets come from that counter's own object.
// The two cc rules give 0 + 1 = 1.
TEST(NftCounters, SumsEachIdentitysRulesAndNamedCounters) {
    CountsByIdentity counts;
    std::string why;
    // The time is a weekday counted from Sunday as 0, then seconds since midnight: Wednesday,
    // 43200. It lies outside both windows of cc, whose packets are summed all the same.
    ASSERT_TRUE(parseNftCounters(kListing, LocalTime{3, 12 * 3600}, counts, why)) << why;
    // The size is checked before the lookups, because operator[] on a standard map adds an entry
    // for a key it does not find.
    ASSERT_EQ(counts.size(), 3u) << "the rule without an identity counts for no stored rule";
    EXPECT_EQ(counts["00000000000000aa"].packets, 5u);
    EXPECT_EQ(counts["00000000000000aa"].bytes, 300u);
    EXPECT_EQ(counts["00000000000000bb"].packets, 7u) << "a named counter counts once, not per reference";
    EXPECT_EQ(counts["00000000000000cc"].packets, 1u);
    // Neither aa nor bb has a day or hour match, so the time given to the parser does not matter
    // to them.
    EXPECT_TRUE(counts["00000000000000aa"].inForce());
    EXPECT_TRUE(counts["00000000000000bb"].inForce());
}

// Rules of one kind are elements of named sets and maps with a counter each;
// a map element is [key, value], and one identity may have several.
TEST(NftCounters, SumsSetAndMapElementsByTheirComments) {
    // The second mac_block element is a bare string with neither comment nor counter. It must be
    // passed over without an error and without an entry, which leaves dd and ee.
    constexpr const char *kElements = R"({"nftables": [
 {"set": {"family": "inet", "name": "mac_block", "table": "webcfg", "type": "ether_addr", "elem": [
   {"elem": {"val": "00:11:22:aa:bb:cc", "comment": "id:00000000000000dd", "counter": {"packets": 4, "bytes": 400}}},
   "00:11:22:aa:bb:ce"]}},
 {"map": {"family": "inet", "name": "forward_tcp_host", "table": "webcfg", "type": "inet_service", "map": "ipv4_addr",
   "elem": [[{"elem": {"val": {"range": [1000, 2000]}, "comment": "id:00000000000000ee", "counter": {"packets": 2, "bytes": 80}}}, "192.168.1.50"],
            [{"elem": {"val": 3000, "comment": "id:00000000000000ee", "counter": {"packets": 1, "bytes": 40}}}, "192.168.1.50"]]}}
]})";
    CountsByIdentity counts;
    std::string why;
    // A default time will do, since no element here carries a schedule.
    ASSERT_TRUE(parseNftCounters(kElements, LocalTime{}, counts, why)) << why;
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts["00000000000000dd"].packets, 4u);
    // The range 1000 to 2000 and the single port 3000 share identity ee: 2 + 1 = 3 packets and 80
    // + 40 = 120 bytes.
    EXPECT_EQ(counts["00000000000000ee"].packets, 3u);
    EXPECT_EQ(counts["00000000000000ee"].bytes, 120u);
    EXPECT_TRUE(counts["00000000000000ee"].inForce());
}

// Two rules of the listing carry identity cc: Monday and Tuesday 08:00 to 17:00, and Sunday 22:00
// to 23:59:59. Being inside one of them is enough, but day and hour must match within the same
// rule: Sunday noon fits the hours of the first and the day of the second, and is not in force.
TEST(NftCounters, ScheduledRuleIsInForceOnlyInsideOneOfItsWindows) {
    struct Case {
        const char *when;
        LocalTime now;
        bool inForce;
    };
    // Days count from Sunday as 0, so 1 is Monday and 3 is Wednesday. The first second, 28800,
    // belongs to the window; 61201 is one second past 17:00.
    const Case cases[] = {
        {"Monday noon", {1, 12 * 3600}, true},
        {"Monday at the window's first second", {1, 8 * 3600}, true},
        {"Monday just after the window", {1, 17 * 3600 + 1}, false},
        {"Wednesday noon", {3, 12 * 3600}, false},
        {"Sunday 23:00, the second window", {0, 23 * 3600}, true},
        {"Sunday noon", {0, 12 * 3600}, false},
    };
    for (const Case &c : cases) {
        CountsByIdentity counts;
        std::string why;
        // The listing is parsed afresh for each case because the time goes in here; inForce()
        // takes no argument and reports what the parse concluded.
        ASSERT_TRUE(parseNftCounters(kListing, c.now, counts, why));
        // The timed mark has to be set outside the windows too, so that a scheduled rule at rest
        // can be told from one with no schedule.
        EXPECT_TRUE(counts["00000000000000cc"].timed) << c.when;
        EXPECT_EQ(counts["00000000000000cc"].inForce(), c.inForce) << c.when;
    }
}

// A scheduled block is elements of its kernel weekday's sets, keyed by the
// rule and ending in its UTC hours: in force when one element's day and
// hours hold now.
TEST(NftCounters, ScheduledElementIsInForceOnlyOnItsSetsDayInsideItsHours) {
    constexpr const char *kScheduled = R"({"nftables": [
 {"set": {"family": "inet", "name": "ip_port_schedule_mon", "table": "webcfg", "elem": [
   {"elem": {"val": {"concat": ["192.168.1.20", "tcp", 443, {"range": ["08:30", "17:00:59"]}]},
             "comment": "id:00000000000000cc", "counter": {"packets": 2, "bytes": 120}}}]}},
 {"set": {"family": "inet", "name": "port_schedule_udp_sun_next", "table": "webcfg", "elem": [
   {"elem": {"val": {"concat": [{"range": [1000, 2000]}, {"range": ["22:00", "23:59:59"]}]},
             "comment": "id:00000000000000cc", "counter": {"packets": 1, "bytes": 60}}}]}},
 {"set": {"family": "inet", "name": "mac_block", "table": "webcfg", "elem": [
   {"elem": {"val": "00:11:22:aa:bb:cc", "comment": "id:00000000000000dd", "counter": {"packets": 4, "bytes": 400}}}]}}
]})";
    struct Case {
        const char *when;
        LocalTime now;
        bool inForce;
    };
    const Case cases[] = {
        {"Monday noon", {1, 12 * 3600}, true},
        {"Monday at 17:00:59, the window's last second", {1, 17 * 3600 + 59}, true},
        {"Monday 17:01", {1, 17 * 3600 + 60}, false},
        {"Tuesday noon, another day's set", {2, 12 * 3600}, false},
        {"Sunday 23:00, the set for after the offset change", {0, 23 * 3600}, true},
    };
    for (const Case &c : cases) {
        CountsByIdentity counts;
        std::string why;
        ASSERT_TRUE(parseNftCounters(kScheduled, c.now, counts, why)) << why;
        EXPECT_EQ(counts["00000000000000cc"].packets, 3u);
        EXPECT_TRUE(counts["00000000000000cc"].timed) << c.when;
        EXPECT_EQ(counts["00000000000000cc"].inForce(), c.inForce) << c.when;
        EXPECT_FALSE(counts["00000000000000dd"].timed) << "a set that is no schedule's";
    }
}

// The length is that of the whole run, so 17 digits are not cut down to the first 16. Other
// characters end a run: in "id=0123456789abcdef;x" the "d" before "=" is a hex digit, but a run of
// one.
TEST(NftCounters, IdentityIsARunOfExactlySixteenHexDigits) {
    EXPECT_EQ(identityIn("rule 0123456789abcdef"), "0123456789abcdef");
    EXPECT_EQ(identityIn("id=0123456789abcdef;x"), "0123456789abcdef");
    EXPECT_EQ(identityIn("0123456789abcdef0"), "") << "17 digits are no identity";
    EXPECT_EQ(identityIn("deadbeef"), "");
    EXPECT_EQ(identityIn(""), "");
}

// The inputs fail at different depths: no text, no JSON, JSON whose top level is an array, and the
// right key holding a number instead of an array. Each must also leave a reason in why.
TEST(NftCounters, TextThatIsNotTheListingIsRefused) {
    for (const char *bad : {"", "not json", "[]", "{\"nftables\": 3}"}) {
        CountsByIdentity counts;
        std::string why;
        EXPECT_FALSE(parseNftCounters(bad, LocalTime{}, counts, why)) << bad;
        EXPECT_FALSE(why.empty());
    }
}

TEST(Neighbours, KeepsIpv4EntriesWithAMacAddress) {
    // The first entry mixes upper and lower case in its MAC to show that it comes back in lower
    // case, as the state does. The third has no lladdr and the fourth is IPv6, so two of the four
    // remain.
    const char *json = R"([{"dst":"192.168.77.10","dev":"br-lan","lladdr":"02:AA:bb:cc:dd:01","state":["REACHABLE"]},
        {"dst":"192.168.77.20","dev":"br-lan","lladdr":"02:aa:bb:cc:dd:02","state":["STALE"]},
        {"dst":"192.168.77.30","dev":"br-lan","state":["FAILED"]},
        {"dst":"fd00::1","dev":"br-lan","lladdr":"02:aa:bb:cc:dd:03","state":["REACHABLE"]}])";
    std::vector<Neighbour> found;
    std::string why;
    ASSERT_TRUE(parseNeighbours(json, found, why));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].ip, "192.168.77.10");
    EXPECT_EQ(found[0].mac, "02:aa:bb:cc:dd:01");
    EXPECT_EQ(found[0].state, "reachable");
    EXPECT_EQ(found[1].state, "stale");
    // Plain text in place of JSON is an error, not an empty table.
    EXPECT_FALSE(parseNeighbours("Cannot find device", found, why));
}

// ip -s: a device is heard from when a reply confirms it or a packet of its
// own updates it, whichever came later.
TEST(Neighbours, HeardFromAtTheLaterOfConfirmedAndUpdated) {
    const char *json = R"([{"dst":"192.168.77.10","lladdr":"02:aa:bb:cc:dd:01","used":3,"confirmed":40,"updated":7,"state":["STALE"]},
        {"dst":"192.168.77.20","lladdr":"02:aa:bb:cc:dd:02","confirmed":5,"updated":90,"state":["REACHABLE"]},
        {"dst":"192.168.77.30","lladdr":"02:aa:bb:cc:dd:03","state":["PERMANENT"]}])";
    std::vector<Neighbour> found;
    std::string why;
    ASSERT_TRUE(parseNeighbours(json, found, why));
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].heardAgo, 7);
    EXPECT_EQ(found[1].heardAgo, 5);
    EXPECT_EQ(found[2].heardAgo, -1) << "without ip -s's ages it is unknown, not now";
}

TEST(Leases, NamesByMacFromTheCommonLeaseFile) {
    // Fields are expiry, MAC, IP, name and client id. A name of "*" means none was given. The duid
    // line and the blank line do not have this shape, yet they must be skipped without failing the
    // file.
    const std::string text =
        "1767225600 02:aa:bb:cc:dd:01 192.168.77.10 laptop 01:02:aa:bb:cc:dd:01\n"
        "1767225600 02:AA:BB:CC:DD:02 192.168.77.20 * *\n"
        "duid 00:01:00:01:2c:5e:11:22:02:aa:bb:cc:dd:ff\n"
        "\n";
    std::unordered_map<std::string, std::string> names;
    std::string why;
    ASSERT_TRUE(parseLeases(text, names, why)) << why;
    ASSERT_EQ(names.size(), 1u) << "a lease without a name gives none";
    EXPECT_EQ(names["02:aa:bb:cc:dd:01"], "laptop");
}

TEST(Leases, MalformedLineIsNamedInTheError) {
    struct Case {
        const char *line;
        const char *problem;
    };
    const Case cases[] = {
        {"soon 02:aa:bb:cc:dd:01 192.168.77.10 laptop *", "line 2: the expiry time is not a number"},
        {"1767225600 laptop 192.168.77.10 * *", "line 2: no MAC address"},
        {"1767225600 02:aa:bb:cc:dd:01 here laptop *", "line 2: no IP address"},
        {"1767225600 02:aa:bb:cc:dd:01 192.168.77.10", "line 2: no name"},
        {"1767225600 02:aa:bb:cc:dd:01 192.168.77.10 <b>x</b> *", "line 2: the name is not a host name"},
    };
    for (const Case &c : cases) {
        std::unordered_map<std::string, std::string> names;
        std::string why;
        EXPECT_FALSE(parseLeases(std::string("1767225600 02:aa:bb:cc:dd:09 192.168.77.9 ok *\n") + c.line, names, why))
            << c.line;
        // A substring search lets the error carry more text around the problem.
        EXPECT_NE(why.find(c.problem), std::string::npos) << why;
    }
}

TEST(BoundedCommand, CollectsOutputAndStatus) {
    // The two streams are kept apart: output holds stdout with its newline, while the stderr text
    // turns up in describeFailure(), without its newline.
    const CommandResult done = runBounded({"sh", "-c", "echo out; echo err >&2; exit 3"}, std::chrono::seconds(5), 100);
    EXPECT_EQ(done.end, CommandResult::End::Exited);
    EXPECT_EQ(done.status, 3);
    EXPECT_EQ(done.output, "out\n");
    EXPECT_EQ(describeFailure("x", done, std::chrono::seconds(5)), "x failed (exit status 3): err");
}

TEST(BoundedCommand, HungProgramIsKilledAtItsDeadline) {
    const auto start = std::chrono::steady_clock::now();
    // The child's own child holds the pipe too: both go.
    const CommandResult hung = runBounded({"sh", "-c", "sleep 30 & sleep 30"}, std::chrono::milliseconds(300), 100);
    EXPECT_EQ(hung.end, CommandResult::End::TimedOut);
    // Five seconds lies well above the 300 ms deadline and well below the 30 s sleeps. A runner
    // that killed the shell alone and then waited for the pipe to close would overrun it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(describeFailure("nft", hung, std::chrono::milliseconds(300)), "nft gave no answer within 300 ms");
}

TEST(BoundedCommand, OutputBeyondTheLimitIsCutAndAMissingProgramSaysSo) {
    const CommandResult big = runBounded({"sh", "-c", "head -c 100000 /dev/zero"}, std::chrono::seconds(5), 1000);
    // The output is zero bytes, so the size is compared: std::string counts them, where a C string
    // would end at the first.
    EXPECT_EQ(big.output.size(), 1000u);
    EXPECT_TRUE(big.truncated);
    const CommandResult missing = runBounded({"/nonexistent/nft"}, std::chrono::seconds(5), 1000);
    // rfind with position 0 tests for a prefix; whatever follows it in the message is left open.
    EXPECT_EQ(describeFailure("nft", missing, std::chrono::seconds(5)).rfind("nft could not be started", 0), 0u);
}

TEST(StoredRules, MacAddressesAreReadInEveryCommonForm) {
    EXPECT_EQ(normalMac("02AABBCCDD01"), "02:aa:bb:cc:dd:01");
    EXPECT_EQ(normalMac("02-aa-bb-cc-dd-01"), "02:aa:bb:cc:dd:01");
    // Five octets, or a digit outside hex as in the next line, give an empty string rather than a
    // partial address.
    EXPECT_EQ(normalMac("02:aa:bb:cc:dd"), "");
    EXPECT_EQ(normalMac("02:aa:bb:cc:dd:0g"), "");
}

TEST(SessionIds, AliveUntilLogoutOrExpiryAndNeverTheToken) {
    // The first duration is the idle limit, kept short so that the sleep below can outlast it
    // while the hour plays no part.
    Sessions sessions(std::chrono::milliseconds(200), std::chrono::hours(1), 4);
    const std::string first = sessions.open(false);
    const std::string second = sessions.open(false);
    const std::string id = Sessions::idOf(first);
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find(first), std::string::npos);
    EXPECT_TRUE(sessions.alive(id));
    // Closing takes the token, while alive() takes the id derived from it. The second session must
    // survive the first one's logout.
    EXPECT_TRUE(sessions.close(first));
    EXPECT_FALSE(sessions.alive(id)) << "logout";
    EXPECT_TRUE(sessions.alive(Sessions::idOf(second)));
    // 250 ms passes the 200 ms limit even when counted from the alive() check just above.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_FALSE(sessions.alive(Sessions::idOf(second))) << "idle expiry";
    for (const char *bad : {"", "not hex", "abcd"}) EXPECT_FALSE(sessions.alive(bad)) << bad;
    // A string that cannot be a token gets no id, and the loop above shows that an empty id is not
    // alive.
    EXPECT_EQ(Sessions::idOf("short"), "");
}

// The note is three fields parted by spaces: the version to return to, the deadline and the owner.
// The refused texts are empty, short of fields, or have a word where a number belongs.
TEST(SafeWindowNote, RoundTripsAndRefusesWhatItDidNotWrite) {
    SafeWindow window{12, 1767225600, "ab12"};
    SafeWindow back;
    EXPECT_EQ(windowText(window), "12 1767225600 ab12");
    ASSERT_TRUE(parseWindow(windowText(window), back));
    EXPECT_EQ(back.returnsTo, 12u);
    EXPECT_EQ(back.deadline, 1767225600);
    EXPECT_EQ(back.owner, "ab12");
    // An empty owner is written as "-" so that the third field stays present, and is read back as
    // empty.
    window.owner.clear();
    EXPECT_EQ(windowText(window), "12 1767225600 -");
    ASSERT_TRUE(parseWindow(windowText(window), back));
    EXPECT_EQ(back.owner, "") << "a window whose owner's daemon restarted";
    for (const char *bad : {"", "12", "12 soon -", "x 1 -"}) EXPECT_FALSE(parseWindow(bad, back)) << bad;
}

// The window's owner going idle past the session limit ends its session as
// a logout does: the watcher rolls back. The daemon's own limit is 30
// minutes, so this runs the window on a store of its own with a short one.
class SafeModeSession : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() writes the chosen name over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/webcfg-safe-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The rollback's apply finds no sysconf here, so nothing outside
        // the store is touched.
        const char *path = std::getenv("PATH");
        // The value is copied before setenv(), which may invalidate the pointer from getenv().
        savedPath_ = path ? path : "";
        setenv("PATH", dir_.c_str(), 1);
        ASSERT_EQ(apmib_open((dir_ + "/config.db").c_str(), 0), 1) << apmib_last_error();
    }
    void TearDown() override {
        // The store is closed before its directory is removed.
        apmib_close();
        setenv("PATH", savedPath_.c_str(), 1);
        std::filesystem::remove_all(dir_);
    }
    // Write and commit share one exclusive() call on the runner that SafeMode also gets, so the
    // watcher's rollback is not meant to come between them.
    void setPingFilter(int32_t value) {
        hooks.exclusive([&] {
            apmib_set(store::kWanPingFilter, &value);
            ASSERT_EQ(apmib_update_web(store::kCommitWeb), 1);
        });
    }
    int32_t pingFilter() {
        // Starting from -1 keeps a read that stored nothing distinct from both values the test
        // sets.
        int32_t value = -1;
        hooks.exclusive([&] { apmib_get(store::kWanPingFilter, &value); });
        return value;
    }
    unsigned version() {
        unsigned number = 0;
        hooks.exclusive([&] { number = apmib_version(); });
        return number;
    }
    bool windowOpen(SafeMode &safe, const std::string &token) {
        // The caller owns the returned tree. JSON null stands for no open window, and the answer
        // is taken before the tree is freed.
        cJSON *status = safe.statusFor(token);
        const bool open = !cJSON_IsNull(status);
        cJSON_Delete(status);
        return open;
    }

    // As a fixture member it outlives the SafeMode made in the test body, which is given this
    // runner.
    HookRunner hooks;
    std::string dir_, savedPath_;
};

TEST_F(SafeModeSession, TheOwnersIdleExpiryRollsBackWhileUseKeepsTheWindow) {
    using namespace std::chrono_literals;
    // Commits 1 first, so that the version to return to differs from the 0 set inside the window.
    setPingFilter(1);
    const unsigned before = version();
    // The idle limit leaves room for a loaded emulator's late wake-ups: a
    // touch every 100 ms must never look idle.
    Sessions sessions(1500ms, std::chrono::hours(1), 4);
    // Declared after sessions, so it is destroyed before the object it is given.
    SafeMode safe(hooks, sessions);
    safe.start();
    const std::string token = sessions.open(false);
    ApiRequest begin;
    begin.token = token;
    // The 30 s are far longer than the 3 s of use and 6 s of waiting below, so a rollback seen
    // here comes from the session's end and not from the window's deadline.
    begin.body = R"({"seconds": 30})";
    ASSERT_EQ(safe.begin(begin).status, 200u);
    setPingFilter(0);
    const unsigned changed = version();
    // In use for twice the idle limit: the window stays.
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(100ms);
        // A false return would mean the session had already expired, and the test stops there.
        ASSERT_TRUE(sessions.touch(token, false));
    }
    EXPECT_TRUE(windowOpen(safe, token));
    // An unchanged version number shows that no rollback was committed while the session was in
    // use.
    EXPECT_EQ(version(), changed);
    // Left idle, the session ends and the watcher goes back.
    for (int i = 0; i < 60 && windowOpen(safe, token); ++i) std::this_thread::sleep_for(100ms);
    // The loop above asks for the status with the owner's token every 100 ms. That must not count
    // as use, or the session would not go idle.
    EXPECT_FALSE(windowOpen(safe, token)) << "no rollback within 6 s";
    safe.stop();
    // Going back does not lower the number: the old values are committed as a new version. If
    // changed is 6, the store ends at 7 with the ping filter at 1 again.
    EXPECT_EQ(version(), changed + 1);
    EXPECT_EQ(pingFilter(), 1) << "back to version " << before;
    std::string origin;
    // The front entry is the newest version. Its origin is copied out inside the exclusive call.
    hooks.exclusive([&] { origin = apmib::versions().front().origin; });
    EXPECT_EQ(origin, "rollback");
}
