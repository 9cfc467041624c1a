// Text helpers of the host framework: bounded whatever the input.
#include "platform/ruvo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct NthCase {
    const char *intent;
    int index;
    const char *text;
    char delimiter;
    int size;
    int result;
    const char *out;
};

// Fields count from 0, and size includes the terminator: size 8 keeps seven characters of
// "abcdefghij", giving "abcdefg". An index outside the text gives -1, whereas an empty field that
// exists gives 0; both leave an empty text.
TEST(GetNthValueSafe, TakesOneFieldBounded) {
    const NthCase cases[] = {
        {"first field", 0, "1,a,80", ',', 40, 0, "1"},
        {"middle field", 1, "1,a,80", ',', 40, 0, "a"},
        {"last field", 2, "1,a,80", ',', 40, 0, "80"},
        {"no such field", 3, "1,a,80", ',', 40, -1, ""},
        {"an empty text has one empty field", 0, "", ';', 40, 0, ""},
        {"empty field between delimiters", 1, "a;;b", ';', 40, 0, ""},
        {"cut to the size", 0, "abcdefghij", ',', 8, 0, "abcdefg"},
        {"negative index", -1, "a", ',', 8, -1, ""},
    };
    for (const NthCase &c : cases) {
        // Cleared for each case so no earlier output can pass for this one. The 64 bytes must stay
        // at least as large as the biggest size in the table.
        char out[64] = {};
        EXPECT_EQ(getNthValueSafe(c.index, c.text, c.delimiter, out, c.size), c.result) << c.intent;
        EXPECT_STREQ(out, c.out) << c.intent;
    }
}

struct SplitCase {
    const char *intent;
    const char *text;
    int slots;
    int width;
    int pieces;
    std::vector<std::string> out;
};

TEST(SplitString2ArrV2, CutsIntoBoundedSlots) {
    const SplitCase cases[] = {
        {"empty text gives no piece", "", 4, 8, 0, {}},
        {"one piece", "abc", 4, 8, 1, {"abc"}},
        {"pieces in order", "a;b;c", 4, 8, 3, {"a", "b", "c"}},
        {"at most slotCount pieces", "a;b;c;d;e", 3, 8, 3, {"a", "b", "c"}},
        {"each cut to width-1", "abcdefghij;k", 2, 4, 2, {"abc", "k"}},
        {"a trailing delimiter gives an empty piece", "a;", 4, 8, 2, {"a", ""}},
    };
    for (const SplitCase &c : cases) {
        // The 'Z' fill makes a missing terminator visible: the text would run on into the filler
        // instead of ending after its piece.
        std::vector<char> slots(static_cast<size_t>(c.slots * c.width), 'Z');
        EXPECT_EQ(splitString2Arr_v2(c.text, slots.data(), c.slots, c.width, ';'), c.pieces) << c.intent;
        // Slot i starts at i * width, whatever the length of the pieces: with width 4, "abc" sits
        // at 0 and "k" at 4.
        for (size_t i = 0; i < c.out.size(); ++i)
            EXPECT_EQ(std::string(slots.data() + i * static_cast<size_t>(c.width)), c.out[i]) << c.intent;
    }
}

TEST(StringToHex, TwoDigitsMakeOneByte) {
    unsigned char mac[6] = {};
    // The last argument counts hex digits, not bytes: 12 digits fill the six bytes of mac.
    EXPECT_EQ(string_to_hex("001122aaBBcc", mac, 12), 1);
    const unsigned char want[6] = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
    EXPECT_EQ(std::memcmp(mac, want, 6), 0);

    // Prefilled with 9 so that the zeros after 0x0A, 0x0B can only come from the call, which pads
    // even though it returns 0.
    unsigned char shortMac[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(string_to_hex("0A0B", shortMac, 12), 0) << "a short text is padded with zeros";
    const unsigned char padded[6] = {0x0A, 0x0B, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(shortMac, padded, 6), 0);

    unsigned char bad[6] = {};
    EXPECT_EQ(string_to_hex("zz1122334455", bad, 12), 0);
    EXPECT_EQ(bad[0], 0);
    // Conversion goes on past the bad pair: "zz" gives 0, and the next pair "11" still lands in
    // its own byte.
    EXPECT_EQ(bad[1], 0x11);
}

TEST(GetCreateTime, IsLocalTimeInItsFixedForm) {
    char buf[32];
    get_Create_Time(buf);
    // Only the length and three separators are checked, so the outcome does not depend on the
    // clock.
    ASSERT_EQ(std::strlen(buf), 19u);
    EXPECT_EQ(buf[4], '-');
    EXPECT_EQ(buf[10], ' ');
    EXPECT_EQ(buf[13], ':');
}

TEST(LanSettings, AreDottedTexts) {
    char ip[32], mask[32];
    getLanIp(ip);
    getLanNetmask(mask);
    EXPECT_GT(std::strlen(ip), 6u);
    EXPECT_GT(std::strlen(mask), 6u);
}

}  // namespace
