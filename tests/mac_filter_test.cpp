// MAC filter hooks: the list text, what a set stores from MAC texts with and
// without colons, the refused MAC texts, and marker deletion with schedule
// clean-up.
#include "rules/mac_filter.h"
#include "schedule/schedule_entry.h"
#include "tests/module_host.h"

#include <string>
#include <vector>

namespace store_faults {  // the store-call interposer, in schedule_cleanup_test.cpp
void failRead(int id, int firstByte);
void reset();
}  // namespace store_faults

namespace {

using testhost::Call;
using testhost::ModuleHost;

MacFilterEntry rule(std::vector<uint8_t> mac, const char *comment) {
    MacFilterEntry r{};
    std::memcpy(r.macAddr, mac.data(), sizeof r.macAddr);
    std::snprintf(r.comment, sizeof r.comment, "%s", comment);
    return r;
}

ScheduleEntry macSchedule(const MacFilterEntry &r, const char *days) {
    ScheduleEntry s{};
    std::memcpy(s.macAddr, r.macAddr, sizeof s.macAddr);
    std::snprintf(s.weekDays, sizeof s.weekDays, "%s", days);
    return s;
}

// An IP/port schedule: its MAC bytes are all zero.
ScheduleEntry ipSchedule(uint8_t firstOctet, const char *days) {
    ScheduleEntry s{};
    s.ipAddr[0] = firstOctet;
    s.protocol = 1;
    s.portFrom = s.portTo = 80;
    std::snprintf(s.weekDays, sizeof s.weekDays, "%s", days);
    return s;
}

std::string macLine(int idx, const char *mac, const std::string &comment) {
    return ",{\"idx\":\"" + std::to_string(idx) + "\",\"mac\":\"" + mac + "\",\"comment\":\"" + comment +
           "\",\"delRuleName\":\"delRule" + std::to_string(idx - 1) + "\"}\n";
}

class MacFilter : public ModuleHost {
protected:
    void TearDown() override {
        store_faults::reset();
        ModuleHost::TearDown();
    }
    void addRules(const std::vector<MacFilterEntry> &rules) {
        for (const MacFilterEntry &r : rules) addEntry(store::kMacFilter, r);
    }
    std::string list() { return call("getMacFilterRules").text; }
    // Last MAC byte of each rule left, in table order.
    std::string rulesLeft() {
        std::string out;
        for (const MacFilterEntry &r : entries<MacFilterEntry>(store::kMacFilter))
            out += (out.empty() ? "" : " ") + std::to_string(r.macAddr[5]);
        return out;
    }
    std::string schedulesLeft() {
        std::string out;
        for (const ScheduleEntry &s : entries<ScheduleEntry>(store::kSchedule))
            out += (out.empty() ? "" : " ") + std::string(s.weekDays);
        return out;
    }
};

// ---- Listing ---------------------------------------------------------------

struct ListCase {
    const char *intent;
    std::vector<MacFilterEntry> rules;
    std::string lines;  // entry lines between the header and "]"
};
void PrintTo(const ListCase &c, std::ostream *os) { *os << c.intent; }

class MacFilterList : public MacFilter, public ::testing::WithParamInterface<ListCase> {};

TEST_P(MacFilterList, ListsEveryRuleWithoutItsStateCharacter) {
    const ListCase &lc = GetParam();
    addRules(lc.rules);
    const Call c = call("getMacFilterRules");
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.answers, 1);
    EXPECT_EQ(c.text, "[{\"enable\":\"0\"}\n" + lc.lines + "]") << lc.intent;
    EXPECT_TRUE(testhost::parseJson(c.text)) << c.text;
}

MacFilterEntry unterminatedComment() {
    MacFilterEntry r = rule({1, 2, 3, 4, 5, 6}, "");
    std::memset(r.comment, 'c', sizeof r.comment);
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, MacFilterList,
    ::testing::Values(
        ListCase{"an empty table is the header, then the closing", {}, ""},
        ListCase{"upper-case hex with colons; rule 2 names marker 1",
                 {rule({0xaa, 0xbb, 0xcc, 0x00, 0x11, 0x22}, "1laptop"), rule({0, 0x0f, 0xf0, 9, 10, 0xff}, "0tv")},
                 macLine(1, "AA:BB:CC:00:11:22", "laptop") + macLine(2, "00:0F:F0:09:0A:FF", "tv")},
        ListCase{"a stored comment of only the state character lists empty",
                 {rule({1, 2, 3, 4, 5, 6}, "1")}, macLine(1, "01:02:03:04:05:06", "")},
        ListCase{"an empty stored comment lists empty", {rule({1, 2, 3, 4, 5, 6}, "")},
                 macLine(1, "01:02:03:04:05:06", "")},
        ListCase{"quote, backslash and control characters are escaped",
                 {rule({1, 2, 3, 4, 5, 6}, "1\"kid's\"\\\t")},
                 macLine(1, "01:02:03:04:05:06", "\\\"kid's\\\"\\\\\\u0009")},
        ListCase{"a comment filling its field without a NUL is read no further", {unterminatedComment()},
                 macLine(1, "01:02:03:04:05:06", std::string(52, 'c'))}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

TEST_F(MacFilter, ListingShowsTheSwitch) {
    setInt(store::kMacFilterEnabled, 1);
    EXPECT_EQ(list(), "[{\"enable\":\"1\"}\n]");
}

TEST_F(MacFilter, AnUnreadableEntryEndsTheListingUnanswered) {
    addRules({rule({1, 2, 3, 4, 5, 1}, "1a"), rule({1, 2, 3, 4, 5, 2}, "1b")});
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
    std::vector<uint8_t> bytes;
    std::string line;
};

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
        EXPECT_EQ(c.commitsAtAnswer, c.commitsBefore + 1);
        EXPECT_EQ(list(), "[{\"enable\":\"0\"}\n" + ac.line + "]");

        const auto stored = entries<MacFilterEntry>(store::kMacFilter);
        ASSERT_EQ(stored.size(), 1u);
        MacFilterEntry r = stored[0];
        EXPECT_EQ(std::vector<uint8_t>(r.macAddr, r.macAddr + 6), ac.bytes);
        EXPECT_EQ(r.comment[0], '1');
        for (size_t i = 1 + std::strlen(r.comment + 1); i < sizeof r.comment; ++i)
            EXPECT_EQ(r.comment[i], 0) << "byte " << i;
        apmib_set(store::kMacFilter.remove(), &r);
    }
    EXPECT_EQ(getInt(store::kMacFilterEnabled), 0) << "the switch is not touched";
}

TEST_F(MacFilter, AddingTheSameMacTwiceKeepsOneEntry) {
    call("setMacFilterRules", {{"macAddress", "AA:BB:CC:00:11:22"}, {"comment", "laptop"}});
    call("setMacFilterRules", {{"macAddress", "aabbcc001122"}, {"comment", "laptop"}});
    EXPECT_EQ(count(store::kMacFilter), 1);
    EXPECT_EQ(reloads(), 2);
}

struct RefusedCase {
    const char *intent;
    const char *mac;
    int result;
};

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

TEST_F(MacFilter, NonzeroAddEffectStoresTheSwitchOnly) {
    const Call c = call("setMacFilterRules", {{"addEffect", "1"}, {"enable", "1"}, {"macAddress", ""}});
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.answers, 1);
    EXPECT_EQ(c.first, "0");
    EXPECT_EQ(c.reloadsAtAnswer, 1);
    EXPECT_EQ(getInt(store::kMacFilterEnabled), 1);
    call("setMacFilterRules", {{"addEffect", "1"}, {"enable", "0"}, {"macAddress", "AA:BB:CC:00:11:22"}});
    EXPECT_EQ(getInt(store::kMacFilterEnabled), 0);
    EXPECT_EQ(count(store::kMacFilter), 0) << "no rule, and the MAC is not examined";
}

// ---- Deleting ------------------------------------------------------------------

TEST_F(MacFilter, MarkedRulesGoWithTheirSchedulesAndNoIpPortSchedule) {
    const MacFilterEntry one = rule({0, 0, 0, 0, 0, 0}, "1zero");
    const MacFilterEntry two = rule({1, 2, 3, 4, 5, 2}, "1two");
    const MacFilterEntry three = rule({1, 2, 3, 4, 5, 3}, "1three");
    addRules({one, two, three});
    addEntry(store::kSchedule, ipSchedule(192, "ip"));
    addEntry(store::kSchedule, macSchedule(three, "3"));
    addEntry(store::kSchedule, macSchedule(two, "2"));
    addEntry(store::kSchedule, ipSchedule(10, "ip2"));
    const Call c = call("delMacFilterRules", {{"delRule0", ""}, {"delRule2", "1"}, {"delRule3", ""}});
    EXPECT_EQ(rulesLeft(), "2");
    EXPECT_EQ(schedulesLeft(), "ip 2 ip2") << "the all-zero MAC rule takes no IP/port schedule";
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.answers, 1);
    EXPECT_EQ(c.first, "0");
    EXPECT_EQ(c.second, "reserv");
    EXPECT_EQ(c.commitsAfter - c.commitsBefore, 1u);
    EXPECT_EQ(c.commitsAtAnswer, c.commitsAfter);
    EXPECT_EQ(c.reloadsAtAnswer, 1);
    EXPECT_EQ(reloads(), 1);
}

TEST_F(MacFilter, AMarkerWhoseRuleCannotBeReadIsSkipped) {
    const MacFilterEntry one = rule({1, 2, 3, 4, 5, 1}, "1one");
    const MacFilterEntry two = rule({1, 2, 3, 4, 5, 2}, "1two");
    addRules({one, two});
    addEntry(store::kSchedule, macSchedule(one, "1"));
    addEntry(store::kSchedule, macSchedule(two, "2"));
    store_faults::failRead(store::kMacFilter.entry(), 1);
    const Call c = call("delMacFilterRules", {{"delRule0", ""}, {"delRule1", ""}});
    store_faults::reset();
    EXPECT_EQ(rulesLeft(), "1");
    EXPECT_EQ(schedulesLeft(), "1");
    EXPECT_EQ(c.first, "0");
    EXPECT_EQ(reloads(), 1);
}

}  // namespace
