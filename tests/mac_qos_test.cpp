// MAC QoS hooks over the stored list text: adding items, the switch, the
// listing with its per-priority numbers, deletion by position, and the
// exported membership test.
#include "tests/module_host.h"

#include <string>
#include <vector>

namespace {

using testhost::Call;
using testhost::ModuleHost;

// Upper limit in seconds for reloads that run after the answer. The wait polls and returns as soon
// as they have run, so a passing test does not use it up.
constexpr double kDeferredWait = 6.0;

// Makes a 17-character MAC text; the 18th byte is the NUL. Two digits for n keep the width fixed,
// which the expected lists rely on: with "#1" an item has 19 characters, and 20 with its
// separator.
std::string mac(int n) {
    char text[18];
    std::snprintf(text, sizeof text, "AA:BB:CC:DD:EE:%02d", n);
    return text;
}

class MacQos : public ModuleHost {
protected:
    // The buffer must hold the longest list compared here: seven items of 19, one of 23 and seven
    // separators make 163 characters.
    static std::string storedList() { return getText(store::kMacQosList, 256); }
};

// The rows form a sequence: list and enable are the state after the row's call, built on what the
// rows before it left behind.
struct AddCase {
    const char *intent;
    testhost::Fields fields;
    std::string list;
    int enable;
};

// Items get priority 1 when none is given. A request with nonzero addEffect touches only the
// switch, and an adding request leaves the switch alone even when it carries "enable". The rows
// are order dependent and must not be sorted or run singly.
TEST_F(MacQos, AddAppendsItemsUpToEightAndAlwaysAcknowledgesWithTen) {
    // The complete list of eight items. Its prefixes serve as the expected lists on the way there:
    // three items take 3 * 20 - 1 = 59 characters, as the last one has no separator after it.
    std::string eight = mac(1) + "#1;" + mac(2) + "#2";
    for (int n = 3; n <= 7; ++n) eight.append(";").append(mac(n)).append("#1");
    const std::string longest = std::string(21, 'm');  // with "#1", the 23 characters an item may hold
    eight += ";" + longest + "#1";
    const AddCase cases[] = {
        {"the first item is the whole list", {{"macAddress", mac(1)}}, mac(1) + "#1", 0},
        {"a second item is joined by one \";\"", {{"macAddress", mac(2)}, {"priority", "2"}},
         mac(1) + "#1;" + mac(2) + "#2", 0},
        {"the switch path changes only the switch", {{"addEffect", "1"}, {"enable", "1"}, {"macAddress", mac(9)}},
         mac(1) + "#1;" + mac(2) + "#2", 1},
        {"third", {{"macAddress", mac(3)}, {"enable", "0"}}, eight.substr(0, 3 * 20 - 1), 1},
        {"fourth", {{"macAddress", mac(4)}}, eight.substr(0, 4 * 20 - 1), 1},
        {"fifth", {{"macAddress", mac(5)}}, eight.substr(0, 5 * 20 - 1), 1},
        {"sixth", {{"macAddress", mac(6)}}, eight.substr(0, 6 * 20 - 1), 1},
        {"seventh", {{"macAddress", mac(7)}}, eight.substr(0, 7 * 20 - 1), 1},
        {"an eighth item of 23 characters", {{"macAddress", longest}}, eight, 1},
        {"a ninth is refused but acknowledged", {{"macAddress", mac(9)}}, eight, 1},
        {"switched off", {{"addEffect", "1"}}, eight, 0},
    };
    // Counts every call, also the refused ninth item and the two switch rows, since each is
    // acknowledged and each is followed by a reload.
    int calls = 0;
    for (const AddCase &ac : cases) {
        const Call c = call("setMacQos", ac.fields);
        ++calls;
        EXPECT_EQ(c.result, 0) << ac.intent;
        EXPECT_EQ(c.answers, 1) << ac.intent;
        EXPECT_EQ(c.first + " " + c.second, "10 reserv") << ac.intent;
        EXPECT_EQ(c.commitsAtAnswer, c.commitsBefore + 1) << ac.intent;
        // Holds for all rows, so the whole loop has to finish before the first deferred reload
        // runs. Slow work added inside the loop would break it.
        EXPECT_EQ(c.reloadsAtAnswer, 0) << ac.intent << ": the reload comes a second after the answer";
        EXPECT_EQ(storedList(), ac.list) << ac.intent;
        EXPECT_EQ(getInt(store::kMacQosEnabled), ac.enable) << ac.intent;
    }
    // Waits for all 11 reloads here, while the log they write to still exists; TearDown removes
    // its directory.
    EXPECT_TRUE(waitForReloads(calls, kDeferredWait));
}

struct RefusedCase {
    const char *intent;
    testhost::Fields fields;
};

// An item may hold 23 characters, counting the "#" and the priority. 22 + 2 makes 24, and so does
// a 17-character MAC with "#" and six digits. Such an item is refused whole and not cut.
TEST_F(MacQos, AddWithoutADeviceOrWithAnItemTooLongIsRefusedUnanswered) {
    // Starts with one item so that a refused call that emptied or rewrote the list would show.
    setText(store::kMacQosList, (mac(1) + "#1").c_str());
    const RefusedCase cases[] = {
        {"no macAddress", {{"priority", "2"}}},
        {"an empty macAddress", {{"macAddress", ""}, {"addEffect", "0"}}},
        {"a MAC text that makes 24 characters", {{"macAddress", std::string(22, 'm')}}},
        {"a priority text that makes 24 characters", {{"macAddress", mac(2)}, {"priority", "123456"}}},
    };
    for (const RefusedCase &rc : cases) {
        const Call c = call("setMacQos", rc.fields);
        EXPECT_NE(c.result, 0) << rc.intent;
        EXPECT_EQ(c.answers, 0) << rc.intent;
        EXPECT_EQ(c.commitsAfter, c.commitsBefore) << rc.intent;
        EXPECT_EQ(storedList(), mac(1) + "#1") << rc.intent;
    }
    EXPECT_EQ(reloads(), 0);
}

struct ListCase {
    const char *intent;
    std::string stored;
    std::string lines;  // after the header
};

// Takes idx and position apart because they count different things: idx runs within one priority,
// position runs over the whole list from 0 and names the marker to delete by.
std::string line(int idx, const std::string &macText, const char *priority, int position) {
    std::string out = ",{\"idx\":\"";
    out.append(std::to_string(idx)).append("\",\"mac\":\"").append(macText).append("\",\"priority\":\"");
    out.append(priority).append("\",\"delRuleName\":\"delRule").append(std::to_string(position)).append("\"}\n");
    return out;
}

// For priorities 1, 2, 1 the idx values are 1, 1, 2 while the markers are delRule0, 1 and 2. An
// item with no known priority shows idx 0 and advances neither counter, but it still uses up a
// position, so the second "ultra" item is idx 2 with delRule3.
TEST_F(MacQos, ListNumbersItemsPerPriorityAndNamesMarkersByPosition) {
    // Eleven items of one priority, so idx runs 1 to 10 in step with the position and the eleventh
    // must be missing.
    std::string eleven;
    for (int n = 1; n <= 11; ++n) eleven.append(n > 1 ? ";" : "").append(mac(n)).append("#2");
    std::string ten;
    for (int n = 1; n <= 10; ++n) ten += line(n, mac(n), "ultra", n - 1);
    const ListCase cases[] = {
        {"an empty list", "", ""},
        {"a list under 10 characters counts as empty", "AB:CD#1", ""},
        {"priorities 1, 2, 1 count separately", mac(1) + "#1;" + mac(2) + "#2;" + mac(3) + "#1",
         line(1, mac(1), "high", 0) + line(1, mac(2), "ultra", 1) + line(2, mac(3), "high", 2)},
        {"an item without \"#\" or with another priority shows its own MAC, no priority and idx 0",
         mac(1) + "#2;" + mac(2) + ";" + mac(3) + "#3;" + mac(4) + "#2",
         line(1, mac(1), "ultra", 0) + line(0, mac(2), "", 1) + line(0, mac(3), "", 2) + line(2, mac(4), "ultra", 3)},
        {"a MAC text is escaped", "AA\"BB\\CC:DD#1", line(1, "AA\\\"BB\\\\CC:DD", "high", 0)},
        {"only the first 10 items are considered", eleven, ten},
    };
    // Set once for all rows, since writing the list text leaves the switch as it is.
    setInt(store::kMacQosEnabled, 1);
    for (const ListCase &lc : cases) {
        setText(store::kMacQosList, lc.stored.c_str());
        const Call c = call("getMacQosRules");
        EXPECT_EQ(c.result, 0) << lc.intent;
        EXPECT_EQ(c.text, "[{\"enable\":\"1\"}\n" + lc.lines + "]") << lc.intent;
        // Parsing guards the expected texts too: a wrongly escaped quote could match on both sides
        // and still be broken JSON.
        EXPECT_TRUE(testhost::parseJson(c.text)) << lc.intent;
    }
}

struct DeleteCase {
    const char *intent;
    std::string stored;
    testhost::Fields markers;
    std::string left;
};

// Positions refer to the list as it was before the call, so marking 0 and 2 of three leaves the
// second item, however the removal is done. Marker values are ignored. The kept items are joined
// anew, which removes stray separators such as ";;".
TEST_F(MacQos, DeleteDropsMarkedItemsAndRebuildsTheList) {
    const std::string three = mac(1) + "#1;" + mac(2) + "#2;" + mac(3) + "#1";
    const DeleteCase cases[] = {
        {"first and last of three leave the middle alone, with no \";\"", three, {{"delRule0", ""}, {"delRule2", "x"}},
         mac(2) + "#2"},
        {"deleting every item stores the empty text", three, {{"delRule0", ""}, {"delRule1", ""}, {"delRule2", ""}},
         ""},
        {"the middle one", three, {{"delRule1", "1"}}, mac(1) + "#1;" + mac(3) + "#1"},
        {"markers at or past the count are ignored", three, {{"delRule3", ""}, {"delRule9", ""}}, three},
        {"no marker rebuilds the same list", three, {}, three},
        {"empty items are dropped in the rebuild", mac(1) + "#1;;" + mac(3) + "#1", {}, mac(1) + "#1;" + mac(3) + "#1"},
    };
    for (const DeleteCase &dc : cases) {
        setText(store::kMacQosList, dc.stored.c_str());
        // Reloads add up over the rows, so each row compares with the count before its own call.
        const int reloadsBefore = reloads();
        const Call c = call("delMacQosRules", dc.markers);
        EXPECT_EQ(c.result, 0) << dc.intent;
        EXPECT_EQ(c.first + " " + c.second, "0 reserv") << dc.intent;
        EXPECT_EQ(c.commitsAtAnswer, c.commitsBefore + 1) << dc.intent;
        // Deleting reloads at once, unlike adding, where the reload follows the answer.
        EXPECT_EQ(c.reloadsAtAnswer, reloadsBefore + 1) << dc.intent << ": reload before the answer";
        EXPECT_EQ(storedList(), dc.left) << dc.intent;
    }
}

// A fresh store has an empty list. The hook then stops early, whereas a filled list without
// markers is still rebuilt, committed and reloaded.
TEST_F(MacQos, DeleteOnAnEmptyListOnlyAcknowledges) {
    const Call c = call("delMacQosRules", {{"delRule0", ""}});
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.answers, 1);
    EXPECT_EQ(c.first + " " + c.second, "0 reserv");
    EXPECT_EQ(c.commitsAfter, c.commitsBefore) << "no commit";
    EXPECT_EQ(reloads(), 0) << "no reload";
    EXPECT_EQ(storedList(), "");
}

using IsValueInArr = int (*)(int value, const int *arr, int len);

struct MemberCase {
    const char *intent;
    int value;
    int len;
    int found;
};

// With len 3 only 3, 1 and 7 are looked at, so 5 is not found though it sits right behind them.
// Zero and negative lengths must return 0 without reading the array.
TEST_F(MacQos, IsValueInArrLooksAtTheFirstLenElementsOnly) {
    // The symbol comes back as an untyped pointer, so the compiler cannot check the signature: the
    // alias has to match the exported function by hand.
    auto isValueInArr = reinterpret_cast<IsValueInArr>(testhost::moduleSymbol("isValueInArr"));
    ASSERT_NE(isValueInArr, nullptr);
    const int arr[] = {3, 1, 7, 5};
    const MemberCase cases[] = {
        {"the first element", 3, 4, 1},
        {"the last element", 5, 4, 1},
        {"a value that is not there", 4, 4, 0},
        {"an element past len is not looked at", 5, 3, 0},
        {"length 0", 3, 0, 0},
        {"a negative length", 3, -2, 0},
    };
    for (const MemberCase &mc : cases) EXPECT_EQ(isValueInArr(mc.value, arr, mc.len), mc.found) << mc.intent;
}

}  // namespace
