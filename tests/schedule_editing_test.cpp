// Schedule editing: what an add item stores, which items are skipped, the
// removal of schedules with the same rule key, and deletion by position.
#include "tests/schedule_fixture.h"

#include <ostream>
#include <string>
#include <vector>

namespace {

using schedtest::ipSchedule;
using schedtest::macSchedule;

// One row type for three suites. DeleteItems leaves before empty in its rows and fills it in the
// test body.
struct EditCase {
    const char *intent;
    std::vector<ScheduleEntry> before;
    const char *list;
    const char *after;  // schedules() once the request has run
};

// googletest finds this overload by argument type and prints the intent when a row fails, instead
// of a dump of the struct's bytes.
void PrintTo(const EditCase &ec, std::ostream *out) { *out << ec.intent; }

class ScheduleEditing : public schedtest::ScheduleHost {
protected:
    testhost::Call edit(const char *action, const char *list) {
        // The same text goes into both list fields, so actionType alone decides whether it is read
        // as items to add or as positions to delete.
        return call("setScheduleRules",
                    {{"actionType", action}, {"scheduleRulesList", list}, {"scheduleDelRulesList", list}});
    }
    void check(const char *action, const EditCase &ec) {
        // The earlier schedules go in first, in row order, so an added schedule is expected after
        // those that survive.
        for (const ScheduleEntry &s : ec.before) addEntry(store::kSchedule, s);
        const testhost::Call c = edit(action, ec.list);
        // The answer is "0" for a list whose items were skipped as well, so only the table text
        // below shows what the request did.
        EXPECT_EQ(c.first, "0") << ec.intent;
        EXPECT_EQ(schedules(), ec.after) << ec.intent << "\n  list: " << ec.list;
    }
};

// ---- What an add item stores -------------------------------------------------

class AddItems : public ScheduleEditing, public ::testing::WithParamInterface<EditCase> {};

// Items are separated by semicolons and their fields by commas, counted from 0: field 0 is the
// kind (1 for IP/port, 2 for MAC), 2 the day mask, 3 the window and 5 the address or MAC. IP/port
// items go on with the protocol in 6 and the ports in 7. Fields 1 and 4 leave no trace in the
// stored record.
TEST_P(AddItems, StoreTheScheduleTheItemDescribes) { check("add", GetParam()); }

// Bit n of the day mask stands for day n, with 1 as Monday: 62 is 2+4+8+16+32 and gives 1,2,3,4,5,
// while 130 is 2+128 and gives 1,7. Masks 1 and 256 set only bit 0 or bit 8, which name no day, so
// the list stays empty and the item is still stored. Port 70000 becomes 70000 - 65536 = 4464 and
// is not swapped with the smaller 20. In "-8080" the dash counts as a separator, not as a sign.
INSTANTIATE_TEST_SUITE_P(
    Schedule, AddItems,
    ::testing::Values(
        EditCase{"an IP/port item: address, protocol, ports, weekdays 62 and the window",
                 {}, "1,rule,62,08:00-18:00,x,192.168.1.20,TCP,80-80",
                 "192.168.1.20 1 80-80 00:00:00:00:00:00 1,2,3,4,5 08:00-18:00"},
        EditCase{"day mask 254 is every day", {}, "1,r,254,00:00-23:59,,10.0.0.1,TCP,1-2",
                 "10.0.0.1 1 1-2 00:00:00:00:00:00 1,2,3,4,5,6,7 00:00-23:59"},
        EditCase{"day mask 130 is Monday and Sunday", {}, "1,r,130,00:00-23:59,,10.0.0.1,TCP,1-2",
                 "10.0.0.1 1 1-2 00:00:00:00:00:00 1,7 00:00-23:59"},
        EditCase{"day masks 1, 0, 256 and a word give an empty day list", {},
                 "1,r,1,00:00-23:59,,10.0.0.1,TCP,1-1;1,r,0,00:00-23:59,,10.0.0.2,TCP,1-1;"
                 "1,r,256,00:00-23:59,,10.0.0.3,TCP,1-1;1,r,mon,00:00-23:59,,10.0.0.4,TCP,1-1",
                 "10.0.0.1 1 1-1 00:00:00:00:00:00  00:00-23:59; 10.0.0.2 1 1-1 00:00:00:00:00:00  00:00-23:59; "
                 "10.0.0.3 1 1-1 00:00:00:00:00:00  00:00-23:59; 10.0.0.4 1 1-1 00:00:00:00:00:00  00:00-23:59"},
        EditCase{"a MAC item with colons, and the same without: address 0.0.0.0, protocol and ports 0", {},
                 "2,r,2,07:00-07:30,,00:11:22:AA:BB:CC;2,r,4,07:00-07:30,,0011223344ff",
                 "0.0.0.0 0 0-0 00:11:22:aa:bb:cc 1 07:00-07:30; 0.0.0.0 0 0-0 00:11:22:33:44:ff 2 07:00-07:30"},
        EditCase{"only TCP+UDP is 3 and only TCP is 1; UDP, ALL, tcp and an empty word are 2", {},
                 "1,r,2,1:00-2:00,,10.0.0.1,TCP+UDP,1-1;1,r,2,1:00-2:00,,10.0.0.2,UDP,1-1;"
                 "1,r,2,1:00-2:00,,10.0.0.3,ALL,1-1;1,r,2,1:00-2:00,,10.0.0.4,tcp,1-1;"
                 "1,r,2,1:00-2:00,,10.0.0.5,,1-1",
                 "10.0.0.1 3 1-1 00:00:00:00:00:00 1 1:00-2:00; 10.0.0.2 2 1-1 00:00:00:00:00:00 1 1:00-2:00; "
                 "10.0.0.3 2 1-1 00:00:00:00:00:00 1 1:00-2:00; 10.0.0.4 2 1-1 00:00:00:00:00:00 1 1:00-2:00; "
                 "10.0.0.5 2 1-1 00:00:00:00:00:00 1 1:00-2:00"},
        EditCase{"ports keep their low 16 bits and their order", {}, "1,r,2,1:00-2:00,,10.0.0.1,TCP,70000-20",
                 "10.0.0.1 1 4464-20 00:00:00:00:00:00 1 1:00-2:00"},
        EditCase{"one port number is a range of that one port", {},
                 "1,r,2,1:00-2:00,,10.0.0.1,TCP,443;1,r,2,1:00-2:00,,10.0.0.2,TCP,-8080",
                 "10.0.0.1 1 443-443 00:00:00:00:00:00 1 1:00-2:00; "
                 "10.0.0.2 1 8080-8080 00:00:00:00:00:00 1 1:00-2:00"},
        EditCase{"an IP/port item with address 0.0.0.0 is stored so", {}, "1,r,2,1:00-2:00,,0.0.0.0,TCP,80",
                 "0.0.0.0 1 80-80 00:00:00:00:00:00 1 1:00-2:00"}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

// ---- Items that are skipped ----------------------------------------------------

struct SkipCase {
    const char *intent;
    // Comes first in the list, with a valid item after it.
    const char *item;
};

// Each case sends one unusable item followed by a good one. The good one must be the sole entry
// afterwards, which proves both that the first stored nothing and that the request did not stop
// there. A time may have at most five characters, so 1:00 passes and 008:00 does not.
TEST_F(ScheduleEditing, AnItemThatNamesNoScheduleIsSkippedAndTheNextOneStillRuns) {
    const char *next = "1,r,2,1:00-2:00,,10.9.9.9,TCP,9";
    const char *stored = "10.9.9.9 1 9-9 00:00:00:00:00:00 1 1:00-2:00";
    const SkipCase cases[] = {
        {"kind 3", "3,r,2,1:00-2:00,,10.0.0.1,TCP,80"},
        {"a kind that is no number", "x,r,2,1:00-2:00,,10.0.0.1,TCP,80"},
        {"field 1 missing", "1"},
        {"field 5 missing", "1,r,2,1:00-2:00"},
        {"a window of one time", "1,r,2,08:00,,10.0.0.1,TCP,80"},
        {"a window of three times", "1,r,2,08:00-09:00-10:00,,10.0.0.1,TCP,80"},
        {"a time of six characters", "1,r,2,008:00-09:00,,10.0.0.1,TCP,80"},
        {"an empty window", "1,r,2,,,10.0.0.1,TCP,80"},
        {"an address that does not parse", "1,r,2,1:00-2:00,,10.0.0.x,TCP,80"},
        {"an empty address", "1,r,2,1:00-2:00,,,TCP,80"},
        {"an empty port range", "1,r,2,1:00-2:00,,10.0.0.1,TCP,"},
        {"a port range of dashes only", "1,r,2,1:00-2:00,,10.0.0.1,TCP,--"},
        {"no port range at all", "1,r,2,1:00-2:00,,10.0.0.1,TCP"},
        {"a MAC of 11 digits", "2,r,2,1:00-2:00,,00:11:22:33:44:5"},
        {"a MAC of 13 digits", "2,r,2,1:00-2:00,,00:11:22:33:44:556"},
        {"a MAC with a letter that is no hex digit", "2,r,2,1:00-2:00,,00:11:22:33:44:5g"},
        {"an empty MAC", "2,r,2,1:00-2:00,,"},
    };
    for (const SkipCase &sc : cases) {
        // Without this, the schedule stored by the case before would still be there, and a request
        // that stored nothing would pass.
        clear<ScheduleEntry>(store::kSchedule);
        const testhost::Call c = edit("add", (std::string(sc.item) + ";" + next).c_str());
        EXPECT_EQ(c.first, "0") << sc.intent;
        EXPECT_EQ(schedules(), stored) << sc.intent;
    }
}

// ---- Removal of schedules with the same key ---------------------------------------

class SameKey : public ScheduleEditing, public ::testing::WithParamInterface<EditCase> {};

// The key is address, protocol and both ports, or the MAC for a MAC schedule; days and window do
// not belong to it. The new schedule goes to the end of the table and does not take the place of
// the old one.
TEST_P(SameKey, LeavesOneSchedulePerRuleKey) { check("add", GetParam()); }

// In the row with five schedules, entries 1, 2, 3 and 5 have the key. Entries move down when one
// before them goes, so a walk that steps on after each deletion would miss one of the neighbours.
// "80" and "80-80" give the same key, so the second of two such items replaces the first. The last
// row shows that an item must be valid before it removes anything: its window has three times, and
// the old schedule stays.
INSTANTIATE_TEST_SUITE_P(
    Schedule, SameKey,
    ::testing::Values(
        EditCase{"a new schedule replaces the one its rule had",
                 {ipSchedule("10.0.0.1", 1, 80, 80, "7"), ipSchedule("10.0.0.2", 1, 80, 80, "6")},
                 "1,r,2,1:00-2:00,,10.0.0.1,TCP,80",
                 "10.0.0.2 1 80-80 00:00:00:00:00:00 6 08:00-18:00; 10.0.0.1 1 80-80 00:00:00:00:00:00 1 1:00-2:00"},
        EditCase{"another last port or another protocol is another rule",
                 {ipSchedule("10.0.0.1", 1, 80, 81, "7"), ipSchedule("10.0.0.1", 3, 80, 80, "6")},
                 "1,r,2,1:00-2:00,,10.0.0.1,TCP,80",
                 "10.0.0.1 1 80-81 00:00:00:00:00:00 7 08:00-18:00; 10.0.0.1 3 80-80 00:00:00:00:00:00 6 08:00-18:00; "
                 "10.0.0.1 1 80-80 00:00:00:00:00:00 1 1:00-2:00"},
        EditCase{"two items for one rule leave the second", {},
                 "1,r,2,1:00-2:00,,10.0.0.1,TCP,80;1,r,4,3:00-4:00,,10.0.0.1,TCP,80-80",
                 "10.0.0.1 1 80-80 00:00:00:00:00:00 2 3:00-4:00"},
        EditCase{"every schedule with the key goes, also two side by side",
                 {ipSchedule("10.0.0.1", 1, 80, 80, "7"), ipSchedule("10.0.0.1", 1, 80, 80, "6"),
                  ipSchedule("10.0.0.1", 1, 80, 80, "6"), ipSchedule("10.0.0.2", 1, 80, 80, "5"),
                  ipSchedule("10.0.0.1", 1, 80, 80, "4")},
                 "1,r,2,1:00-2:00,,10.0.0.1,TCP,80",
                 "10.0.0.2 1 80-80 00:00:00:00:00:00 5 08:00-18:00; 10.0.0.1 1 80-80 00:00:00:00:00:00 1 1:00-2:00"},
        EditCase{"a MAC schedule replaces the one with its MAC only",
                 {macSchedule("00:11:22:33:44:55", "7"), macSchedule("00:11:22:33:44:56", "6")},
                 "2,r,2,1:00-2:00,,001122334455",
                 "0.0.0.0 0 0-0 00:11:22:33:44:56 6 08:00-18:00; 0.0.0.0 0 0-0 00:11:22:33:44:55 1 1:00-2:00"},
        EditCase{"an all-zero MAC replaces its MAC schedule and leaves IP/port schedules alone",
                 {ipSchedule("10.0.0.1", 1, 80, 80, "7"), macSchedule("00:00:00:00:00:00", "6"),
                  ipSchedule("10.0.0.2", 2, 53, 53, "5")},
                 "2,r,2,1:00-2:00,,00:00:00:00:00:00",
                 "10.0.0.1 1 80-80 00:00:00:00:00:00 7 08:00-18:00; 10.0.0.2 2 53-53 00:00:00:00:00:00 5 08:00-18:00; "
                 "0.0.0.0 0 0-0 00:00:00:00:00:00 1 1:00-2:00"},
        EditCase{"a skipped item removes nothing", {ipSchedule("10.0.0.1", 1, 80, 80, "7")},
                 "1,r,2,1:00-2:00-3:00,,10.0.0.1,TCP,80", "10.0.0.1 1 80-80 00:00:00:00:00:00 7 08:00-18:00"}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

// ---- Deletion by position -----------------------------------------------------------

class DeleteItems : public ScheduleEditing, public ::testing::WithParamInterface<EditCase> {};

TEST_P(DeleteItems, DeleteTheEntryOneAboveThePosition) {
    // A copy, because GetParam returns a const reference and the starting table is filled in here.
    EditCase ec = GetParam();
    // The same three entries for each row; address and day list both carry the entry's index.
    ec.before = {ipSchedule("10.0.0.1", 1, 1, 1, "1"), ipSchedule("10.0.0.2", 1, 1, 1, "2"),
                 ipSchedule("10.0.0.3", 1, 1, 1, "3")};
    check("del", ec);
}

// Position p is entry p + 1, so "schedule,2" takes the third entry. In "x,1;0;x,0" the first item
// deletes entry 2 and leaves 1 and 3; "0" has no field 1 and is passed over; position 0 then
// deletes entry 1, and 3 remains. Positions are therefore not fixed when the request starts: to
// delete several entries of the original table, the highest must come first.
INSTANTIATE_TEST_SUITE_P(
    Schedule, DeleteItems,
    ::testing::Values(
        EditCase{"position 0 is entry 1, whatever field 0 holds", {}, ",0",
                 "10.0.0.2 1 1-1 00:00:00:00:00:00 2 08:00-18:00; 10.0.0.3 1 1-1 00:00:00:00:00:00 3 08:00-18:00"},
        EditCase{"position 2 is the last entry", {}, "schedule,2",
                 "10.0.0.1 1 1-1 00:00:00:00:00:00 1 08:00-18:00; 10.0.0.2 1 1-1 00:00:00:00:00:00 2 08:00-18:00"},
        EditCase{"a position past the table, below 0, or an item without field 1 deletes nothing", {},
                 "x,3;x,-1;0",
                 "10.0.0.1 1 1-1 00:00:00:00:00:00 1 08:00-18:00; 10.0.0.2 1 1-1 00:00:00:00:00:00 2 08:00-18:00; "
                 "10.0.0.3 1 1-1 00:00:00:00:00:00 3 08:00-18:00"},
        EditCase{"each item sees the table the ones before it left", {}, "x,1;0;x,0",
                 "10.0.0.3 1 1-1 00:00:00:00:00:00 3 08:00-18:00"}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

// ---- The request ------------------------------------------------------------------

TEST_F(ScheduleEditing, OnlyTheExactActionWordsReadTheirOwnList) {
    const struct {
        const char *intent;
        testhost::Fields fields;
    } cases[] = {
        {"no actionType", {{"scheduleRulesList", "1,r,2,1:00-2:00,,10.0.0.1,TCP,1"}, {"scheduleDelRulesList", "x,0"}}},
        {"an empty actionType", {{"actionType", ""}, {"scheduleDelRulesList", "x,0"}}},
        {"ADD in upper case", {{"actionType", "ADD"}, {"scheduleRulesList", "1,r,2,1:00-2:00,,10.0.0.1,TCP,1"}}},
        {"add reads no delete list", {{"actionType", "add"}, {"scheduleDelRulesList", "x,0"}}},
        {"del reads no add list", {{"actionType", "del"}, {"scheduleRulesList", "1,r,2,1:00-2:00,,10.0.0.1,TCP,1"}}},
    };
    // Gives "x,0" something to delete; on an empty table a delete list read by mistake would go
    // unnoticed.
    addEntry(store::kSchedule, ipSchedule("10.0.0.7", 1, 7, 7, "7"));
    const std::string before = schedules();
    for (const auto &tc : cases) {
        // Calls the hook directly and not through edit(), which sends both lists each time.
        const testhost::Call c = call("setScheduleRules", tc.fields);
        EXPECT_EQ(schedules(), before) << tc.intent;
        EXPECT_EQ(c.answers, 1) << tc.intent;
        EXPECT_EQ(c.first, "0") << tc.intent;
        EXPECT_EQ(c.second, "reserv") << tc.intent;
        // The difference is taken because all cases run in one test. A request that changes
        // nothing still commits once.
        EXPECT_EQ(c.commitsAfter - c.commitsBefore, 1u) << tc.intent << ": commits all the same";
    }
}

TEST_F(ScheduleEditing, CommitsOnceThenAnswersAndNeverReloads) {
    // Three items of both kinds, to show that the commit belongs to the request and not to each
    // item.
    const testhost::Call c =
        edit("add", "1,r,2,1:00-2:00,,10.0.0.1,TCP,1;2,r,2,1:00-2:00,,001122334455;1,r,2,1:00-2:00,,10.0.0.2,UDP,2");
    EXPECT_EQ(c.result, 0) << "what the acknowledgement returned";
    EXPECT_EQ(c.kind, RUVO_REPLY_SET);
    EXPECT_EQ(c.commitsAfter - c.commitsBefore, 1u);
    // Together with the line above this fixes the order: there is a single commit, and it was
    // already counted when the answer went out.
    EXPECT_EQ(c.commitsAtAnswer, c.commitsAfter) << "the commit comes before the answer";
    // Checked at the answer and again after the return, so a reload that follows the answer would
    // show too.
    EXPECT_EQ(c.reloadsAtAnswer, 0);
    EXPECT_EQ(c.reloadsAfterReturn, 0);
    EXPECT_EQ(count(store::kSchedule), 3);
}

}  // namespace
