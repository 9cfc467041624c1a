// Parental hooks and the exported display form: the composed rule text,
// refused adds, the display form with its day words, and a list that closes
// differently from the URL filter's over the same table.
#include "rules/url_filter.h"
#include "tests/module_host.h"
#include "tests/store_faults.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using testhost::Call;
using testhost::ModuleHost;

using FormatTrans = void (*)(char *ruleText, char *out128);

// All letters differ, so a split that is off by one shows in the result. Together with three week
// digits and two times of four digits, it makes a fixed part of 28 characters.
const std::string kTail = "ABCDEFGHIJKLMNOPQ";  // the 17 characters after the keyword

// Writes the text from the first byte of the record, across field borders if it is long, just as
// the rule text is stored. The text and its NUL must fit in the record; the rest stays zero.
UrlFilterEntry entryOf(const std::string &text) {
    UrlFilterEntry r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(&r, text.c_str(), text.size() + 1);
    return r;
}

// Reads back from the first byte and stops at the record's end even if no NUL is found.
std::string storedText(const UrlFilterEntry &r) {
    const char *bytes = reinterpret_cast<const char *>(&r);
    return std::string(bytes, strnlen(bytes, sizeof r));
}

// Has no newline at its end, unlike the lines of the other lists, because the two hooks over this
// table differ in exactly that place. Callers add it where they expect one.
std::string line(int idx, const std::string &url) {
    return ",{\"idx\":\"" + std::to_string(idx) + "\",\"url\":\"" + url + "\",\"delRuleName\":\"delRule" +
           std::to_string(idx - 1) + "\"}";
}

// Result, then the one acknowledgement's two fields.
std::string answer(const Call &c) {
    // The number of answers appears as that many blanks after the colon. "0: 0 reserv" therefore
    // means result 0 and exactly one answer; none or two would change the spacing and fail the
    // comparison.
    return std::to_string(c.result) + ":" + std::string(c.answers, ' ') + c.first + " " + c.second;
}

class Parental : public ModuleHost {
protected:
    void TearDown() override {
        // Faults are lifted first, so the base clean-up and the next test meet a working store.
        store_faults::reset();
        ModuleHost::TearDown();
    }
    FormatTrans formatTrans() {
        // Looked up by its exported name, so the signature in the alias must match by hand. A
        // failure is only noted here, because a function that returns a value cannot use a fatal
        // assertion; callers stop on null themselves.
        auto fn = reinterpret_cast<FormatTrans>(testhost::moduleSymbol("format_trans"));
        EXPECT_NE(fn, nullptr);
        return fn;
    }
};

struct DisplayCase {
    const char *intent;
    std::string text;
    std::string display;
    // The function changes its input: after a split the text ends where the keyword ends, so this
    // is checked as well as the output.
    std::string keyword;  // what is left of the text
};

// Counting from the end, the text holds the end time (4), the start time (4), the week (3) and 17
// more characters; what is left in front is the keyword. The week is a bit mask from Monday = 1 to
// Sunday = 64: 31 is Monday to Friday, 65 is Monday and Sunday, and 129 shows only Monday because
// bit 128 is ignored. Under 28 characters nothing is split, and the text is followed by four
// commas.
TEST_F(Parental, FormatTransSplitsAtFixedDistancesFromTheEnd) {
    const DisplayCase cases[] = {
        {"worked example: week 31 and the default times", "news" + kTail + "03100002359",
         "news," + kTail + ",Mon Tue Wed Thu Fri,00:00,23:59", "news"},
        {"week 0 gives an empty day field", "news" + kTail + "00008001730", "news," + kTail + ",,08:00,17:30",
         "news"},
        {"week 65 is Monday and Sunday", "news" + kTail + "06500002359", "news," + kTail + ",Mon Sun,00:00,23:59",
         "news"},
        {"week 127 is every day", "news" + kTail + "12700002359",
         "news," + kTail + ",Mon Tue Wed Thu Fri Sat Sun,00:00,23:59", "news"},
        {"bits above the seventh are ignored", "news" + kTail + "12900002359", "news," + kTail + ",Mon,00:00,23:59",
         "news"},
        {"exactly the fixed part: an empty keyword", kTail + "03212000130", "," + kTail + ",Sat,12:00,01:30", ""},
        {"a URL rule's text is shown whole as the keyword", "www.example.com", "www.example.com,,,,",
         "www.example.com"},
        {"27 characters are still too short to split", std::string(27, 'k'), std::string(27, 'k') + ",,,,",
         std::string(27, 'k')},
        {"the empty text", "", ",,,,", ""},
    };
    FormatTrans formatTrans = this->formatTrans();
    ASSERT_NE(formatTrans, nullptr);
    for (const DisplayCase &dc : cases) {
        // Exactly sized on the heap, so a read before or after it is caught
        // by the address sanitizer; the output has guard bytes after 128.
        std::vector<char> text(dc.text.begin(), dc.text.end());
        text.push_back('\0');
        // Of the 160 bytes, the first 128 are the output buffer and the last 32 are the guard.
        std::vector<char> out(160, '\x55');
        std::memset(out.data(), 0, 128);
        formatTrans(text.data(), out.data());
        EXPECT_STREQ(out.data(), dc.display.c_str()) << dc.intent;
        EXPECT_STREQ(text.data(), dc.keyword.c_str()) << dc.intent;
        // The guard is compared after each row, so a write past the buffer is pinned to the row
        // that made it.
        EXPECT_EQ(std::string(out.begin() + 128, out.end()), std::string(32, '\x55')) << dc.intent;
    }
}

// The full display would be far longer than the buffer. It is cut at 127 characters plus the NUL:
// 120 of the keyword, one comma and the first 6 of the 17.
TEST_F(Parental, FormatTransKeepsTheDisplayWithinItsBuffer) {
    FormatTrans formatTrans = this->formatTrans();
    ASSERT_NE(formatTrans, nullptr);
    std::string text = std::string(120, 'k') + kTail + "12700002359";
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    std::vector<char> out(160, '\x55');
    std::memset(out.data(), 0, 128);
    formatTrans(buffer.data(), out.data());
    EXPECT_EQ(std::strlen(out.data()), 127u);
    EXPECT_EQ(std::string(out.data()), std::string(120, 'k') + "," + kTail.substr(0, 6));
    EXPECT_EQ(std::string(out.begin() + 128, out.end()), std::string(32, '\x55'));
}

struct AddCase {
    const char *intent;
    testhost::Fields fields;
    // The text expected in the record: the keyword field, then the week padded to three digits,
    // then both times without a colon.
    std::string stored;
    // The same rule in display form, already escaped for JSON.
    std::string display;
};

// Missing fields become week 000, start 0000 and end 2359. The week is read as a number and padded
// again, so "96" is stored as 096 and lists as Sat Sun (32 + 64), and "5x" becomes 005, Mon Wed.
// The longest rule is 35 + 17 + 11 = 63 characters.
TEST_F(Parental, AddComposesTheRuleTextAndListsItsDisplayForm) {
    const AddCase cases[] = {
        {"defaults: week 000, 0000 to 2359", {{"urlKeyword", "news" + kTail}}, "news" + kTail + "00000002359",
         "news," + kTail + ",,00:00,23:59"},
        {"worked example with week 31", {{"urlKeyword", "news" + kTail}, {"week", "31"}},
         "news" + kTail + "03100002359", "news," + kTail + ",Mon Tue Wed Thu Fri,00:00,23:59"},
        {"all fields given",
         {{"urlKeyword", "game" + kTail}, {"week", "96"}, {"startTime", "0800"}, {"endTime", "1730"}},
         "game" + kTail + "09608001730", "game," + kTail + ",Sat Sun,08:00,17:30"},
        {"the week goes through atoi", {{"urlKeyword", "news" + kTail}, {"week", "5x"}}, "news" + kTail + "00500002359",
         "news," + kTail + ",Mon Wed,00:00,23:59"},
        {"a keyword field of exactly 17 characters", {{"urlKeyword", kTail}}, kTail + "00000002359",
         "," + kTail + ",,00:00,23:59"},
        {"63 characters fit", {{"urlKeyword", std::string(35, 'k') + kTail}}, std::string(35, 'k') + kTail + "00000002359",
         std::string(35, 'k') + "," + kTail + ",,00:00,23:59"},
        {"\"enable\" is not used when adding; quotes are escaped in the list",
         {{"urlKeyword", "a\"b" + kTail}, {"enable", "1"}, {"addEffect", "0"}}, "a\"b" + kTail + "00000002359",
         "a\\\"b," + kTail + ",,00:00,23:59"},
    };
    // The rules stay in the table from row to row, so this is both the expected count and the idx
    // of the newest line.
    int added = 0;
    for (const AddCase &ac : cases) {
        const int reloadsBefore = reloads();
        const Call c = call("setParentalRules", ac.fields);
        ++added;
        EXPECT_EQ(answer(c), "0: 0 reserv") << ac.intent;
        EXPECT_EQ(c.commitsAtAnswer, c.commitsBefore + 1) << ac.intent;
        // Compared with the count before this call, as earlier rows have reloaded too.
        EXPECT_EQ(c.reloadsAtAnswer, reloadsBefore + 1) << ac.intent << ": reload before the answer";

        const auto rules = entries<UrlFilterEntry>(store::kUrlFilter);
        ASSERT_EQ(static_cast<int>(rules.size()), added) << ac.intent;
        EXPECT_EQ(storedText(rules.back()), ac.stored) << ac.intent;
        EXPECT_NE(rules.back().createTime[0], '\0') << ac.intent << ": a creation time is stored";

        const std::string list = call("getParentalRules").text;
        // Only the end of the list is compared, since the earlier rows' lines come first. The
        // bracket follows the last line directly, without a newline.
        const std::string last = line(added, ac.display) + "]";
        // Needed before the subtraction below: sizes are unsigned, so a shorter list would wrap
        // round to a huge offset.
        ASSERT_GE(list.size(), last.size()) << ac.intent;
        EXPECT_EQ(list.substr(list.size() - last.size()), last) << ac.intent;
        EXPECT_TRUE(testhost::parseJson(list)) << ac.intent << ": " << list;
    }
    EXPECT_EQ(getInt(store::kUrlFilterEnabled), 0) << "adding leaves the switch alone";
}

struct RefusedCase {
    const char *intent;
    testhost::Fields fields;
};

// Splitting by distance from the end works only if every part has its exact width. That is why a
// time must have four characters and a week must fit three digits, 0 to 999. A 16-character
// keyword field would give 27 characters in all, too short to split, and 36 + 17 + 11 gives 64,
// one more than fits. An empty start time is refused and not replaced by the default, which is for
// a missing field.
TEST_F(Parental, AddThatTheDisplayFormCouldNotSplitIsRefusedUnanswered) {
    const std::string keyword = "news" + kTail;
    const RefusedCase cases[] = {
        {"64 characters do not fit", {{"urlKeyword", std::string(36, 'k') + kTail}}},
        {"a start time of three characters", {{"urlKeyword", keyword}, {"startTime", "800"}}},
        {"an end time of five characters", {{"urlKeyword", keyword}, {"endTime", "23590"}}},
        {"an empty start time", {{"urlKeyword", keyword}, {"startTime", ""}}},
        {"a week below 0", {{"urlKeyword", keyword}, {"week", "-1"}}},
        {"a week above 999", {{"urlKeyword", keyword}, {"week", "1000"}}},
        {"a keyword field of 16 characters", {{"urlKeyword", kTail.substr(1)}}},
        {"no keyword field at all", {}},
    };
    for (const RefusedCase &rc : cases) {
        const Call c = call("setParentalRules", rc.fields);
        EXPECT_NE(c.result, 0) << rc.intent;
        EXPECT_EQ(c.answers, 0) << rc.intent;
        EXPECT_EQ(c.commitsAfter, c.commitsBefore) << rc.intent;
    }
    // Checked once after all rows, so one stored rule from any of them fails the test.
    EXPECT_EQ(count(store::kUrlFilter), 0);
    EXPECT_EQ(reloads(), 0);
}

// The keyword "short" would be refused when adding. Here it is not looked at, so the call succeeds
// and stores no rule.
TEST_F(Parental, SwitchOnlyChangesTheSwitchAndReloadsBeforeTheAnswer) {
    const Call c = call("setParentalRules", {{"addEffect", "1"}, {"enable", "1"}, {"urlKeyword", "short"}});
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.first, "0");
    EXPECT_EQ(c.reloadsAtAnswer, 1);
    EXPECT_EQ(getInt(store::kUrlFilterEnabled), 1);
    EXPECT_EQ(count(store::kUrlFilter), 0);
}

struct ClosingCase {
    const char *intent;
    // Entries to add before this row's check, on top of those from the rows before.
    std::vector<std::string> texts;
    std::string parental;
    std::string url;
};

// The parental list writes the newline between rules and not after the last one, while the URL
// list ends every rule with it. On an empty table both look the same, because the header brings
// its own newline. The URL list also shows the rule text as stored, without splitting it.
TEST_F(Parental, ParentalListDropsTheLastNewlineWhereTheUrlListKeepsIt) {
    const std::string header = "[{\"enable\":\"0\"}\n";
    const std::string rule = "news" + kTail + "03100002359";
    const std::string display = "news," + kTail + ",Mon Tue Wed Thu Fri,00:00,23:59";
    const ClosingCase cases[] = {
        {"an empty table: both are the header, its newline and the closing", {}, header + "]", header + "]"},
        {"one parental entry", {rule}, header + line(1, display) + "]", header + line(1, rule) + "\n]"},
        {"a URL entry among them is shown whole in the parental list",
         {"www.example.com"},
         header + line(1, display) + "\n" + line(2, "www.example.com,,,,") + "]",
         header + line(1, rule) + "\n" + line(2, "www.example.com") + "\n]"},
    };
    // The table is not cleared, so the third row adds one entry to the second row's and expects
    // two lines.
    for (const ClosingCase &cc : cases) {
        for (const std::string &text : cc.texts) addEntry(store::kUrlFilter, entryOf(text));
        const Call parental = call("getParentalRules");
        EXPECT_EQ(parental.result, 0) << cc.intent;
        EXPECT_EQ(parental.text, cc.parental) << cc.intent;
        EXPECT_EQ(call("getUrlFilterRules").text, cc.url) << cc.intent;
    }
}

// Forty such lines need more than the 4095 characters the reply can hold. The hook still answers
// with result 0, but the text just stops and is no longer complete JSON.
TEST_F(Parental, ParentalListThatOutgrowsTheBufferIsCutWithoutClosing) {
    const std::string rule = std::string(35, 'k') + kTail + "12700002359";
    for (int i = 0; i < 40; ++i) addEntry(store::kUrlFilter, entryOf(rule));  // ~130 bytes a line
    const Call c = call("getParentalRules");
    EXPECT_EQ(c.result, 0);
    ASSERT_EQ(c.text.size(), 4095u);
    const std::string display = std::string(35, 'k') + "," + kTail + ",Mon Tue Wed Thu Fri Sat Sun,00:00,23:59";
    // The header with its newline is 16 characters, and the final 1 is the newline after the first
    // rule. The start must be intact; only the end is lost.
    EXPECT_EQ(c.text.substr(0, 16 + line(1, display).size() + 1), "[{\"enable\":\"0\"}\n" + line(1, display) + "\n");
    // No rule text here contains a bracket, so finding none proves that the closing was not
    // written.
    EXPECT_EQ(c.text.find(']'), std::string::npos);
}

// Deletes the first and third of three, so what remains shows that removing one entry did not
// shift the other marker onto the wrong rule.
TEST_F(Parental, DeleteRemovesMarkedEntriesAndReloadsBeforeTheAnswer) {
    for (const char *text : {"a.org", "b.org", "c.org"}) addEntry(store::kUrlFilter, entryOf(text));
    const Call c = call("delParentalRules", {{"delRule0", ""}, {"delRule2", "x"}});
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.first, "0");
    EXPECT_EQ(c.second, "reserv");
    EXPECT_EQ(c.commitsAtAnswer, c.commitsBefore + 1);
    EXPECT_EQ(c.reloadsAtAnswer, 1);
    const auto left = entries<UrlFilterEntry>(store::kUrlFilter);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(storedText(left[0]), "b.org");

    // The remaining b.org has moved up to entry 1, so its marker is now delRule0.
    const Call last = call("delParentalRules", {{"delRule0", ""}});
    EXPECT_EQ(last.first, "0");
    EXPECT_EQ(count(store::kUrlFilter), 0);
    // This is the third delete call, and each one has reloaded once.
    EXPECT_EQ(call("delParentalRules").reloadsAtAnswer, 3) << "nothing marked still commits and reloads";
}

// Entry 1 is readable and entry 2 is not, so both hooks fail after they have already built part of
// the text. The fault stays on for both calls.
TEST_F(Parental, AnUnreadableEntryEndsBothListsUnanswered) {
    for (const char *text : {"a.org", "b.org", "c.org"}) addEntry(store::kUrlFilter, entryOf(text));
    store_faults::failRead(store::kUrlFilter.entry(), 2);
    for (const char *hook : {"getParentalRules", "getUrlFilterRules"}) {
        const Call c = call(hook);
        EXPECT_EQ(c.result, -1) << hook;
        EXPECT_EQ(c.answers, 0) << hook;
    }
}

// With a count of -1 there is no rule to list, yet the parental hook drops the header's newline,
// which it keeps for a count of 0. The URL list closes as it does for an empty table.
TEST_F(Parental, ANegativeCountClosesTheParentalListOnItsHeader) {
    store_faults::fakeRead(store::kUrlFilter.count, -1);
    EXPECT_EQ(call("getParentalRules").text, "[{\"enable\":\"0\"}]");
    EXPECT_EQ(call("getUrlFilterRules").text, "[{\"enable\":\"0\"}\n]");
}

// The log shows the order: the higher marker is handled first, so removing an entry cannot move
// one that is still to be handled. Entry 3 fails to read and causes no delete. Entry 1 is read and
// then removed by passing its record back, so the logged value is the first byte of its text, the
// 'a' of "a.org".
TEST_F(Parental, AMarkerWhoseEntryCannotBeReadIsSkipped) {
    for (const char *text : {"a.org", "b.org", "c.org"}) addEntry(store::kUrlFilter, entryOf(text));
    store_faults::failRead(store::kUrlFilter.entry(), 3);
    // Started after the entries are added, so the log holds only the hook's own store calls.
    store_faults::startLog();
    const Call c = call("delParentalRules", {{"delRule0", ""}, {"delRule2", ""}});
    const std::string entry = std::to_string(store::kUrlFilter.entry());
    EXPECT_EQ(store_faults::calls(), "get " + entry + ":3 get " + entry + ":1 set " +
                                         std::to_string(store::kUrlFilter.remove()) + ":" + std::to_string('a') + " ")
        << "no delete with the buffer of the failed read";
    store_faults::reset();
    std::string left;
    for (const UrlFilterEntry &r : entries<UrlFilterEntry>(store::kUrlFilter)) left += storedText(r) + " ";
    EXPECT_EQ(left, "b.org c.org ");
    EXPECT_EQ(c.first, "0");
}

}  // namespace
