// The hook frame's mechanics, on hooks of the test's own over a real table:
// list text and its bound, marker deletion, the reload variants.
#include "module/frame.h"
#include "tests/module_host.h"

#include <string>

namespace {

using testhost::Call;
using testhost::ModuleHost;

// A 96-byte record of the schedule table stands in for any table record.
struct Row {
    unsigned char bytes[96];
};

// Equal tags give byte-for-byte equal rows, since Row{} zeroes the rest. The tests read the tag
// back from byte 20, because entries() uses byte 0 to pass the index.
Row row(unsigned char tag) {
    Row r{};
    r.bytes[0] = tag;
    r.bytes[20] = tag;
    return r;
}

// A failed read returns -1 before close(), so the text gathered so far is not sent.
int listRows(void *conn, void *, void *replyTo) {
    frame::ListText list;
    list.append("[{\"enable\":\"%d\"}\n", 7);
    const int n = frame::addressableCount(store::kSchedule);
    for (int i = 1; i <= n; ++i) {
        Row r;
        if (!frame::readEntry(store::kSchedule, i, r)) return -1;
        // Entries count from 1 but markers from 0, so entry 1 is offered for deletion as delRule0.
        list.append(",{\"idx\":\"%d\",\"tag\":\"%d\",\"delRuleName\":\"delRule%d\"}\n", i, r.bytes[20], i - 1);
    }
    return list.close(conn, replyTo);
}

// The deletions come before finish(), which sends the answer, so the caller hears back only once
// they are made.
int deleteRows(void *conn, void *request, void *replyTo) {
    frame::deleteMarked<Row>(request, store::kSchedule);
    frame::finish(conn, replyTo, frame::kReloadBefore);
    return 0;
}

int deferredSet(void *conn, void *, void *replyTo) {
    frame::finish(conn, replyTo, frame::reloadAfter(1));
    return 0;
}

class FrameTest : public ModuleHost {
protected:
    // This hides the base's static function, so the base must be called by name to load the module
    // before hooks are registered. MarkerDeletion inherits it and runs it again for its own suite.
    static void SetUpTestSuite() {
        ModuleHost::SetUpTestSuite();
        ruvo_hook_register("test.listRows", listRows);
        ruvo_hook_register("test.deleteRows", deleteRows);
        ruvo_hook_register("test.deferredSet", deferredSet);
    }
    // Tags equal the starting indexes up to 255; the cast turns 256 into tag 0. Each row is
    // committed separately.
    void addRows(int n) {
        for (int i = 1; i <= n; ++i) addEntry(store::kSchedule, row(static_cast<unsigned char>(i)));
    }
    // A space follows the last tag too, so expected strings end in one, and an empty table gives
    // "".
    std::string tags() {
        std::string out;
        for (const Row &r : entries<Row>(store::kSchedule)) out += std::to_string(r.bytes[20]) + " ";
        return out;
    }
};

TEST_F(FrameTest, ListTextOfAnEmptyTableIsTheHeaderThenTheClosing) {
    const Call c = call("test.listRows");
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.answers, 1);
    EXPECT_EQ(c.text, "[{\"enable\":\"7\"}\n]");
}

TEST_F(FrameTest, ListTextNumbersEntriesAndNamesTheirMarkers) {
    addRows(2);
    EXPECT_EQ(call("test.listRows").text,
              "[{\"enable\":\"7\"}\n"
              ",{\"idx\":\"1\",\"tag\":\"1\",\"delRuleName\":\"delRule0\"}\n"
              ",{\"idx\":\"2\",\"tag\":\"2\",\"delRuleName\":\"delRule1\"}\n]");
}

TEST_F(FrameTest, ListTextThatOutgrowsTheBufferIsCutWithoutClosing) {
    addRows(120);  // about 50 bytes a line: well past 4096
    const Call c = call("test.listRows");
    // The last byte of the buffer is kept for the NUL. This must be an ASSERT, as back() below
    // needs a non-empty text.
    ASSERT_EQ(c.text.size(), frame::ListText::kSize - 1);
    EXPECT_NE(c.text.back(), ']');
    // Neither the header nor an entry line contains ']', so finding none shows that the closing
    // was left out.
    EXPECT_EQ(c.text.rfind(']'), std::string::npos);
}

TEST_F(FrameTest, OnlyTheFirst255EntriesAreAddressed) {
    addRows(256);
    EXPECT_EQ(frame::addressableCount(store::kSchedule), 255);
    Row r;
    EXPECT_FALSE(frame::readEntry(store::kSchedule, 256, r));
    // A marker naming entry 256 would wrap to entry 0: it is never looked at.
    call("test.deleteRows", {{"delRule255", ""}});
    // count() reads the table's own count, which is not capped at 255 as addressableCount() is.
    EXPECT_EQ(count(store::kSchedule), 256);
}

struct MarkerCase {
    const char *intent;
    int rows;
    testhost::Fields markers;
    const char *left;
};

class MarkerDeletion : public FrameTest, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(MarkerDeletion, DeletesMarkedEntriesHighestFirst) {
    const MarkerCase &mc = GetParam();
    addRows(mc.rows);
    const Call c = call("test.deleteRows", mc.markers);
    EXPECT_EQ(tags(), mc.left) << mc.intent;
    EXPECT_EQ(c.first, "0");
    EXPECT_EQ(c.second, "reserv");
    EXPECT_EQ(c.answers, 1);
    // addRows() commits once per row, so only the difference shows what the hook itself committed.
    EXPECT_EQ(c.commitsAfter - c.commitsBefore, 1u) << "one commit, also when nothing was deleted";
    EXPECT_EQ(c.commitsAtAnswer, c.commitsAfter) << "commit before the answer";
    EXPECT_EQ(c.reloadsAtAnswer, 1) << "reload before the answer";
}

// In the last case markers 0, 9 and 10 name entries 1, 10 and 11 of twelve, which leaves 2 to 9
// and 12.
INSTANTIATE_TEST_SUITE_P(
    Frame, MarkerDeletion,
    ::testing::Values(
        MarkerCase{"markers 0 and 2 of three delete entries 3 and 1", 3, {{"delRule0", "x"}, {"delRule2", "x"}}, "2 "},
        MarkerCase{"an empty value counts as present", 3, {{"delRule1", ""}}, "1 3 "},
        MarkerCase{"markers at or past the count are ignored", 3, {{"delRule3", ""}, {"delRule5", "1"}}, "1 2 3 "},
        MarkerCase{"no marker deletes nothing but still answers", 2, {}, "1 2 "},
        MarkerCase{"an empty table still commits and answers", 0, {{"delRule0", ""}}, ""},
        MarkerCase{"every marker empties the table", 3, {{"delRule0", ""}, {"delRule1", ""}, {"delRule2", ""}}, ""},
        MarkerCase{"markers on both sides of a digit more", 12, {{"delRule0", ""}, {"delRule9", ""}, {"delRule10", ""}},
                   "2 3 4 5 6 7 8 9 12 "}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

TEST_F(FrameTest, MarkerDeletionGoesFromTheHighestIndexDown) {
    // Two identical entries: deleting by bytes removes the first equal one,
    // so descending order is what keeps the survivors right.
    addRows(3);
    addEntry(store::kSchedule, row(9));
    // The markers name entries 2 and 4, tags 2 and 9. Were entry 2 removed first, tag 9 would move
    // to index 3 and index 4 would name nothing.
    call("test.deleteRows", {{"delRule1", ""}, {"delRule3", ""}});
    EXPECT_EQ(tags(), "1 3 ");
}

TEST_F(FrameTest, DeferredReloadAnswersFirstAndReloadsAfterItsDelay) {
    const Call c = call("test.deferredSet");
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.first, "0");
    EXPECT_EQ(c.reloadsAtAnswer, 0);
    EXPECT_EQ(c.reloadsAfterReturn, 0) << "the hook returns before the reload";
    // Waiting must succeed before reloadTimes()[0] is read, as the list is empty until the reload
    // runs.
    ASSERT_TRUE(waitForReloads(1, 5.0));
    const double delay = reloadTimes()[0] - c.answeredAt;
    // The bounds bracket the one second given to reloadAfter(), with more slack above for a slow
    // machine.
    EXPECT_GE(delay, 0.95);
    EXPECT_LT(delay, 3.0);
}

struct EscapeCase {
    const char *intent;
    const char *text;
    size_t size;
    const char *escaped;
};

// The size counts the NUL: with 4, "abcdef" keeps three characters. After "ab" one character of
// room is left, but an escaped quote needs two, so it is dropped entirely.
TEST(EscapeJson, EscapesWhatJsonReservesAndNeverCutsAnEscape) {
    const EscapeCase cases[] = {
        {"plain text is unchanged", "web server", 64, "web server"},
        {"quote and backslash", "a\"b\\c", 64, "a\\\"b\\\\c"},
        {"control characters", "a\nb\x01", 64, "a\\u000ab\\u0001"},
        {"cut at the room left", "abcdef", 4, "abc"},
        {"an escape that does not fit is left out whole", "ab\"", 4, "ab"},
        {"bytes above ASCII pass through", "caf\xc3\xa9", 64, "caf\xc3\xa9"},
    };
    for (const EscapeCase &ec : cases) {
        // No case may give a size above 64, the length of this buffer.
        char out[64];
        frame::escapeJson(ec.text, out, ec.size);
        EXPECT_STREQ(out, ec.escaped) << ec.intent;
    }
}

}  // namespace
