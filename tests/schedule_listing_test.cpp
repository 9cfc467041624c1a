// The schedule page's listing: rule rows, schedule rows with their day
// names, windows and rule comments, and the showtime lookup by rule key.
#include "tests/schedule_fixture.h"

#include <ostream>
#include <string>
#include <vector>

namespace {

using schedtest::compact;
using schedtest::ipRule;
using schedtest::ipSchedule;
using schedtest::macRule;
using schedtest::macSchedule;

// One row gives the stored rules and schedules and the two lists expected from them, as JSON
// without layout.
struct ListingCase {
    const char *intent;
    schedtest::Stored stored;
    const char *itemList;  // nullptr where the row is about the schedules
    const char *scheList;
};

void PrintTo(const ListingCase &lc, std::ostream *out) { *out << lc.intent; }

class ScheduleListing : public schedtest::ScheduleHost {
protected:
    // The reply's two lists, compacted.
    std::pair<std::string, std::string> lists() {
        // Goes through the hook and its reply text, so the checks on result, kind and number of
        // answers hold for each test that lists.
        const testhost::Call c = call("getScheduleRules");
        EXPECT_EQ(c.result, 0);
        EXPECT_EQ(c.answers, 1);
        EXPECT_EQ(c.kind, RUVO_REPLY_GET);
        auto json = testhost::parseJson(c.text);
        // The raw text is returned in place of the first list, so the comparison that follows
        // fails and shows what the hook sent.
        if (!json) return {"(invalid) " + c.text, ""};
        // A key added to the reply would not show in the two lists, so the count is checked here.
        EXPECT_EQ(cJSON_GetArraySize(json.get()), 2) << "only the two lists";
        // compact copies each list into a string before json releases the tree. A missing list
        // becomes "(none)", which differs from the "[]" of an empty one.
        return {compact(cJSON_GetObjectItemCaseSensitive(json.get(), "itemList")),
                compact(cJSON_GetObjectItemCaseSensitive(json.get(), "scheList"))};
    }
};

class ListingRows : public ScheduleListing, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(ListingRows, ListsRulesThenSchedules) {
    const ListingCase &lc = GetParam();
    // Rules and schedules go into separate tables, so the order of filling between them has no
    // effect on the rows.
    fill(lc.stored);
    const auto [items, schedules] = lists();
    // A null itemList leaves the rule rows unchecked where the case is about comments or day
    // names.
    if (lc.itemList) {
        EXPECT_EQ(items, lc.itemList) << lc.intent;
    }
    EXPECT_EQ(schedules, lc.scheList) << lc.intent;
}

// Rule rows are numbered from 1, and the MAC table starts again at 1. Schedule rows are numbered
// from 0, which is the position that a delete request takes. A comment loses its leading state
// character, so "1web" and "0tv" show as web and tv. With two schedules of one key, both rows show
// the first one's days and window, and with two rules of one key the first rule's comment wins.
// Day names follow the week and not the stored order: "7,1" gives Mon Sun, and "7,7,x3,9" gives
// Wed Sun.
INSTANTIATE_TEST_SUITE_P(
    Schedule, ListingRows,
    ::testing::Values(
        ListingCase{"nothing stored gives two empty lists", {{}, {}, {}}, "[]", "[]"},
        ListingCase{"a rule shows both ports even when equal, its schedule one; the comment is the rule's",
                    {{ipRule("192.168.1.20", 1, 80, 80, "1web")},
                     {},
                     {ipSchedule("192.168.1.20", 1, 80, 80, "1,3,5")}},
                    R"([{"firewallMode":"IPPORT","ip":"192.168.1.20","proto":"TCP","portRange":"80-80",)"
                    R"("delRuleName":"1"}])",
                    R"([{"schFirewallMode":"IPPORT","schIp":"192.168.1.20","schProto":"TCP","schPortRange":"80",)"
                    R"("schWeek":"Mon Wed Fri","schTime":"08:00-18:00","schComment":"web","schDelRuleName":"0"}])"},
        ListingCase{"protocol 3 is TCP+UDP, every code but 1 and 3 is UDP; unequal ports show as a range",
                    {{ipRule("10.0.0.1", 2, 1, 2, "1"), ipRule("10.0.0.2", 0, 1, 2, "1"),
                      ipRule("10.0.0.3", 7, 1, 2, "1"), ipRule("0.0.0.0", 3, 1, 2, "1")},
                     {},
                     {ipSchedule("10.0.0.9", 3, 100, 200, "6", "00:00", "23:59"),
                      ipSchedule("10.0.0.8", 9, 5, 5, "")}},
                    R"([{"firewallMode":"IPPORT","ip":"10.0.0.1","proto":"UDP","portRange":"1-2","delRuleName":"1"},)"
                    R"({"firewallMode":"IPPORT","ip":"10.0.0.2","proto":"UDP","portRange":"1-2","delRuleName":"2"},)"
                    R"({"firewallMode":"IPPORT","ip":"10.0.0.3","proto":"UDP","portRange":"1-2","delRuleName":"3"},)"
                    R"({"firewallMode":"IPPORT","ip":"0.0.0.0","proto":"TCP+UDP","portRange":"1-2",)"
                    R"("delRuleName":"4"}])",
                    R"([{"schFirewallMode":"IPPORT","schIp":"10.0.0.9","schProto":"TCP+UDP","schPortRange":"100-200",)"
                    R"("schWeek":"Sat","schTime":"00:00-23:59","schComment":"","schDelRuleName":"0"},)"
                    R"({"schFirewallMode":"IPPORT","schIp":"10.0.0.8","schProto":"UDP","schPortRange":"5",)"
                    R"("schWeek":"","schTime":"08:00-18:00","schComment":"","schDelRuleName":"1"}])"},
        ListingCase{"MAC rows: upper-case MAC text, the MAC rule's comment, numbered like the others",
                    {{ipRule("10.0.0.1", 1, 1, 1, "1a")},
                     {macRule("00:11:22:aa:bb:cc", "1cam"), macRule("00:11:22:aa:bb:cd", "0tv")},
                     {macSchedule("00:11:22:aa:bb:cd", "7,1", "20:00", "22:00"),
                      macSchedule("00:11:22:aa:bb:cc", "1,2,3,4,5,6,7")}},
                    R"([{"firewallMode":"IPPORT","ip":"10.0.0.1","proto":"TCP","portRange":"1-1","delRuleName":"1"},)"
                    R"({"firewallMode":"MAC","mac":"00:11:22:AA:BB:CC","delRuleName":"1"},)"
                    R"({"firewallMode":"MAC","mac":"00:11:22:AA:BB:CD","delRuleName":"2"}])",
                    R"([{"schFirewallMode":"MAC","schMac":"00:11:22:AA:BB:CD","schWeek":"Mon Sun",)"
                    R"("schTime":"20:00-22:00","schComment":"tv","schDelRuleName":"0"},)"
                    R"({"schFirewallMode":"MAC","schMac":"00:11:22:AA:BB:CC","schWeek":"Mon Tue Wed Thu Fri Sat Sun",)"
                    R"("schTime":"08:00-18:00","schComment":"cam","schDelRuleName":"1"}])"},
        ListingCase{"two schedules with one key both show the days and window of the first",
                    {{},
                     {},
                     {ipSchedule("10.0.0.5", 1, 80, 80, "1", "01:00", "02:00"), ipSchedule("10.0.0.6", 1, 80, 80, "2"),
                      ipSchedule("10.0.0.5", 1, 80, 80, "3", "05:00", "06:00")}},
                    "[]",
                    R"([{"schFirewallMode":"IPPORT","schIp":"10.0.0.5","schProto":"TCP","schPortRange":"80",)"
                    R"("schWeek":"Mon","schTime":"01:00-02:00","schComment":"","schDelRuleName":"0"},)"
                    R"({"schFirewallMode":"IPPORT","schIp":"10.0.0.6","schProto":"TCP","schPortRange":"80",)"
                    R"("schWeek":"Tue","schTime":"08:00-18:00","schComment":"","schDelRuleName":"1"},)"
                    R"({"schFirewallMode":"IPPORT","schIp":"10.0.0.5","schProto":"TCP","schPortRange":"80",)"
                    R"("schWeek":"Mon","schTime":"01:00-02:00","schComment":"","schDelRuleName":"2"}])"},
        ListingCase{"an entry with address 0.0.0.0 is a MAC schedule whatever its ports say",
                    {{},
                     {},
                     {ipSchedule("0.0.0.0", 1, 80, 80, "5")}},
                    "[]",
                    R"([{"schFirewallMode":"MAC","schMac":"00:00:00:00:00:00","schWeek":"Fri",)"
                    R"("schTime":"08:00-18:00","schComment":"","schDelRuleName":"0"}])"},
        ListingCase{"each schedule row carries its own rule's comment, not the last rule's; none gives \"\"",
                    {{ipRule("10.0.0.1", 1, 80, 80, "1web"), ipRule("10.0.0.1", 1, 25, 25, "0mail"),
                      ipRule("10.0.0.1", 2, 80, 80, "1udp"), ipRule("10.0.0.1", 1, 80, 80, "1second")},
                     {},
                     {ipSchedule("10.0.0.1", 1, 25, 25, "1"), ipSchedule("10.0.0.1", 1, 80, 80, "2"),
                      ipSchedule("10.0.0.1", 1, 443, 443, "3")}},
                    nullptr,
                    R"([{"schFirewallMode":"IPPORT","schIp":"10.0.0.1","schProto":"TCP","schPortRange":"25",)"
                    R"("schWeek":"Mon","schTime":"08:00-18:00","schComment":"mail","schDelRuleName":"0"},)"
                    R"({"schFirewallMode":"IPPORT","schIp":"10.0.0.1","schProto":"TCP","schPortRange":"80",)"
                    R"("schWeek":"Tue","schTime":"08:00-18:00","schComment":"web","schDelRuleName":"1"},)"
                    R"({"schFirewallMode":"IPPORT","schIp":"10.0.0.1","schProto":"TCP","schPortRange":"443",)"
                    R"("schWeek":"Wed","schTime":"08:00-18:00","schComment":"","schDelRuleName":"2"}])"},
        ListingCase{"an all-zero MAC schedule finds its own window and its MAC rule, never an IP/port entry",
                    {{ipRule("10.0.0.1", 1, 80, 80, "1web")},
                     {macRule("00:00:00:00:00:00", "1zero")},
                     {ipSchedule("10.0.0.1", 1, 80, 80, "1"), macSchedule("00:00:00:00:00:00", "7", "21:00", "23:00")}},
                    nullptr,
                    R"([{"schFirewallMode":"IPPORT","schIp":"10.0.0.1","schProto":"TCP","schPortRange":"80",)"
                    R"("schWeek":"Mon","schTime":"08:00-18:00","schComment":"web","schDelRuleName":"0"},)"
                    R"({"schFirewallMode":"MAC","schMac":"00:00:00:00:00:00","schWeek":"Sun",)"
                    R"("schTime":"21:00-23:00","schComment":"zero","schDelRuleName":"1"}])"},
        ListingCase{"only whether a digit occurs counts for the day names; quotes in a comment stay text",
                    {{ipRule("10.0.0.1", 1, 1, 1, "1say \"hi\"")},
                     {},
                     {ipSchedule("10.0.0.1", 1, 1, 1, "7,7,x3,9")}},
                    nullptr,
                    R"([{"schFirewallMode":"IPPORT","schIp":"10.0.0.1","schProto":"TCP","schPortRange":"1",)"
                    R"("schWeek":"Wed Sun","schTime":"08:00-18:00","schComment":"say \"hi\"","schDelRuleName":"0"}])"}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

TEST_F(ScheduleListing, EmptyStoreReplyIsTheLibrarysFormattedText) {
    // The other tests compare parsed or compacted JSON, so the tabs and line breaks of the reply
    // are pinned down here alone.
    EXPECT_EQ(call("getScheduleRules").text, "{\n\t\"itemList\":\t[],\n\t\"scheList\":\t[]\n}");
}

TEST_F(ScheduleListing, AnEntryThatCannotBeReadIsLeftOut) {
    // Both rules have a schedule, at entries 1 and 3. Entry 2, the one that will fail, has no
    // rule.
    addEntry(store::kIpPortFilter, ipRule("10.0.0.1", 1, 80, 80, "1web"));
    addEntry(store::kIpPortFilter, ipRule("10.0.0.2", 1, 80, 80, "1ftp"));
    addEntry(store::kSchedule, ipSchedule("10.0.0.1", 1, 80, 80, "1"));
    addEntry(store::kSchedule, ipSchedule("10.0.0.1", 1, 81, 81, "2"));
    addEntry(store::kSchedule, ipSchedule("10.0.0.2", 1, 80, 80, "3"));
    // The row for entry 3 keeps number 2, because numbers come from the table and not from the
    // rows listed; otherwise a delete request would hit the wrong entry. It also shows its own
    // day, Wed, and not the every-day answer that showtime gives when an earlier entry cannot be
    // read.
    store_faults::failRead(store::kSchedule.entry(), 2);
    auto [items, schedules] = lists();
    EXPECT_EQ(schedules,
              R"([{"schFirewallMode":"IPPORT","schIp":"10.0.0.1","schProto":"TCP","schPortRange":"80",)"
              R"("schWeek":"Mon","schTime":"08:00-18:00","schComment":"web","schDelRuleName":"0"},)"
              R"({"schFirewallMode":"IPPORT","schIp":"10.0.0.2","schProto":"TCP","schPortRange":"80",)"
              R"("schWeek":"Wed","schTime":"08:00-18:00","schComment":"ftp","schDelRuleName":"2"}])")
        << "the rest is listed, at the positions the table gives";

    // Now the first rule is unreadable. The second is still number 2 in the rule list.
    store_faults::failRead(store::kIpPortFilter.entry(), 1);
    std::tie(items, schedules) = lists();
    EXPECT_EQ(items, R"([{"firewallMode":"IPPORT","ip":"10.0.0.2","proto":"TCP","portRange":"80-80",)"
                     R"("delRuleName":"2"}])");
    // The schedule itself is still listed as row 0. Its comment is empty because the rule that
    // holds the text was left out, and a missing comment is no reason to drop the row.
    EXPECT_NE(schedules.find(R"("schComment":"","schDelRuleName":"0")"), std::string::npos)
        << "the rule that was not listed gives no comment: " << schedules;
}

TEST_F(ScheduleListing, NoEntryPastTheOneByteIndexIsListed) {
    // The port doubles as a marker: entry i + 1 has port i, so a row tells which entry it came
    // from.
    for (int i = 0; i < 256; ++i) {
        ScheduleEntry s = ipSchedule("10.0.0.1", 1, static_cast<uint16_t>(i), static_cast<uint16_t>(i), "1");
        addEntry(store::kSchedule, s);
    }
    auto json = testhost::parseJson(call("getScheduleRules").text);
    ASSERT_TRUE(json);
    const cJSON *rows = cJSON_GetObjectItemCaseSensitive(json.get(), "scheList");
    // Entry 256 would have index 0 in one byte, so the list ends at entry 255.
    ASSERT_EQ(cJSON_GetArraySize(rows), 255);
    // Array position 254 is the last row, and port 254 belongs to entry 255. Had the list lost its
    // first entry instead of its last, this would be 255.
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(rows, 254), "schPortRange")->valuestring, "254");
}

// ---- showtime -----------------------------------------------------------------

using Showtime = void (*)(char *, char *, const unsigned char *, int, int, int, const char *);

// One call of showtime: the key, the three numbers as plain ints, the kind, and what the outputs
// must hold afterwards.
struct LookupCase {
    const char *intent;
    const char *ip;      // key for "ip", or nullptr
    const char *mac;     // key for "mac", or nullptr
    // Wider than the record's fields, so a row can pass numbers that the record cannot store.
    int protocol, from, to;
    const char *kind;
    const char *expected;  // "week time"
};

class ShowtimeLookup : public ScheduleListing {
protected:
    std::string lookup(const LookupCase &lc) {
        auto showtime = reinterpret_cast<Showtime>(testhost::moduleSymbol("showtime"));
        EXPECT_NE(showtime, nullptr);
        // ASSERT_NE cannot be used in a function that returns a string, so the missing symbol is
        // reported above and the call is avoided here.
        if (!showtime) return "";
        // Zeroed and six bytes long, so it fits either kind; an address fills the first four bytes
        // and leaves the other two at zero.
        uint8_t key[6] = {};
        if (lc.ip) schedtest::ipv4(lc.ip, key);
        if (lc.mac) schedtest::mac(lc.mac, key);
        // "keep" shows whether showtime wrote anything, since no answer contains that word. The
        // sizes leave room for the longest texts expected here: "1,2,3,4,5,6,7" needs 14 bytes
        // with its terminator, and "00:00-23:59" needs exactly 12.
        char week[20] = "keep", time[12] = "keep";
        showtime(week, time, key, lc.protocol, lc.from, lc.to, lc.kind);
        return std::string(week) + " " + time;
    }
};

TEST_F(ShowtimeLookup, FindsTheFirstScheduleWithTheKeyOrLeavesTheOutputs) {
    // Must run before the entries below are added. An empty table is not a failure: the outputs
    // stay as they were, and the every-day answer is not given.
    const LookupCase onEmpty{"an empty table leaves both outputs", "10.0.0.1", nullptr, 1, 80, 80, "ip", "keep keep"};
    EXPECT_EQ(lookup(onEmpty), onEmpty.expected) << onEmpty.intent;

    // Entries 1 and 3 have the same key but different days and windows, so the result tells which
    // of them was taken.
    addEntry(store::kSchedule, ipSchedule("10.0.0.1", 1, 80, 80, "1", "01:00", "02:00"));
    addEntry(store::kSchedule, macSchedule("00:11:22:33:44:55", "2", "03:00", "04:00"));
    addEntry(store::kSchedule, ipSchedule("10.0.0.1", 1, 80, 80, "3"));
    // 257 cut to one byte is 1, and 65616 cut to 16 bits is 80. Both rows would match entry 1 if
    // the arguments were narrowed before the comparison, so it has to use the full ints. For a MAC
    // key the three numbers are ignored. The all-zero MAC finds nothing, although both IP/port
    // entries hold zero MAC bytes.
    const LookupCase cases[] = {
        {"the IP/port key finds the first of two entries", "10.0.0.1", nullptr, 1, 80, 80, "ip", "1 01:00-02:00"},
        {"a MAC key finds its MAC schedule", nullptr, "00:11:22:33:44:55", 0, 0, 0, "mac", "2 03:00-04:00"},
        {"the numbers do not count for a MAC key", nullptr, "00:11:22:33:44:55", 9, 9, 9, "mac", "2 03:00-04:00"},
        {"an all-zero MAC never takes an IP/port schedule", nullptr, "00:00:00:00:00:00", 0, 0, 0, "mac", "keep keep"},
        {"another protocol is another key", "10.0.0.1", nullptr, 3, 80, 80, "ip", "keep keep"},
        {"another last port is another key", "10.0.0.1", nullptr, 1, 80, 81, "ip", "keep keep"},
        {"a protocol number the record cannot hold matches nothing", "10.0.0.1", nullptr, 257, 80, 80, "ip",
         "keep keep"},
        {"a port number the record cannot hold matches nothing", "10.0.0.1", nullptr, 1, 65616, 80, "ip",
         "keep keep"},
        {"the kind is compared exactly", "10.0.0.1", nullptr, 1, 80, 80, "IP", "keep keep"},
    };
    for (const LookupCase &lc : cases) EXPECT_EQ(lookup(lc), lc.expected) << lc.intent;
}

TEST_F(ShowtimeLookup, AFailedReadMeansEveryDayAllDay) {
    // The schedule looked up first is entry 2, so there is an entry before it that can fail.
    addEntry(store::kSchedule, ipSchedule("10.0.0.2", 1, 80, 80, "3"));
    addEntry(store::kSchedule, ipSchedule("10.0.0.1", 1, 80, 80, "1"));
    const LookupCase ip{"", "10.0.0.1", nullptr, 1, 80, 80, "ip", ""};
    // A failed read is kept apart from "no schedule found": the outputs are overwritten with all
    // seven days and the whole day.
    store_faults::failRead(store::kSchedule.count, -1);
    EXPECT_EQ(lookup(ip), "1,2,3,4,5,6,7 00:00-23:59") << "the count cannot be read";
    store_faults::failRead(store::kSchedule.entry(), 1);
    EXPECT_EQ(lookup(ip), "1,2,3,4,5,6,7 00:00-23:59") << "an entry before the match cannot be read";
    // Here the unreadable entry lies after the match at entry 1, and the walk ends before it gets
    // there. The answer needs the count and entry 1 to be readable, so it also shows that the two
    // earlier faults are no longer in force.
    store_faults::failRead(store::kSchedule.entry(), 2);
    const LookupCase first{"", "10.0.0.2", nullptr, 1, 80, 80, "ip", ""};
    EXPECT_EQ(lookup(first), "3 08:00-18:00") << "entries after the match are not read";
}

}  // namespace
