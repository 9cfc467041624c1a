// IP/port filter hooks: the list text, what a set stores, the refused
// protocol words, and marker deletion with schedule clean-up.
#include "tests/rule_table_checks.h"
#include "tests/schedule_fixture.h"
#include "tests/store_faults.h"

#include <string>
#include <vector>

namespace {

using schedtest::ipRule;
using schedtest::ipSchedule;
using testhost::Call;

// First line of a listing under this fixture's LAN settings with the switch off. The expected
// texts add the rule lines, each starting with its own comma, and then the closing bracket.
constexpr const char *kHeader = "[{\"enable\":\"0\",\"lanNetmask\":\"255.255.0.0\",\"lanIp\":\"10.8.0.1\"}\n";

// Runs each test under a LAN address and netmask of its own, so the listing header has to come
// from the settings in force. Rules get into the table in two ways: addRules writes records
// directly, the set hook builds them from request fields.
class IpPortFilter : public schedtest::ScheduleHost {
protected:
    void SetUp() override {
        ScheduleHost::SetUp();
        // The current values must be read before ruvo_set_lan replaces them, or TearDown would put
        // the test's own address back.
        getLanIp(savedIp_);
        getLanNetmask(savedNetmask_);
        ASSERT_EQ(ruvo_set_lan("10.8.0.1", "255.255.0.0"), 1);
    }
    void TearDown() override {
        ruvo_set_lan(savedIp_, savedNetmask_);
        ScheduleHost::TearDown();
    }
    // Goes round the set hook, so a test can store records the hook would not build, such as
    // protocol code 7 or a comment with no state character.
    void addRules(const std::vector<IpPortFilterEntry> &rules) {
        for (const IpPortFilterEntry &r : rules) addEntry(store::kIpPortFilter, r);
    }
    std::string list() { return call("getIpPortFilterRules").text; }

    char savedIp_[32] = "";
    char savedNetmask_[32] = "";
};

// ---- Listing ---------------------------------------------------------------

using ListCase = ruletest::ListCase<IpPortFilterEntry>;

class IpPortFilterList : public IpPortFilter, public ::testing::WithParamInterface<ListCase> {};

// The stored comment starts with a state character, '0' or '1', which the listing must drop: "1web
// server" is listed as "web server" and "0games" as "games".
TEST_P(IpPortFilterList, ListsEveryRuleWithoutItsStateCharacter) {
    const ListCase &lc = GetParam();
    addRules(lc.rules);
    ruletest::expectList(call("getIpPortFilterRules"), std::string(kHeader) + lc.lines + "]");
}

// Fills all 101 bytes of the comment with 'c'. The first is taken as the state character, so
// exactly 100 may be listed.
IpPortFilterEntry unterminatedComment() {
    IpPortFilterEntry r = ipRule("192.168.1.5", 1, 22, 22, "");
    std::memset(r.comment, 'c', sizeof r.comment);
    // This byte directly follows the comment in the record. Being printable, it would show up in
    // the listed text if the read ran past the field.
    r.tailCode = '!';
    return r;
}

// Positions in the listing count from 1 but markers from 0, so idx 1 goes with delRule0. Protocol
// codes 1, 2 and 3 list as TCP, UDP and TCP+UDP. Cases are named by index because the intent texts
// hold blanks and punctuation, which a test name may not contain.
INSTANTIATE_TEST_SUITE_P(
    Rules, IpPortFilterList,
    ::testing::Values(
        ListCase{"an empty table is the header, then the closing", {}, ""},
        ListCase{"one port, TCP, comment without its state character",
                 {ipRule("192.168.1.20", 1, 80, 80, "1web server")},
                 ",{\"idx\":\"1\",\"ip\":\"192.168.1.20\",\"proto\":\"TCP\",\"portRange\":\"80\","
                 "\"comment\":\"web server\",\"delRuleName\":\"delRule0\"}\n"},
        ListCase{"a range, both protocols; rule 2 names marker 1",
                 {ipRule("192.168.1.20", 2, 53, 53, "1dns"), ipRule("192.168.1.30", 3, 1000, 2000, "0games")},
                 ",{\"idx\":\"1\",\"ip\":\"192.168.1.20\",\"proto\":\"UDP\",\"portRange\":\"53\","
                 "\"comment\":\"dns\",\"delRuleName\":\"delRule0\"}\n"
                 ",{\"idx\":\"2\",\"ip\":\"192.168.1.30\",\"proto\":\"TCP+UDP\",\"portRange\":\"1000-2000\","
                 "\"comment\":\"games\",\"delRuleName\":\"delRule1\"}\n"},
        ListCase{"no address is ----, an unknown code is UDP, a reversed range stays reversed",
                 {ipRule("0.0.0.0", 7, 100, 20, "1")},
                 ",{\"idx\":\"1\",\"ip\":\"----\",\"proto\":\"UDP\",\"portRange\":\"100-20\","
                 "\"comment\":\"\",\"delRuleName\":\"delRule0\"}\n"},
        ListCase{"an empty stored comment lists empty",
                 {ipRule("10.0.0.1", 1, 0, 65535, "")},
                 ",{\"idx\":\"1\",\"ip\":\"10.0.0.1\",\"proto\":\"TCP\",\"portRange\":\"0-65535\","
                 "\"comment\":\"\",\"delRuleName\":\"delRule0\"}\n"},
        ListCase{"quote, backslash and control characters are escaped",
                 {ipRule("10.0.0.1", 1, 1, 1, "1say \"hi\"\\\n")},
                 ",{\"idx\":\"1\",\"ip\":\"10.0.0.1\",\"proto\":\"TCP\",\"portRange\":\"1\","
                 "\"comment\":\"say \\\"hi\\\"\\\\\\u000a\",\"delRuleName\":\"delRule0\"}\n"},
        ListCase{"a comment filling its field without a NUL is read no further",
                 {unterminatedComment()},
                 (",{\"idx\":\"1\",\"ip\":\"192.168.1.5\",\"proto\":\"TCP\",\"portRange\":\"22\",\"comment\":\"" +
                  std::string(100, 'c') + "\",\"delRuleName\":\"delRule0\"}\n")}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

TEST_F(IpPortFilter, ListingShowsTheSwitch) {
    setInt(store::kIpPortFilterEnabled, 1);
    EXPECT_EQ(list(), "[{\"enable\":\"1\",\"lanNetmask\":\"255.255.0.0\",\"lanIp\":\"10.8.0.1\"}\n]");
}

// Rule 2 of 3 fails, so rule 1 has already been read by then. Its line must not go out as a
// partial list: the hook returns -1 and gives no answer at all.
TEST_F(IpPortFilter, AnUnreadableEntryEndsTheListingUnanswered) {
    addRules({ipRule("10.0.0.1", 1, 1, 1, "1a"), ipRule("10.0.0.2", 1, 2, 2, "1b"), ipRule("10.0.0.3", 1, 3, 3, "1c")});
    store_faults::failRead(store::kIpPortFilter.entry(), 2);
    const Call c = call("getIpPortFilterRules");
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.answers, 0);
}

// ---- Adding ------------------------------------------------------------------

std::string ruleLine(const char *ip, const char *proto, const char *ports, const std::string &comment) {
    // The position and marker are fixed because the add tests hold a single rule. The comment goes
    // in as it is to be listed, already escaped: for a stored a"b the caller passes a\"b.
    return std::string(",{\"idx\":\"1\",\"ip\":\"") + ip + "\",\"proto\":\"" + proto + "\",\"portRange\":\"" + ports +
           "\",\"comment\":\"" + comment + "\",\"delRuleName\":\"delRule0\"}\n";
}

struct AddCase {
    const char *intent;
    testhost::Fields fields;
    std::string line;  // the rule's entry line
};
// Lets a failing case print its intent instead of the raw bytes of the struct.
void PrintTo(const AddCase &c, std::ostream *os) { *os << c.intent; }

class IpPortFilterAdd : public IpPortFilter, public ::testing::WithParamInterface<AddCase> {};

// Checks each added rule twice, through the listing and in the stored record, since the listing
// shows neither the state character, nor the tail byte, nor what follows the comment's NUL.
TEST_P(IpPortFilterAdd, StoresOneRuleBornWithStateCharacterOne) {
    const AddCase &ac = GetParam();
    testhost::Fields fields = ac.fields;
    // A value of 0 asks for a rule to be added; any other would store the switch and leave the
    // table alone.
    fields.push_back({"addEffect", "0"});
    ruletest::expectAcknowledged(call("setIpPortFilterRules", fields));
    EXPECT_EQ(list(), std::string(kHeader) + ac.line + "]") << ac.intent;

    const auto stored = entries<IpPortFilterEntry>(store::kIpPortFilter);
    ASSERT_EQ(stored.size(), 1u);
    const IpPortFilterEntry &r = stored[0];
    EXPECT_EQ(r.comment[0], '1');
    EXPECT_EQ(r.tailCode, 4);
    // Index of the terminating NUL. A comment cut to 62 characters gives 1 + 62 = 63, the largest
    // value allowed. From there to the end of the field the bytes must be zero, so no leftover
    // memory reaches the store.
    const size_t end = 1 + std::strlen(r.comment + 1);
    EXPECT_LE(end, 63u) << "state character, at most 62 characters, NUL";
    for (size_t i = end; i < sizeof r.comment; ++i) EXPECT_EQ(r.comment[i], 0) << "byte " << i;
    EXPECT_EQ(getInt(store::kIpPortFilterEnabled), 0) << "the switch is not touched";
}

INSTANTIATE_TEST_SUITE_P(
    Rules, IpPortFilterAdd,
    ::testing::Values(
        AddCase{"TCP over a range",
                {{"ipAddress", "192.168.1.20"}, {"protocol", "TCP"}, {"dFromPort", "1000"}, {"dToPort", "2000"},
                 {"comment", "web"}},
                ruleLine("192.168.1.20", "TCP", "1000-2000", "web")},
        AddCase{"UDP on one port",
                {{"ipAddress", "192.168.1.20"}, {"protocol", "UDP"}, {"dFromPort", "53"}, {"dToPort", "53"},
                 {"comment", "dns"}},
                ruleLine("192.168.1.20", "UDP", "53", "dns")},
        AddCase{"ALL is both protocols; an empty last port is the first",
                {{"ipAddress", "192.168.1.20"}, {"protocol", "ALL"}, {"dFromPort", "80"}, {"dToPort", ""}},
                ruleLine("192.168.1.20", "TCP+UDP", "80", "")},
        AddCase{"a missing last port is the first too",
                {{"ipAddress", "192.168.1.20"}, {"protocol", "TCP"}, {"dFromPort", "80"}}, ruleLine("192.168.1.20", "TCP", "80", "")},
        AddCase{"ports keep their low 16 bits: 65536 is 0, -1 is 65535",
                {{"ipAddress", "192.168.1.20"}, {"protocol", "TCP"}, {"dFromPort", "65536"}, {"dToPort", "-1"}},
                ruleLine("192.168.1.20", "TCP", "0-65535", "")},
        AddCase{"a reversed range is stored as given",
                {{"ipAddress", "192.168.1.20"}, {"protocol", "TCP"}, {"dFromPort", "100"}, {"dToPort", "20"}},
                ruleLine("192.168.1.20", "TCP", "100-20", "")},
        AddCase{"an address that does not parse is no address",
                {{"ipAddress", "300.1.1.1"}, {"protocol", "TCP"}, {"dFromPort", "80"}}, ruleLine("----", "TCP", "80", "")},
        AddCase{"only a protocol: no address, port 0", {{"protocol", "UDP"}}, ruleLine("----", "UDP", "0", "")},
        AddCase{"ports are read as atoi reads them",
                {{"ipAddress", "10.0.0.1"}, {"protocol", "TCP"}, {"dFromPort", " 12abc"}, {"dToPort", "34x"}},
                ruleLine("10.0.0.1", "TCP", "12-34", "")},
        AddCase{"a comment past 62 characters is cut",
                {{"ipAddress", "192.168.1.20"}, {"protocol", "TCP"}, {"dFromPort", "80"}, {"comment", std::string(70, 'x')}},
                ruleLine("192.168.1.20", "TCP", "80", std::string(62, 'x'))},
        AddCase{"a comment is listed escaped",
                {{"ipAddress", "192.168.1.20"}, {"protocol", "TCP"}, {"dFromPort", "80"}, {"comment", "a\"b"}},
                ruleLine("192.168.1.20", "TCP", "80", "a\\\"b")}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

// Pins the record byte by byte, since stored rules are read back by position. Bytes 0 to 3 are the
// address, 4 the protocol, 5 to 8 the two ports, and the comment starts at 9. No addEffect is
// sent, and a missing one adds a rule just as "0" does.
TEST_F(IpPortFilter, RecordLayoutOfAnAddedRule) {
    call("setIpPortFilterRules", {{"ipAddress", "192.168.1.20"}, {"protocol", "ALL"}, {"dFromPort", "4660"},
                                  {"dToPort", "43981"}, {"comment", "ab"}});
    const auto stored = entries<IpPortFilterEntry>(store::kIpPortFilter);
    ASSERT_EQ(stored.size(), 1u);
    const auto *b = reinterpret_cast<const unsigned char *>(&stored[0]);
    // Port 4660 is 0x1234, stored as 34 12, and 43981 is 0xABCD, stored as CD AB. Both have two
    // different bytes, so a swapped order cannot pass unnoticed.
    const unsigned char head[] = {192, 168, 1, 20, 3, 0x34, 0x12, 0xCD, 0xAB, '1', 'a', 'b', 0};
    EXPECT_EQ(std::memcmp(b, head, sizeof head), 0) << "address in network order, ports low byte first";
    // The comment takes 101 bytes from offset 9, which puts the tail byte at 110.
    EXPECT_EQ(b[110], 4);
}

TEST_F(IpPortFilter, AddingTheSameRuleTwiceKeepsOneEntry) {
    const testhost::Fields fields = {{"ipAddress", "192.168.1.20"}, {"protocol", "TCP"}, {"dFromPort", "80"}};
    call("setIpPortFilterRules", fields);
    call("setIpPortFilterRules", fields);
    EXPECT_EQ(count(store::kIpPortFilter), 1);
}

// Holds only the protocol field under test; the loop adds the others.
struct RefusedCase {
    const char *intent;
    testhost::Fields fields;
};

// The words are matched exactly, with case and blanks counting. Even TCP+UDP, which the listing
// itself prints, is refused; the request word for both protocols is ALL.
TEST_F(IpPortFilter, AnUnknownProtocolWordIsRefusedUntouchedAndUnanswered) {
    const RefusedCase cases[] = {
        {"lower case", {{"protocol", "tcp"}}},
        {"mixed case", {{"protocol", "Udp"}}},
        {"the listing's word", {{"protocol", "TCP+UDP"}}},
        {"a trailing blank", {{"protocol", "ALL "}}},
        {"empty", {{"protocol", ""}}},
        {"missing", {}},
    };
    for (const RefusedCase &rc : cases) {
        testhost::Fields fields = rc.fields;
        // The rest of the request is good enough to add a rule, so the protocol word is the only
        // ground for refusal.
        fields.insert(fields.end(), {{"addEffect", "0"}, {"ipAddress", "192.168.1.20"}, {"dFromPort", "80"}});
        const Call c = call("setIpPortFilterRules", fields);
        EXPECT_NE(c.result, 0) << rc.intent;
        EXPECT_EQ(c.answers, 0) << rc.intent;
        EXPECT_EQ(c.commitsAfter, c.commitsBefore) << rc.intent;
        EXPECT_EQ(count(store::kIpPortFilter), 0) << rc.intent;
    }
    // Checked once after the loop, as the count runs over all the cases.
    EXPECT_EQ(reloads(), 0);
}

// The word "tcp" would be refused when adding, so the acknowledgement here shows that this path
// never looks at it.
TEST_F(IpPortFilter, NonzeroAddEffectStoresTheSwitchOnly) {
    const Call c = call("setIpPortFilterRules", {{"addEffect", "1"}, {"enable", "1"}, {"protocol", "tcp"},
                                                 {"ipAddress", "192.168.1.20"}});
    ruletest::expectAcknowledged(c);
    EXPECT_EQ(getInt(store::kIpPortFilterEnabled), 1);
    EXPECT_EQ(count(store::kIpPortFilter), 0) << "no rule, and the protocol word is not examined";
    // The switch is 1 at this point, so the 0 expected next can only come from this call.
    call("setIpPortFilterRules", {{"addEffect", "2"}});
    EXPECT_EQ(getInt(store::kIpPortFilterEnabled), 0) << "a missing enable is 0";
}

// ---- Deleting ------------------------------------------------------------------

// The table changes of the last call, as "<delete ID>:<first byte>".
std::string deletes() {
    // Picks the "set" entries out of a log such as "get 7:3 set 9:30 " and gives "9:30". The log
    // must have been started before the call. For rules and IP schedules the first byte is the
    // first part of the address, so addresses starting with 10, 20 and 30 tell the records apart.
    std::string out;
    const std::string log = store_faults::calls();
    for (size_t at = log.find("set "); at != std::string::npos; at = log.find("set ", at + 1)) {
        const size_t from = at + 4;
        if (!out.empty()) out += ' ';
        out.append(log, from, log.find(' ', from) - from);
    }
    return out;
}

// Markers 0 and 2 remove rules 1 and 3; marker 5 has no rule and changes nothing. Going from the
// highest down matters because a deletion moves later rules up: with rule 1 gone first, rule 3
// would sit at position 2 and its marker would miss it. A marker counts by being present, even
// with an empty value.
TEST_F(IpPortFilter, MarkedRulesGoHighestFirstEachWithItsSchedule) {
    addRules({ipRule("10.0.0.1", 1, 80, 80, "1one"), ipRule("20.0.0.2", 2, 53, 53, "1two"),
              ipRule("30.0.0.3", 3, 1, 9, "1three")});
    // The schedules are stored in another order than their rules, so a clean-up that went by
    // position instead of by address, protocol and ports would remove the wrong ones.
    addEntry(store::kSchedule, ipSchedule("20.0.0.2", 2, 53, 53, "2"));
    addEntry(store::kSchedule, ipSchedule("30.0.0.3", 3, 1, 9, "3"));
    addEntry(store::kSchedule, ipSchedule("10.0.0.1", 1, 80, 80, "1"));
    // Started after the seeding, so that only the hook's own changes are logged.
    store_faults::startLog();
    const Call c = call("delIpPortFilterRules", {{"delRule0", "x"}, {"delRule2", ""}, {"delRule5", ""}});
    const std::string rule = std::to_string(store::kIpPortFilter.remove());
    const std::string schedule = std::to_string(store::kSchedule.remove());
    EXPECT_EQ(deletes(), rule + ":30 " + schedule + ":30 " + rule + ":10 " + schedule + ":10")
        << "rule 3, its schedule, rule 1, its schedule";
    EXPECT_EQ(storedComments(), "1two |");
    EXPECT_EQ(schedules(), "20.0.0.2 2 53-53 00:00:00:00:00:00 2 08:00-18:00");
    ruletest::expectAcknowledged(c);
    EXPECT_EQ(reloads(), 1);
}

// Rule 3 is marked but cannot be read, so neither it nor its schedule may go: the schedule is
// found from the rule's contents, which are not known here. Rule 1 is still deleted, and the call
// still answers and reloads once.
TEST_F(IpPortFilter, AMarkerWhoseRuleCannotBeReadIsSkipped) {
    addRules({ipRule("10.0.0.1", 1, 80, 80, "1one"), ipRule("20.0.0.2", 1, 80, 80, "1two"),
              ipRule("30.0.0.3", 1, 80, 80, "1three")});
    addEntry(store::kSchedule, ipSchedule("30.0.0.3", 1, 80, 80, "3"));
    addEntry(store::kSchedule, ipSchedule("10.0.0.1", 1, 80, 80, "1"));
    store_faults::failRead(store::kIpPortFilter.entry(), 3);
    const Call c = call("delIpPortFilterRules", {{"delRule0", ""}, {"delRule2", ""}});
    // The fault is lifted before the tables are read back, so the checks below see what is really
    // stored.
    store_faults::reset();
    EXPECT_EQ(storedComments(), "1two 1three |");
    EXPECT_EQ(schedules(), "30.0.0.3 1 80-80 00:00:00:00:00:00 3 08:00-18:00")
        << "no clean-up for a rule that was not deleted";
    EXPECT_EQ(c.first, "0");
    EXPECT_EQ(reloads(), 1);
}

// A marker with no rule behind it is no error: the caller gets the same acknowledgement as after a
// real deletion.
TEST_F(IpPortFilter, DeletingFromAnEmptyTableStillCommitsReloadsAndAnswers) {
    ruletest::expectAcknowledged(call("delIpPortFilterRules", {{"delRule0", ""}}));
}

}  // namespace
