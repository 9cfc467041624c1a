// MAC filter hooks: the list text, what a set stores from MAC texts with and
// without colons, the refused MAC texts, and marker deletion with schedule
// clean-up.
#include "tests/rule_table_checks.h"
#include "tests/schedule_fixture.h"
#include "tests/store_faults.h"

#include <string>
#include <vector>

namespace {

using schedtest::ipSchedule;
using schedtest::macRule;
using schedtest::macSchedule;
using testhost::Call;

// Builds the expected text of one rule. The marker counts from 0 while idx counts from 1, so idx 2
// names delRule1. The comment goes in as given, so a row with special characters must pass it
// already escaped. The trailing newline puts the closing bracket on a line of its own.
std::string macLine(int idx, const char *mac, const std::string &comment) {
    return ",{\"idx\":\"" + std::to_string(idx) + "\",\"mac\":\"" + mac + "\",\"comment\":\"" + comment +
           "\",\"delRuleName\":\"delRule" + std::to_string(idx - 1) + "\"}\n";
}

class MacFilter : public schedtest::ScheduleHost {
protected:
    // Each rule is committed on its own, in order, so the first rule passed becomes idx 1 and
    // marker delRule0.
    void addRules(const std::vector<MacFilterEntry> &rules) {
        for (const MacFilterEntry &r : rules) addEntry(store::kMacFilter, r);
    }
    std::string list() { return call("getMacFilterRules").text; }
};

// ---- Listing ---------------------------------------------------------------

using ListCase = ruletest::ListCase<MacFilterEntry>;

class MacFilterList : public MacFilter, public ::testing::WithParamInterface<ListCase> {};

// The store is fresh and the switch was never set, so the header shows enable 0 in each row.
// Stored comments carry one leading state character that the list must leave out: "1laptop" lists
// as "laptop".
TEST_P(MacFilterList, ListsEveryRuleWithoutItsStateCharacter) {
    const ListCase &lc = GetParam();
    addRules(lc.rules);
    ruletest::expectList(call("getMacFilterRules"), "[{\"enable\":\"0\"}\n" + lc.lines + "]");
}

// Fills the whole comment field with no NUL. The row using it expects 52 characters: the field
// holds 53 and the first is skipped as the state character. A reader that trusted the terminator
// would run on past the record.
MacFilterEntry unterminatedComment() {
    MacFilterEntry r = macRule("01:02:03:04:05:06", "");
    std::memset(r.comment, 'c', sizeof r.comment);
    return r;
}

// The rows are named by index because their intents hold spaces and punctuation, which a test name
// may not contain.
INSTANTIATE_TEST_SUITE_P(
    Rules, MacFilterList,
    ::testing::Values(
        ListCase{"an empty table is the header, then the closing", {}, ""},
        ListCase{"upper-case hex with colons; rule 2 names marker 1",
                 {macRule("aa:bb:cc:00:11:22", "1laptop"), macRule("00:0f:f0:09:0a:ff", "0tv")},
                 macLine(1, "AA:BB:CC:00:11:22", "laptop") + macLine(2, "00:0F:F0:09:0A:FF", "tv")},
        ListCase{"a stored comment of only the state character lists empty",
                 {macRule("01:02:03:04:05:06", "1")}, macLine(1, "01:02:03:04:05:06", "")},
        ListCase{"an empty stored comment lists empty", {macRule("01:02:03:04:05:06", "")},
                 macLine(1, "01:02:03:04:05:06", "")},
        ListCase{"quote, backslash and control characters are escaped",
                 {macRule("01:02:03:04:05:06", "1\"kid's\"\\\t")},
                 macLine(1, "01:02:03:04:05:06", "\\\"kid's\\\"\\\\\\u0009")},
        ListCase{"a comment filling its field without a NUL is read no further", {unterminatedComment()},
                 macLine(1, "01:02:03:04:05:06", std::string(52, 'c'))}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

// With no rules the text is just the header, its newline and the bracket, so the only thing that
// can differ from the default listing is the switch digit.
TEST_F(MacFilter, ListingShowsTheSwitch) {
    setInt(store::kMacFilterEnabled, 1);
    EXPECT_EQ(list(), "[{\"enable\":\"1\"}\n]");
}

// Rule 1 can still be read, so its line is built before rule 2 fails. The hook must then drop that
// partial text: the result is -1 and no answer goes out.
TEST_F(MacFilter, AnUnreadableEntryEndsTheListingUnanswered) {
    addRules({macRule("01:02:03:04:05:01", "1a"), macRule("01:02:03:04:05:02", "1b")});
    store_faults::failRead(store::kMacFilter.entry(), 2);
    const Call c = call("getMacFilterRules");
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.answers, 0);
}

// ---- Adding ------------------------------------------------------------------

struct AddCase {
    const char *intent;
    const char *mac;
    std::string comment;
    // The six bytes expected in macAddr, in the order the text gives them.
    std::vector<uint8_t> bytes;
    // The whole list line expected afterwards. The index is 1 in every row because the table is
    // cleared between rows.
    std::string line;
};

// Each row adds one rule, checks the answer, then checks both the list text and the raw record.
// The raw check is needed because the list hides the state character and anything stored behind
// the comment's NUL.
TEST_F(MacFilter, StoresTheMacBytesWhateverTheColonsAndCase) {
    const AddCase cases[] = {
        {"six pairs joined by colons", "AA:BB:CC:00:11:22", "laptop", {0xAA, 0xBB, 0xCC, 0x00, 0x11, 0x22},
         macLine(1, "AA:BB:CC:00:11:22", "laptop")},
        {"the same twelve digits without colons", "AABBCC001122", "laptop", {0xAA, 0xBB, 0xCC, 0x00, 0x11, 0x22},
         macLine(1, "AA:BB:CC:00:11:22", "laptop")},
        {"lower case digits list upper case", "aa:bb:cc:0d:1e:2f", "", {0xAA, 0xBB, 0xCC, 0x0D, 0x1E, 0x2F},
         macLine(1, "AA:BB:CC:0D:1E:2F", "")},
        {"colons anywhere are ignored", ":a:abb::cc0011:22:", "", {0xAA, 0xBB, 0xCC, 0x00, 0x11, 0x22},
         macLine(1, "AA:BB:CC:00:11:22", "")},
        {"a comment past 51 characters is cut", "001122334455", std::string(60, 'y'),
         {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, macLine(1, "00:11:22:33:44:55", std::string(51, 'y'))},
        {"a comment is listed escaped", "001122334455", "a\"b", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55},
         macLine(1, "00:11:22:33:44:55", "a\\\"b")},
    };
    for (const AddCase &ac : cases) {
        SCOPED_TRACE(ac.intent);
        const Call c = call("setMacFilterRules", {{"addEffect", "0"}, {"macAddress", ac.mac}, {"comment", ac.comment}});
        EXPECT_EQ(c.result, 0);
        EXPECT_EQ(c.answers, 1);
        EXPECT_EQ(c.first, "0");
        EXPECT_EQ(c.second, "reserv");
        // The one commit must already be done when the answer goes out, so the client is not told
        // of success before the rule is stored.
        EXPECT_EQ(c.commitsAtAnswer, c.commitsBefore + 1);
        EXPECT_EQ(list(), "[{\"enable\":\"0\"}\n" + ac.line + "]");

        const auto stored = entries<MacFilterEntry>(store::kMacFilter);
        ASSERT_EQ(stored.size(), 1u);
        const MacFilterEntry &r = stored[0];
        EXPECT_EQ(std::vector<uint8_t>(r.macAddr, r.macAddr + 6), ac.bytes);
        // The hook puts the state character '1' in front of the comment. With it and the NUL, 51
        // characters of text remain in the 53-byte field, which is why 60 are cut to 51.
        EXPECT_EQ(r.comment[0], '1');
        // Starts at the terminating NUL and runs to the end of the field. For "laptop" that is
        // byte 7 onwards: one state character plus six letters come before it. Leftover bytes
        // there would show that the record was not zeroed first.
        for (size_t i = 1 + std::strlen(r.comment + 1); i < sizeof r.comment; ++i)
            EXPECT_EQ(r.comment[i], 0) << "byte " << i;
        // Without this the next row would find two entries and its line would carry idx 2.
        clear<MacFilterEntry>(store::kMacFilter);
    }
    EXPECT_EQ(getInt(store::kMacFilterEnabled), 0) << "the switch is not touched";
}

// The two texts differ in case and colons, so they can only be matched after parsing to bytes. The
// second call stores nothing new but still reloads, hence one entry and two reloads. Leaving out
// addEffect takes the adding path.
TEST_F(MacFilter, AddingTheSameMacTwiceKeepsOneEntry) {
    call("setMacFilterRules", {{"macAddress", "AA:BB:CC:00:11:22"}, {"comment", "laptop"}});
    call("setMacFilterRules", {{"macAddress", "aabbcc001122"}, {"comment", "laptop"}});
    EXPECT_EQ(count(store::kMacFilter), 1);
    EXPECT_EQ(reloads(), 2);
}

struct RefusedCase {
    const char *intent;
    const char *mac;
    // Tells the two silent outcomes apart: 0 when the text holds no digits at all, -1 when it
    // holds something that is not a MAC.
    int result;
};

// Colons are skipped before the digits are counted, so ":::::" is the same as empty, while a dash
// or a blank is a wrong character. "AA:BB:CC:DD:EE:FF:0" has 13 digits and fails on length alone.
TEST_F(MacFilter, AMacTextThatIsNotTwelveHexDigitsIsRefusedUnanswered) {
    const RefusedCase cases[] = {
        {"empty: nothing to add", "", 0},
        {"only colons: nothing to add", ":::::", 0},
        {"ten digits", "AA:BB:CC:DD:EE", -1},
        {"thirteen digits", "AA:BB:CC:DD:EE:FF:0", -1},
        {"a letter that is no hex digit", "AA:BB:CC:DD:EE:FG", -1},
        {"dashes are not colons", "AA-BB-CC-DD-EE-FF", -1},
        {"a blank inside", "AA BB CC DD EE FF", -1},
    };
    // Nothing is cleared between rows: the table must stay empty throughout, so a rule stored by
    // one row would fail the later ones too.
    for (const RefusedCase &rc : cases) {
        const Call c = call("setMacFilterRules", {{"addEffect", "0"}, {"macAddress", rc.mac}, {"comment", "x"}});
        EXPECT_EQ(c.result, rc.result) << rc.intent;
        EXPECT_EQ(c.answers, 0) << rc.intent;
        EXPECT_EQ(c.commitsAfter, c.commitsBefore) << rc.intent;
        EXPECT_EQ(count(store::kMacFilter), 0) << rc.intent;
    }
    const Call missing = call("setMacFilterRules", {{"comment", "x"}});
    EXPECT_EQ(missing.result, 0) << "a missing MAC is an empty one";
    EXPECT_EQ(missing.answers, 0);
    EXPECT_EQ(reloads(), 0);
}

// The first call has an empty MAC, which the adding path would leave unanswered, yet here it is
// acknowledged. The second has a valid MAC, yet no rule appears.
TEST_F(MacFilter, NonzeroAddEffectStoresTheSwitchOnly) {
    ruletest::expectAcknowledged(call("setMacFilterRules", {{"addEffect", "1"}, {"enable", "1"}, {"macAddress", ""}}));
    EXPECT_EQ(getInt(store::kMacFilterEnabled), 1);
    call("setMacFilterRules", {{"addEffect", "1"}, {"enable", "0"}, {"macAddress", "AA:BB:CC:00:11:22"}});
    EXPECT_EQ(getInt(store::kMacFilterEnabled), 0);
    EXPECT_EQ(count(store::kMacFilter), 0) << "no rule, and the MAC is not examined";
}

// ---- Deleting ------------------------------------------------------------------

TEST_F(MacFilter, MarkedRulesGoWithTheirSchedulesAndNoIpPortSchedule) {
    // Markers count from 0, so delRule0 and delRule2 mean rules 1 and 3, and delRule3 lies past
    // the end and must do nothing. Rule 1 has the all-zero MAC on purpose: IP/port schedules also
    // hold a zero MAC, so matching by MAC alone would delete them.
    addRules({macRule("00:00:00:00:00:00", "1zero"), macRule("01:02:03:04:05:02", "1two"),
              macRule("01:02:03:04:05:03", "1three")});
    addEntry(store::kSchedule, ipSchedule("192.168.1.20", 1, 80, 80, "1"));
    addEntry(store::kSchedule, macSchedule("01:02:03:04:05:03", "3"));
    addEntry(store::kSchedule, macSchedule("01:02:03:04:05:02", "2"));
    addEntry(store::kSchedule, ipSchedule("10.0.0.1", 3, 1, 9, "4"));
    // The marker's value does not matter, only its presence: "" and "1" both mark a rule.
    const Call c = call("delMacFilterRules", {{"delRule0", ""}, {"delRule2", "1"}, {"delRule3", ""}});
    EXPECT_EQ(storedComments(), "| 1two");
    EXPECT_EQ(schedules(),
              "192.168.1.20 1 80-80 00:00:00:00:00:00 1 08:00-18:00; "
              "0.0.0.0 0 0-0 01:02:03:04:05:02 2 08:00-18:00; "
              "10.0.0.1 3 1-9 00:00:00:00:00:00 4 08:00-18:00")
        << "the all-zero MAC rule takes no IP/port schedule";
    ruletest::expectAcknowledged(c);
    EXPECT_EQ(reloads(), 1);
}

TEST_F(MacFilter, AMarkerWhoseRuleCannotBeReadIsSkipped) {
    addRules({macRule("01:02:03:04:05:01", "1one"), macRule("01:02:03:04:05:02", "1two")});
    addEntry(store::kSchedule, macSchedule("01:02:03:04:05:01", "1"));
    addEntry(store::kSchedule, macSchedule("01:02:03:04:05:02", "2"));
    // Rule 1 stays in the table but cannot be read, so its marker gives no MAC to match. Rule 2
    // must still go, together with its own schedule.
    store_faults::failRead(store::kMacFilter.entry(), 1);
    const Call c = call("delMacFilterRules", {{"delRule0", ""}, {"delRule1", ""}});
    // The fault has to be lifted before the table is read back, because the helpers below read
    // entry 1 as well.
    store_faults::reset();
    EXPECT_EQ(storedComments(), "| 1one");
    EXPECT_EQ(schedules(), "0.0.0.0 0 0-0 01:02:03:04:05:01 1 08:00-18:00");
    // A skipped marker does not fail the call: it is still acknowledged and reloads once.
    EXPECT_EQ(c.first, "0");
    EXPECT_EQ(reloads(), 1);
}

}  // namespace
