// API tokens on their own, with a real file in a temporary folder and a
// clock the tests move.
#include "daemon/accounts/sessions.h"
#include "daemon/accounts/tokens.h"
#include "daemon/operations/state_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

using namespace webcfgd;

int64_t gNow = 1800000000;
// Tokens gets this function, not a time, so moving gNow also moves the clock of objects that
// already exist.
int64_t testClock() { return gNow; }

class TokensTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char folder[] = "/tmp/tokens-test-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        file_ = folder_ + "/api-tokens";
        // gNow is shared by the whole program and one test moves it, so each test starts by
        // setting it back.
        gNow = 1800000000;
    }
    void TearDown() override {
        // rmdir removes only an empty folder, so the file goes first. A test that never wrote it
        // makes unlink fail, which does no harm.
        unlink(file_.c_str());
        rmdir(folder_.c_str());
    }
    std::string fileText() {
        std::string text;
        readSmallFile(file_, text);
        return text;
    }
    // A token made in tokens; its secret.
    std::string make(Tokens &tokens, const std::string &name, TokenScope scope = TokenScope::Read) {
        std::string secret, why;
        TokenInfo info;
        // The fatal ASSERT macros return without a value and can't be used in a function that
        // returns one, so a failure here is recorded and the test goes on.
        EXPECT_EQ(tokens.make(name, scope, secret, info, why), Tokens::Made::Done) << why;
        return secret;
    }
    TokenInfo infoOf(Tokens &tokens, const std::string &name) {
        for (const TokenInfo &info : tokens.list())
            if (info.name == name) return info;
        // An unknown name fails the test but still returns an empty TokenInfo, so the caller's
        // comparison runs on default values.
        ADD_FAILURE() << "no token " << name;
        return {};
    }

    std::string folder_, file_;
};

TEST_F(TokensTest, AMadeTokenIsGoodWithItsScopeAndOnlyItsDigestIsKept) {
    Tokens tokens(file_, testClock);
    std::string why;
    ASSERT_TRUE(tokens.load(why)) << why;  // no file yet: no tokens
    const std::string reader = make(tokens, "backup", TokenScope::Read);
    const std::string admin = make(tokens, "deploy", TokenScope::Admin);
    EXPECT_EQ(reader.substr(0, 4), "wct_");
    EXPECT_EQ(reader.size(), kTokenChars);
    EXPECT_TRUE(looksLikeToken(reader));
    EXPECT_NE(reader, admin);

    // Starting from the opposite scope proves that check() writes the result: had it left scope
    // alone, the next comparison would fail.
    TokenScope scope = TokenScope::Admin;
    EXPECT_TRUE(tokens.check(reader, scope));
    EXPECT_EQ(scope, TokenScope::Read);
    EXPECT_TRUE(tokens.check(admin, scope));
    EXPECT_EQ(scope, TokenScope::Admin);
    std::string wrong = reader;
    // The replacement always differs from the last character, whatever it was, so the length stays
    // right and only the content is wrong. The other bad values are empty, one character short and
    // one too long.
    wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
    for (const std::string &bad : {wrong, std::string(""), reader.substr(0, kTokenChars - 1), reader + "A"})
        EXPECT_FALSE(tokens.check(bad, scope)) << bad;

    struct stat st {};
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    // The mask drops the file type bits, leaving owner read and write and nothing for group or
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = fileText();
    EXPECT_EQ(text.find(reader), std::string::npos);
    // Searching without the four-character prefix also catches a secret that was stored with
    // "wct_" cut off.
    EXPECT_EQ(text.find(reader.substr(4)), std::string::npos);
    EXPECT_EQ(text.find(admin.substr(4)), std::string::npos);
    EXPECT_NE(text.find("backup read"), std::string::npos);

    // Another daemon reads them back.
    Tokens again(file_, testClock);
    ASSERT_TRUE(again.load(why)) << why;
    EXPECT_TRUE(again.check(admin, scope));
    EXPECT_EQ(scope, TokenScope::Admin);
    ASSERT_EQ(again.list().size(), 2u);
    EXPECT_EQ(infoOf(again, "backup").created, gNow);
}

TEST_F(TokensTest, NamesAreCheckedTakenOnceAndTheSetIsBounded) {
    // The length limit is tested on both sides: 26 letters and 6 digits make 32 characters and
    // pass, one digit more is refused. Of the names made only of dots, "." and ".." are refused
    // while "..." is allowed.
    struct Case {
        const char *name;
        bool good;
    } cases[] = {
        {"a", true}, {"backup-2027_01.daily", true}, {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", true},
        {"", false}, {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456", false}, {"two words", false}, {"a/b", false},
        {"caf\xc3\xa9", false}, {".", false}, {"..", false}, {"...", true}, {"new\nline", false},
    };
    Tokens tokens;
    for (const Case &c : cases) {
        std::string secret, why;
        TokenInfo info;
        EXPECT_EQ(tokens.make(c.name, TokenScope::Read, secret, info, why),
                  c.good ? Tokens::Made::Done : Tokens::Made::BadName)
            << c.name;
        // A refused name must leave the secret empty, so a caller can't hand out a token that was
        // never kept.
        EXPECT_EQ(secret.empty(), !c.good) << c.name;
    }
    std::string secret, why;
    TokenInfo info;
    // The name was taken in the loop above with the Read scope. Asking for another scope doesn't
    // make it free.
    EXPECT_EQ(tokens.make("a", TokenScope::Admin, secret, info, why), Tokens::Made::Taken);
    // Four names were accepted above, so the first one added here is "t4" and the loop stops
    // exactly at the limit.
    for (size_t i = tokens.list().size(); i < kMaxTokens; ++i) {
        std::string name = "t";  // appended: GCC 12 at -O3 warns wrongly of "t" + a string
        name += std::to_string(i);
        make(tokens, name);
    }
    EXPECT_EQ(tokens.make("one-more", TokenScope::Read, secret, info, why), Tokens::Made::Full);
    EXPECT_TRUE(secret.empty());
    std::string ignored;
    // Revoking frees a place, so the name just refused as one too many is now accepted.
    EXPECT_EQ(tokens.revoke("a", ignored), Tokens::Revoked::Done);
    EXPECT_EQ(tokens.make("one-more", TokenScope::Read, secret, info, why), Tokens::Made::Done);
}

TEST_F(TokensTest, ARevokedTokenEndsAtOnceAndStaysRevoked) {
    Tokens tokens(file_, testClock);
    const std::string secret = make(tokens, "backup");
    const std::string kept = make(tokens, "kept");
    // The id is derived from the secret. check() takes the secret itself, while alive() takes this
    // id.
    const std::string id = Sessions::idOf(secret);
    ASSERT_FALSE(id.empty());  // safe mode ties a window to it
    EXPECT_TRUE(tokens.alive(id));
    for (const std::string &other : {std::string(64, '0'), std::string("nothex"), std::string("")})
        EXPECT_FALSE(tokens.alive(other)) << other;

    std::string why;
    EXPECT_EQ(tokens.revoke("backup", why), Tokens::Revoked::Done) << why;
    TokenScope scope;
    EXPECT_FALSE(tokens.check(secret, scope));
    EXPECT_FALSE(tokens.alive(id));
    EXPECT_TRUE(tokens.check(kept, scope));
    // A revoked name is forgotten, not marked, so a second attempt finds nothing.
    EXPECT_EQ(tokens.revoke("backup", why), Tokens::Revoked::Unknown);

    // The first object still exists here, so the revocation must have reached the file during
    // revoke() and not in a destructor.
    Tokens again(file_, testClock);
    ASSERT_TRUE(again.load(why)) << why;
    EXPECT_FALSE(again.check(secret, scope));
    EXPECT_TRUE(again.check(kept, scope));
}

// The last use is exact in memory; the file gets it only when it moved by
// an hour since the file's (the first use at once: from never).
TEST_F(TokensTest, TheLastUseReachesTheFileAtMostHourly) {
    Tokens tokens(file_, testClock);
    const std::string secret = make(tokens, "backup");
    // Each call loads the file into a fresh object, so it shows what is stored, while
    // infoOf(tokens, ...) shows what is in memory.
    const auto storedLastUse = [&] {
        Tokens reader(file_, testClock);
        std::string why;
        EXPECT_TRUE(reader.load(why)) << why;
        return infoOf(reader, "backup").lastUsed;
    };
    EXPECT_EQ(infoOf(tokens, "backup").lastUsed, 0);
    EXPECT_EQ(storedLastUse(), 0);

    TokenScope scope;
    const int64_t first = gNow += 10;
    ASSERT_TRUE(tokens.check(secret, scope));
    EXPECT_EQ(storedLastUse(), first);

    // One second short of an hour after the stored use: memory moves to the new time, the file
    // keeps the first one.
    gNow += 3599;
    ASSERT_TRUE(tokens.check(secret, scope));
    EXPECT_EQ(infoOf(tokens, "backup").lastUsed, gNow);  // exact in memory
    EXPECT_EQ(storedLastUse(), first);                   // the file waits

    // Now exactly 3600 seconds have passed since the stored use, though only one since the last
    // check. The hour is counted from the file's value, so steady use can't put off the write
    // forever, and a full hour is enough.
    gNow += 1;
    ASSERT_TRUE(tokens.check(secret, scope));
    EXPECT_EQ(storedLastUse(), gNow);
}

TEST_F(TokensTest, ADamagedFileMakesNoTokenGoodAndIsLeftAsItIs) {
    std::string secret;
    {
        Tokens tokens(file_, testClock);
        secret = make(tokens, "backup");
    }
    const std::string good = fileText();
    // The digest is the last item on the row, so it starts after the last space. The second case
    // below overwrites two of its characters and keeps the length.
    const size_t digestAt = good.rfind(' ') + 1;
    std::string why;
    // Each text differs from the good one in a single way. find('\n') + 1 is where the token's row
    // starts after the header, and " read" is five characters, hence the + 5. The empty file must
    // be refused too, unlike a missing one, which loads as no tokens.
    const std::string damaged[] = {
        good.substr(0, good.size() - 1),                        // cut before its last newline
        good.substr(0, digestAt) + "zz" + good.substr(digestAt + 2),  // not hex
        good + good.substr(good.find('\n') + 1),               // the same name twice
        "other-file 1\n" + good.substr(good.find('\n') + 1),   // not a tokens file
        good.substr(0, good.find(" read")) + " write" + good.substr(good.find(" read") + 5),
        "",
    };
    for (const std::string &text : damaged) {
        ASSERT_TRUE(writePrivateFile(file_, text, why)) << why;
        Tokens tokens(file_, testClock);
        EXPECT_FALSE(tokens.load(why)) << text;
        TokenScope scope;
        EXPECT_FALSE(tokens.check(secret, scope)) << text;
        EXPECT_TRUE(tokens.list().empty());
        std::string other;
        TokenInfo info;
        // After a failed load, make() must refuse: storing a new token would overwrite the damaged
        // file and lose what could still be recovered from it.
        EXPECT_EQ(tokens.make("new", TokenScope::Read, other, info, why), Tokens::Made::StoreFailed);
        EXPECT_EQ(fileText(), text);
    }
}

TEST(TokenText, TheSecretPartOfEveryTokenInALogLineIsMasked) {
    const std::string token = "wct_" + std::string(43, 'x');
    // In the second case the four characters "b-_9" are masked and the dot ends the token. A bare
    // "wct_" has nothing to hide and stays, as does a text shorter than the prefix.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"webcfgd: GET /api/" + token + " 404 127.0.0.1\n",
         "webcfgd: GET /api/wct_" + std::string(43, '*') + " 404 127.0.0.1\n"},
        {"a wct_b-_9.c wct_", "a wct_****.c wct_"},
        {"no token here", "no token here"},
        {"wct", "wct"},
    };
    for (Case &c : cases) {
        std::string text = c.in;
        // Masking works in place on a pointer and a length, so the text can't grow or shrink and
        // each expected line is as long as its input.
        maskTokens(text.data(), text.size());
        EXPECT_EQ(text, c.out);
    }
    TokenScope scope;
    EXPECT_TRUE(parseScope("admin", scope));
    EXPECT_EQ(scope, TokenScope::Admin);
    EXPECT_FALSE(parseScope("Admin", scope));
    EXPECT_STREQ(scopeName(TokenScope::Read), "read");
    EXPECT_EQ(tokensFileFor("/var/lib/webcfgd/config.db"), "/var/lib/webcfgd/api-tokens");
}

}  // namespace
