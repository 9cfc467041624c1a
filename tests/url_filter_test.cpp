// URL filter hooks: the stored record with its creation time, the switch,
// the list, deletion by marker and the deferred reload.
#include "rules/url_filter.h"
#include "tests/module_host.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using testhost::Call;
using testhost::ModuleHost;

// Seconds. It must stay well above the three-second reload delay, or the waits below would give up
// too early.
constexpr double kDeferredWait = 8.0;

// The record as the set hook is to build it: cleared, the creation time at
// 34, then the rule text with its NUL from the first byte.
UrlFilterEntry expectedRecord(const std::string &url, const char *created) {
    UrlFilterEntry r;
    std::memset(&r, 0, sizeof r);
    // The time goes in first because the text may overwrite it. With 33 characters the NUL lands
    // at byte 33 and the time survives; with 34 it lands at byte 34, on the first byte of the
    // time. The text and its NUL must fit the record.
    std::strcpy(r.createTime, created);
    std::memcpy(&r, url.c_str(), url.size() + 1);
    return r;
}

std::string storedText(const UrlFilterEntry &r) {
    const char *bytes = reinterpret_cast<const char *>(&r);
    // Read from the record's first byte and bounded by its size, since a text may run through the
    // later fields and need not have a NUL.
    return std::string(bytes, strnlen(bytes, sizeof r));
}

// A record with no creation time, for tests that put entries into the table directly instead of
// through the set hook. The text and its NUL must fit the record.
UrlFilterEntry entryOf(const std::string &text) {
    UrlFilterEntry r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(&r, text.c_str(), text.size() + 1);
    return r;
}

// Result, then the one acknowledgement's two fields.
std::string answer(const Call &c) {
    // The number of answers is written as that many spaces, so "0: 0 reserv" means result 0 and
    // exactly one acknowledgement; a second one would add a space and break the comparison.
    return std::to_string(c.result) + ":" + std::string(c.answers, ' ') + c.first + " " + c.second;
}

class UrlFilter : public ModuleHost {};

struct AddCase {
    const char *intent;
    testhost::Fields fields;
    // Expected both as the text in the record and as the url in the listing.
    std::string stored;
};

TEST_F(UrlFilter, AddStoresTheUrlOverTheCreationTimeAndListsItWhole) {
    // The tail of u100 differs from its first 86 characters, so a cut even one character too late
    // would show a '0' after the last 'd'.
    const std::string u33(33, 'a'), u34(34, 'b'), u86(86, 'c'), u100 = std::string(86, 'd') + "0123456789abcd";
    const AddCase cases[] = {
        {"a short URL leaves the creation time whole", {{"url", "www.example.com"}}, "www.example.com"},
        {"33 characters end just before the creation time", {{"url", u33}}, u33},
        {"34 characters run on over the creation time", {{"url", u34}}, u34},
        {"86 characters fill the record but its last byte", {{"url", u86}}, u86},
        {"a longer URL is cut to 86 characters", {{"url", u100}}, std::string(86, 'd')},
        {"no url field stores the empty text", {}, ""},
        {"\"enable\" is not used when adding", {{"url", "x.org"}, {"enable", "1"}}, "x.org"},
    };
    int added = 0;
    for (const AddCase &ac : cases) {
        char before[32] = {}, after[32] = {};
        // The hook reads the clock itself, so the time is taken on both sides of the call. The
        // record has to match one of the two, which holds as long as the time text changes at most
        // once in between.
        get_Create_Time(before);
        const Call c = call("setUrlFilterRules", ac.fields);
        get_Create_Time(after);
        ++added;
        EXPECT_EQ(answer(c), "0: 0 reserv") << ac.intent;
        // Exactly one commit, and already made when the answer goes out.
        EXPECT_EQ(c.commitsAtAnswer, c.commitsBefore + 1) << ac.intent;

        const auto rules = entries<UrlFilterEntry>(store::kUrlFilter);
        ASSERT_EQ(static_cast<int>(rules.size()), added) << ac.intent;
        // A new rule goes to the end of the table, which keeps the entries of the earlier cases.
        // The size check above also guarantees that there is a last element.
        const UrlFilterEntry &got = rules.back();
        EXPECT_EQ(storedText(got), ac.stored) << ac.intent;
        const UrlFilterEntry early = expectedRecord(ac.stored, before);
        const UrlFilterEntry late = expectedRecord(ac.stored, after);
        // The whole record is compared, so bytes that should have been cleared count as well as
        // the text and the time.
        EXPECT_TRUE(std::memcmp(&got, &early, sizeof got) == 0 || std::memcmp(&got, &late, sizeof got) == 0)
            << ac.intent << ": record bytes differ from text over creation time";
    }
    EXPECT_EQ(getInt(store::kUrlFilterEnabled), 0) << "adding leaves the switch alone";

    // The listing is checked once, after the loop, against all the cases in the order they were
    // added. Positions count from 1 but delete markers from 0: the first rule has idx 1 and
    // delRule0. The texts go in unescaped because none of them holds a quote or a backslash.
    std::string expected = "[{\"enable\":\"0\"}\n";
    int idx = 1;
    for (const AddCase &ac : cases) {
        expected += ",{\"idx\":\"" + std::to_string(idx) + "\",\"url\":\"" + ac.stored +
                    "\",\"delRuleName\":\"delRule" + std::to_string(idx - 1) + "\"}\n";
        ++idx;
    }
    EXPECT_EQ(call("getUrlFilterRules").text, expected + "]");
    // Each add brings its own reload, seven in all here.
    EXPECT_TRUE(waitForReloads(added, kDeferredWait));
}

TEST_F(UrlFilter, SwitchOnlyChangesTheSwitchAndReloadsThreeSecondsAfterTheAnswer) {
    // With addEffect set to "1" the hook takes the switch path: the url is sent along on purpose,
    // and the table must still be empty afterwards.
    const Call c = call("setUrlFilterRules", {{"addEffect", "1"}, {"enable", "1"}, {"url", "www.example.com"}});
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.first, "0");
    EXPECT_EQ(c.second, "reserv");
    EXPECT_EQ(c.commitsAtAnswer, c.commitsBefore + 1);
    EXPECT_EQ(c.reloadsAtAnswer, 0);
    EXPECT_EQ(c.reloadsAfterReturn, 0) << "the hook returns before the reload";
    EXPECT_EQ(getInt(store::kUrlFilterEnabled), 1);
    EXPECT_EQ(count(store::kUrlFilter), 0);
    ASSERT_TRUE(waitForReloads(1, kDeferredWait));
    // Measured from the answer, not from the start of the call. The lower bound allows 50 ms of
    // timing slack below three seconds, the upper one two seconds for a busy machine.
    const double delay = reloadTimes()[0] - c.answeredAt;
    EXPECT_GE(delay, 2.95);
    EXPECT_LT(delay, 5.0);
}

struct ListCase {
    const char *intent;
    // Entries added for this case, on top of those left by the cases before it.
    std::vector<std::string> texts;
    int enable;
    std::string expected;
};

TEST_F(UrlFilter, ListShowsStoredTextsEscapedAndEndsWithNewlineThenClosing) {
    const ListCase cases[] = {
        {"an empty table is the header, its newline and the closing", {}, 0, "[{\"enable\":\"0\"}\n]"},
        {"one entry keeps its newline before the closing",
         {"www.example.com"},
         1,
         "[{\"enable\":\"1\"}\n,{\"idx\":\"1\",\"url\":\"www.example.com\",\"delRuleName\":\"delRule0\"}\n]"},
        {"quote and backslash in a stored text are escaped",
         {"a\"b\\c"},
         1,
         "[{\"enable\":\"1\"}\n,{\"idx\":\"1\",\"url\":\"www.example.com\",\"delRuleName\":\"delRule0\"}\n"
         ",{\"idx\":\"2\",\"url\":\"a\\\"b\\\\c\",\"delRuleName\":\"delRule1\"}\n]"},
    };
    for (const ListCase &lc : cases) {
        setInt(store::kUrlFilterEnabled, lc.enable);
        for (const std::string &text : lc.texts) addEntry(store::kUrlFilter, entryOf(text));
        const Call c = call("getUrlFilterRules");
        EXPECT_EQ(c.result, 0) << lc.intent;
        EXPECT_EQ(c.text, lc.expected) << lc.intent;
        ASSERT_TRUE(testhost::parseJson(c.text)) << lc.intent;
    }
    // Listing asks for no reload, unlike the set and delete hooks.
    EXPECT_EQ(reloads(), 0);
}

TEST_F(UrlFilter, ARecordWithoutNulIsListedNoFurtherThanItsEnd) {
    UrlFilterEntry full;
    // Every byte is filled, the creation time's included, so the listing can stop only at the
    // record's size: exactly sizeof full characters of 'z'.
    std::memset(&full, 'z', sizeof full);
    addEntry(store::kUrlFilter, full);
    EXPECT_EQ(call("getUrlFilterRules").text, "[{\"enable\":\"0\"}\n,{\"idx\":\"1\",\"url\":\"" +
                                                  std::string(sizeof full, 'z') +
                                                  "\",\"delRuleName\":\"delRule0\"}\n]");
}

struct DeleteCase {
    const char *intent;
    testhost::Fields markers;
    // Remaining texts in table order, each followed by a space.
    std::string left;
};

TEST_F(UrlFilter, DeleteRemovesMarkedEntriesHighestFirstThenReloadsLater) {
    for (const char *text : {"a.org", "b.org", "c.org", "d.org", "e.org"}) addEntry(store::kUrlFilter, entryOf(text));
    const DeleteCase cases[] = {
        {"markers 0 and 2 delete entries 3 and 1", {{"delRule0", "x"}, {"delRule2", "x"}}, "b.org d.org e.org "},
        {"an empty value counts as present; markers past the count are ignored",
         {{"delRule1", ""}, {"delRule3", ""}},
         "b.org e.org "},
        {"no marker deletes nothing and still answers", {}, "b.org e.org "},
    };
    // Each case works on what the last one left: the second starts from b.org d.org e.org, so
    // delRule1 is d.org and delRule3 points past the three entries.
    for (const DeleteCase &dc : cases) {
        const Call c = call("delUrlFilterRules", dc.markers);
        EXPECT_EQ(c.result, 0) << dc.intent;
        EXPECT_EQ(c.first, "0") << dc.intent;
        EXPECT_EQ(c.second, "reserv") << dc.intent;
        // The commit is made even when no marker was sent.
        EXPECT_EQ(c.commitsAtAnswer, c.commitsBefore + 1) << dc.intent;
        EXPECT_EQ(c.reloadsAtAnswer, 0) << dc.intent << ": the reload comes after the answer";
        std::string left;
        for (const UrlFilterEntry &r : entries<UrlFilterEntry>(store::kUrlFilter)) left += storedText(r) + " ";
        EXPECT_EQ(left, dc.left) << dc.intent;
    }
    // One reload for each of the three calls, including the one that deleted nothing.
    EXPECT_TRUE(waitForReloads(3, kDeferredWait));
}

}  // namespace
