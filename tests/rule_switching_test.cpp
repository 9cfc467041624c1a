// Schedule-driven rule switching: which rules a signal matches, what their
// state character becomes, what else stays, and the reload 5 s after the
// answer.
//
// Every signal with items leaves a child that reloads 5 s later, so the
// rows share one test and one store, and the test waits for the children
// once at its end.
#include "tests/schedule_fixture.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using schedtest::ipRule;
using schedtest::macRule;

// Sends schedule signals to the "delIpportMacRules" hook and checks the stored comments, the
// printed text, the answer, the commits and the deferred reloads. Each row gives the tables before
// the signal and the comments expected after it; the single test empties and refills the shared
// tables row by row, counting the signals that must lead to a reload. One further signal is
// checked by comparing whole records byte for byte. Only then does the test wait for the reloads,
// which it judges by their number and their times.
struct SignalCase {
    const char *intent;
    schedtest::Stored stored;  // rule tables before the signal
    const char *signal;    // nullptr: the request has no "rulesModifySignal"
    // Comments are separated by spaces and the two tables by a bar. An empty table leaves nothing
    // on its side: "0web |" has no MAC rules, and "|" has no rules at all.
    const char *comments;  // stored comments afterwards: IP/port rules | MAC rules
    // Counts rewritten rules, not matched ones: with the action word "off" an item finds its rule,
    // yet this stays 0.
    int switched;          // rules rewritten, each committed on its own
    bool dateError;        // a signal without items: printed, nothing else
};

class RuleSwitching : public schedtest::ScheduleHost {
protected:
    // A null pointer leaves the field out of the request, which is a different case from an empty
    // string: the rows expect "date error !" for the first and a commit and reload for the second.
    testhost::Call signal(const char *text) {
        return text ? call("delIpportMacRules", {{"rulesModifySignal", text}}) : call("delIpportMacRules");
    }
};

// The first two rules share an address and differ in protocol and ports, so a match on the address
// alone would switch the wrong one. In the rows, protocol 1 is written TCP, 2 UDP and 3 TCP+UDP.
const std::vector<IpPortFilterEntry> kIpRules = {
    ipRule("192.168.1.20", 1, 80, 80, "1web"),
    ipRule("192.168.1.20", 3, 100, 200, "1ftp"),
    ipRule("192.168.1.21", 2, 53, 53, "1dns"),
};
// The addresses differ only in their last digit, so a comparison that stops early would be
// noticed.
const std::vector<MacFilterEntry> kMacRules = {
    macRule("00:11:22:aa:bb:cc", "1cam"),
    macRule("00:11:22:aa:bb:cd", "1tv"),
};
const schedtest::Stored kStandard{kIpRules, kMacRules, {}};
const char *const kUnchanged = "1web 1ftp 1dns | 1cam 1tv";

// The action word takes the first slot and each filler one more. The fillers name an address that
// kStandard does not hold, so they use up slots without switching anything.
std::string manyItems(int fillers, const char *tail) {
    std::string text = "add";
    for (int i = 0; i < fillers; ++i) text += ";ip,10.0.0.1,TCP,1-1";
    return text + tail;
}

TEST_F(RuleSwitching, SwitchesTheRulesItsItemsNameAndReloadsFiveSecondsAfterEachAnswer) {
    // "add" and 22 fillers make 23 slots, so the UDP item is the 24th and still switches "1dns",
    // while the TCP item is the 25th and leaves "1web" alone. The string must outlive the cases,
    // which keep only its c_str() pointer.
    const std::string past24 = manyItems(22, ";ip,192.168.1.21,UDP,53-53;ip,192.168.1.20,TCP,80-80");
    // This is 81 characters long. Cut to 63 it keeps the state character and 62 of the letters,
    // which is the text built on the next line.
    const std::string longComment = "1" + std::string(80, 'a');
    const std::string cutComment = "0" + std::string(62, 'a') + " |";
    // Slots are the parts between semicolons. An empty signal has none and is still committed and
    // reloaded; exactly one slot, whether action word or item, is the date error; from two on, the
    // items are looked up. Each item takes the first matching rule not yet switched, so two like
    // items turn "1a 1b 1c" into "0a 1b 0c" when the middle rule has another address.
    const SignalCase cases[] = {
        {"add with an IP item switches the one rule with all four fields", kStandard,
         "add;ip,192.168.1.20,TCP,80-80", "0web 1ftp 1dns | 1cam 1tv", 1, false},
        {"del sets the state character back",
         {{ipRule("192.168.1.20", 1, 80, 80, "0web"), ipRule("192.168.1.20", 3, 100, 200, "0ftp")}, {}, {}},
         "del;ip,192.168.1.20,TCP,80-80", "1web 0ftp |", 1, false},
        {"TCP+UDP is protocol 3", kStandard, "add;ip,192.168.1.20,TCP+UDP,100-200",
         "1web 0ftp 1dns | 1cam 1tv", 1, false},
        {"UDP, ALL and an empty word each match protocol 2 only", kStandard,
         "add;ip,192.168.1.21,ALL,53-53;ip,192.168.1.20,,80-80;ip,192.168.1.20,UDP,100-200",
         "1web 1ftp 0dns | 1cam 1tv", 1, false},
        {"another last port, another address or another first port is another rule", kStandard,
         "add;ip,192.168.1.20,TCP,80-81;ip,192.168.1.22,TCP,80-80;ip,192.168.1.20,TCP+UDP,101-200", kUnchanged, 0,
         false},
        {"a MAC item with or without colons, in either case", kStandard,
         "add;mac,00:11:22:AA:BB:CC;mac,001122aabbcd", "1web 1ftp 1dns | 0cam 0tv", 2, false},
        {"both tables in one signal, items in any order", kStandard,
         "add;mac,00:11:22:aa:bb:cd;ip,192.168.1.21,UDP,53-53", "1web 1ftp 0dns | 1cam 0tv", 2, false},
        {"one item switches the first of two rules with its key",
         {{ipRule("10.0.0.1", 1, 22, 22, "1a"), ipRule("10.0.0.1", 1, 22, 22, "1b")}, {}, {}},
         "add;ip,10.0.0.1,TCP,22-22", "0a 1b |", 1, false},
        {"two like items switch both rules",
         {{ipRule("10.0.0.1", 1, 22, 22, "1a"), ipRule("10.0.0.1", 1, 22, 22, "1b")}, {}, {}},
         "add;ip,10.0.0.1,TCP,22-22;ip,10.0.0.1,TCP,22-22", "0a 0b |", 2, false},
        {"a rule is switched by one item only, the next item takes the next rule",
         {{ipRule("10.0.0.1", 1, 22, 22, "1a"), ipRule("10.0.0.2", 1, 22, 22, "1b"),
           ipRule("10.0.0.1", 1, 22, 22, "1c")},
          {},
          {}},
         "add;ip,10.0.0.1,TCP,22-22;ip,10.0.0.1,TCP,22-22", "0a 1b 0c |", 2, false},
        {"only the first two letters tell an IP item, the first three a MAC item", kStandard,
         "add;ipv4,192.168.1.20,TCP,80-80;macaddr,00:11:22:aa:bb:cc", "0web 1ftp 1dns | 0cam 1tv", 2, false},
        {"tags in upper case are no items", kStandard, "add;IP,192.168.1.20,TCP,80-80;MAC,00:11:22:aa:bb:cc",
         kUnchanged, 0, false},
        {"an action word in another case sets no state character", kStandard,
         "Add;ip,192.168.1.20,TCP,80-80;mac,00:11:22:aa:bb:cc", kUnchanged, 0, false},
        {"an unknown action word leaves matched rules as they were",
         {{ipRule("192.168.1.20", 1, 80, 80, "0web")}, {}, {}}, "off;ip,192.168.1.20,TCP,80-80", "0web |", 0, false},
        {"items that name no key in full match no rule", kStandard,
         "add;ip,192.168.1.20,TCP,80;ip,192.168.1.20,TCP;ip,192.168.1.x,TCP,80-80;ip,,TCP,80-80;"
         "mac,00:11:22:aa:bb;mac,00:11:22:aa:bb:ccd;mac,00:11:22:aa:bb:cg;mac",
         kUnchanged, 0, false},
        {"items past the 24 slots are never looked at", kStandard, past24.c_str(),
         "1web 1ftp 0dns | 1cam 1tv", 1, false},
        {"a stored comment longer than 63 characters is cut to 63",
         {{ipRule("10.0.0.1", 1, 1, 1, longComment.c_str())}, {}, {}}, "add;ip,10.0.0.1,TCP,1-1",
         cutComment.c_str(), 1, false},
        {"an empty stored comment becomes the state character alone",
         {{ipRule("10.0.0.1", 1, 1, 1, "")}, {macRule("00:00:00:00:00:01", "")}, {}},
         "del;ip,10.0.0.1,TCP,1-1;mac,000000000001", "1 | 1", 2, false},
        {"empty tables: nothing to switch, still committed and reloaded", {}, "add;ip,10.0.0.1,TCP,1-1", "|", 0,
         false},
        {"an empty signal has no slot: nothing matches, still committed and reloaded", kStandard, "",
         kUnchanged, 0, false},
        {"the default signal is one slot", kStandard, nullptr, kUnchanged, 0, true},
        {"an action word without items is one slot", kStandard, "add", kUnchanged, 0, true},
        {"an item alone is one slot", kStandard, "ip,192.168.1.20,TCP,80-80", kUnchanged, 0, true},
    };

    // Counts the signals that must each be followed by one reload; the two times are those of the
    // first and the latest such answer.
    int children = 0;
    double firstAnswer = 0, lastAnswer = 0;
    for (const SignalCase &sc : cases) {
        SCOPED_TRACE(sc.intent);
        // The rows share one store, so what the previous row left must go before this row's rules
        // are added.
        clear<IpPortFilterEntry>(store::kIpPortFilter);
        clear<MacFilterEntry>(store::kMacFilter);
        fill(sc.stored);

        // Only the hook call is captured, so printed holds nothing from filling the tables or from
        // the checks.
        testing::internal::CaptureStdout();
        const testhost::Call c = signal(sc.signal);
        const std::string printed = testing::internal::GetCapturedStdout();

        EXPECT_EQ(storedComments(), sc.comments);
        EXPECT_EQ(printed, sc.dateError ? "date error !\n" : "");
        EXPECT_EQ(c.result, 0);
        EXPECT_EQ(c.answers, 1);
        EXPECT_EQ(c.first, "0");
        EXPECT_EQ(c.second, "reserv");
        // Reloads are counted over the whole test, so this also needs all rows to finish before
        // the first row's 5 s are up. Slow work added to the loop would break it.
        EXPECT_EQ(c.reloadsAfterReturn, 0) << "the reload never runs before the hook returns";
        // A row that switches two rules expects 3 commits, one that matches nothing expects 1, and
        // a date error expects none.
        const unsigned commits = sc.dateError ? 0u : static_cast<unsigned>(sc.switched) + 1u;
        EXPECT_EQ(c.commitsAfter - c.commitsBefore, commits) << "a commit per switched rule, then one more";
        EXPECT_EQ(c.commitsAtAnswer, c.commitsAfter) << "every commit before the answer";
        // A date error starts no child, so it must neither raise the count nor move the answer
        // times used for the waiting below.
        if (sc.dateError) continue;
        if (children++ == 0) firstAnswer = c.answeredAt;
        lastAnswer = c.answeredAt;
    }

    // Only the state character changes: address, ports, protocol, the rest
    // of the comment, what lies after its NUL and the tail stay as stored.
    clear<IpPortFilterEntry>(store::kIpPortFilter);
    clear<MacFilterEntry>(store::kMacFilter);
    IpPortFilterEntry rule = ipRule("192.168.1.20", 1, 80, 80, "1web");
    // "1web" and its NUL fill bytes 0 to 4, so this writes behind the end of the string, where a
    // rewrite that copies only the string would lose it.
    std::memcpy(rule.comment + 5, "left", 4);
    rule.tailCode = 9;
    addEntry(store::kIpPortFilter, rule);
    MacFilterEntry mac = macRule("00:11:22:aa:bb:cc", "1cam");
    mac.comment[52] = 'z';
    addEntry(store::kMacFilter, mac);
    lastAnswer = signal("add;ip,192.168.1.20,TCP,80-80;mac,00:11:22:aa:bb:cc").answeredAt;
    // This signal has items too, so its reload belongs to the number waited for.
    ++children;
    // The local records become the expected ones by changing the state character and nothing else.
    rule.comment[0] = '0';
    mac.comment[0] = '0';
    const auto ipAfter = entries<IpPortFilterEntry>(store::kIpPortFilter);
    const auto macAfter = entries<MacFilterEntry>(store::kMacFilter);
    ASSERT_EQ(ipAfter.size(), 1u);
    ASSERT_EQ(macAfter.size(), 1u);
    // The whole record is compared as bytes, because a string comparison would stop at the NUL and
    // miss what was planted behind it.
    EXPECT_EQ(std::memcmp(&ipAfter[0], &rule, sizeof rule), 0);
    EXPECT_EQ(std::memcmp(&macAfter[0], &mac, sizeof mac), 0);

    // Waiting up to 8 s leaves room beyond the 5 s delay of the last child.
    ASSERT_TRUE(waitForReloads(children, 8.0)) << reloads() << " of " << children << " reloads";
    // A signal without items must not have left a child: by the time every
    // child has had its 5 s, the count is still the same.
    std::this_thread::sleep_for(std::chrono::duration<double>(lastAnswer + 5.5 - testhost::now()));
    // Read only after the sleep, which lasts until 5.5 s after the last answer, so that a surplus
    // reload has had time to show up in the list.
    const std::vector<double> times = reloadTimes();
    EXPECT_EQ(static_cast<int>(times.size()), children);
    // Reloads are not matched to their signals, so each is held against the first answer, the
    // earliest one possible. The missing 0.05 s is tolerance for the clock readings.
    for (double at : times) EXPECT_GE(at, firstAnswer + 4.95) << "a reload came before its 5 s";
}

}  // namespace
