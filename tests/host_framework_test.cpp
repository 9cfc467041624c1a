// The host framework's own side, as the daemon and the test host drive it:
// requests keep every text they were given until freed, replies keep the
// last answer, the registry keeps one handler per name.
#include "host/ruvo_host.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The pointer read before "ip" is set a second time must still show the old text, so a replaced
// value may be neither overwritten nor freed while the request lives. A hook can then keep what it
// was given and go on working.
TEST(HostRequest, FieldsAreFoundByNameAndReplacedValuesStayReadable) {
    RuvoRequest *request = ruvo_request_new();
    ASSERT_NE(request, nullptr);
    ASSERT_EQ(ruvo_request_set(request, "ip", "192.168.1.20"), 1);
    ASSERT_EQ(ruvo_request_set(request, "port", "80"), 1);
    const char *first = websGetVar(request, const_cast<char *>("ip"), const_cast<char *>(""));
    ASSERT_EQ(ruvo_request_set(request, "ip", "10.0.0.1"), 1);
    EXPECT_STREQ(first, "192.168.1.20") << "what websGetVar gave stays valid until the request is freed";
    EXPECT_STREQ(websGetVar(request, const_cast<char *>("ip"), const_cast<char *>("")), "10.0.0.1");
    EXPECT_STREQ(websGetVar(request, const_cast<char *>("port"), const_cast<char *>("")), "80");
    const char *fallback = "none";
    // EXPECT_EQ on two pointers compares addresses: for an absent field the caller's own default
    // comes back, not a copy of it.
    EXPECT_EQ(websGetVar(request, const_cast<char *>("absent"), const_cast<char *>(fallback)), fallback);
    EXPECT_EQ(ruvo_request_set(request, nullptr, "x"), 0);
    EXPECT_EQ(ruvo_request_set(request, "x", nullptr), 0);

    // Many fields, long values: the request grows as needed.
    const std::string longValue(5000, 'v');
    // About 500,000 bytes in 100 fields. "port", set before the growth, is read again afterwards
    // to show that early fields survive it.
    for (int i = 0; i < 100; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%d", i);
        ASSERT_EQ(ruvo_request_set(request, name, longValue.c_str()), 1);
    }
    EXPECT_EQ(websGetVar(request, const_cast<char *>("f99"), const_cast<char *>("")), longValue);
    EXPECT_STREQ(websGetVar(request, const_cast<char *>("port"), const_cast<char *>("")), "80");
    ruvo_request_free(request);
    ruvo_request_free(nullptr);
}

// Three answers go into one reply: get, set, get. Only the last can be read back, but the count
// reaches 3, which is how a hook that answers twice is noticed.
TEST(HostReply, KeepsTheLastAnswerAndCountsEach) {
    RuvoReply *reply = ruvo_reply_new();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(ruvo_reply_kind(reply), RUVO_REPLY_NONE);
    EXPECT_STREQ(ruvo_reply_text(reply), "");
    EXPECT_STREQ(ruvo_reply_first(reply), "");
    EXPECT_EQ(websGetCfgResponse(nullptr, reply, "a;b"), 0);
    EXPECT_EQ(ruvo_reply_kind(reply), RUVO_REPLY_GET);
    EXPECT_STREQ(ruvo_reply_text(reply), "a;b");
    EXPECT_EQ(websSetCfgResponse(nullptr, reply, "ok", nullptr), 0);
    EXPECT_EQ(ruvo_reply_kind(reply), RUVO_REPLY_SET);
    EXPECT_STREQ(ruvo_reply_first(reply), "ok");
    EXPECT_STREQ(ruvo_reply_second(reply), "");
    // A null text still counts as an answer and reads back as an empty string.
    EXPECT_EQ(websGetCfgResponse(nullptr, reply, nullptr), 0);
    EXPECT_STREQ(ruvo_reply_text(reply), "");
    EXPECT_EQ(ruvo_reply_count(reply), 3);
    EXPECT_EQ(websGetCfgResponse(nullptr, nullptr, "x"), -1);
    ruvo_reply_free(reply);
}

// Told apart by address alone; the registry test never calls them.
int answerOne(void *, void *, void *) { return 1; }
int answerTwo(void *, void *, void *) { return 2; }

// Hooks may already be registered, so positions are counted from the number found at the start.
// Registering "test.host.one" again swaps its handler but keeps its place and adds no entry, hence
// before + 2 after three registrations.
TEST(HostRegistry, OneHandlerPerNameInRegistrationOrder) {
    const int before = ruvo_hook_count();
    EXPECT_EQ(ruvo_hook_register("test.host.one", answerOne), 0);
    EXPECT_EQ(ruvo_hook_register("test.host.two", answerTwo), 0);
    EXPECT_EQ(ruvo_hook_register("test.host.one", answerTwo), 0) << "registered again: takes the name over";
    EXPECT_EQ(ruvo_hook_count(), before + 2);
    EXPECT_STREQ(ruvo_hook_name(before), "test.host.one");
    EXPECT_STREQ(ruvo_hook_name(before + 1), "test.host.two");
    EXPECT_EQ(ruvo_hook_name(before + 2), nullptr);
    EXPECT_EQ(ruvo_hook_name(-1), nullptr);
    EXPECT_EQ(ruvo_hook_find("test.host.one"), answerTwo);
    EXPECT_EQ(ruvo_hook_find("test.host.absent"), nullptr);
    EXPECT_EQ(ruvo_hook_register("", answerOne), -1);
    EXPECT_EQ(ruvo_hook_register("test.host.none", nullptr), -1);
}

}  // namespace
