// The daemon's pieces on their own: body parsing, routes, sessions, login pacing.
#include "daemon/body.h"
#include "daemon/routes.h"
#include "daemon/sessions.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace webcfgd;
using namespace std::chrono_literals;

TEST(Routes, FixedPathsBeforeTheHookCatchAll) {
    struct Row {
        const char *intent, *method, *path;
        bool found, pathKnown;
        RouteKind kind;
    };
    const Row rows[] = {
        {"login is public", "POST", "login", true, true, RouteKind::Login},
        {"logout is not a hook", "POST", "logout", true, true, RouteKind::Logout},
        {"any other POST is a hook call", "POST", "getFirewallType", true, true, RouteKind::Hook},
        {"a hook by GET is the wrong method", "GET", "getFirewallType", false, true, RouteKind::Hook},
    };
    for (const Row &row : rows) {
        std::string_view param;
        bool known = false;
        const Route *route = findRoute(row.method, row.path, param, &known);
        EXPECT_EQ(route != nullptr, row.found) << row.intent;
        EXPECT_EQ(known, row.pathKnown) << row.intent;
        if (route) {
            EXPECT_EQ(route->kind, row.kind) << row.intent;
        }
    }
    std::string_view unused;
    const Route *login = findRoute("POST", "login", unused, nullptr);
    ASSERT_NE(login, nullptr);
    EXPECT_FALSE(login->needsSession);
}

struct BodyRow {
    const char *intent;
    const char *contentType;
    std::string body;
    int status;
    Fields fields;
};

TEST(Body, FieldsReachTheHookAsText) {
    const BodyRow rows[] = {
        {"integer", "application/json", R"({"a": 12})", 200, {{"a", "12"}}},
        {"negative integer", "application/json", R"({"a": -3})", 200, {{"a", "-3"}}},
        {"fraction", "application/json", R"({"a": 2.50})", 200, {{"a", "2.5"}}},
        {"exponent", "application/json", R"({"a": 1e2})", 200, {{"a", "100"}}},
        {"string kept as it is", "application/json", R"({"a": " 0x1f "})", 200, {{"a", " 0x1f "}}},
        {"escapes decoded", "application/json", R"({"a": "x\"y\u00e9"})", 200, {{"a", "x\"y\xc3\xa9"}}},
        {"fields in body order", "application/json; charset=utf-8", R"({"b": "1", "a": "2"})", 200,
         {{"b", "1"}, {"a", "2"}}},
        {"empty object", "application/json", "{}", 200, {}},
        {"empty JSON body", "application/json", "", 200, {}},
        {"form", "application/x-www-form-urlencoded", "a=1&b=x+y%21", 200, {{"a", "1"}, {"b", "x y!"}}},
        {"form field without value", "application/x-www-form-urlencoded", "a&b=", 200, {{"a", ""}, {"b", ""}}},
        {"form with empty pieces", "application/x-www-form-urlencoded", "&a=1&&", 200, {{"a", "1"}}},
        {"no content type, JSON", nullptr, R"( {"a": 1})", 200, {{"a", "1"}}},
        {"no content type, form", nullptr, "a=1", 200, {{"a", "1"}}},
        {"no content type, empty", nullptr, "", 200, {}},
        {"number too large for a double", "application/json", R"({"a": 1e999})", 400, {}},
        {"content type in capitals", "Application/JSON", R"({"a": 1})", 200, {{"a", "1"}}},
        {"other content type", "text/plain", "a=1", 415, {}},
        {"prefix of a content type", "application/jsonx", R"({"a": 1})", 415, {}},
        {"over 16 KiB", "application/json", std::string(kMaxBody + 1, ' '), 413, {}},
    };
    for (const BodyRow &row : rows) {
        const BodyResult got = parseBody(row.contentType, row.body);
        EXPECT_EQ(got.status, row.status) << row.intent << ": " << got.error;
        if (row.status == 200) EXPECT_EQ(got.fields, row.fields) << row.intent;
        else EXPECT_FALSE(got.error.empty()) << row.intent;
    }
}

TEST(Sessions, TokensAre128RandomBitsInHex) {
    Sessions sessions;
    const std::string a = sessions.open(), b = sessions.open();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    EXPECT_TRUE(sessions.touch(a));
    EXPECT_FALSE(sessions.touch(a.substr(0, 31)));
    std::string upper = a;
    for (char &c : upper) c = static_cast<char>(std::toupper(c));
    if (upper != a) {
        EXPECT_FALSE(sessions.touch(upper));
    }
}

TEST(Sessions, ExpireAfterTheIdleLimitUnlessUsed) {
    Sessions sessions(1s);
    const std::string used = sessions.open(), idle = sessions.open();
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(sessions.touch(used)) << "use restarts the idle time";
    }
    EXPECT_FALSE(sessions.touch(idle));
}

TEST(Sessions, CloseEndsOnlyThatSession) {
    Sessions sessions;
    const std::string a = sessions.open(), b = sessions.open();
    EXPECT_TRUE(sessions.close(a));
    EXPECT_FALSE(sessions.close(a));
    EXPECT_FALSE(sessions.touch(a));
    EXPECT_TRUE(sessions.touch(b));
}

TEST(Sessions, ANewSessionBeyondCapacityEndsTheLeastRecentlyUsed) {
    Sessions sessions(30min, 2);
    const std::string a = sessions.open();
    std::this_thread::sleep_for(2ms);
    const std::string b = sessions.open();
    std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(sessions.touch(a));
    const std::string c = sessions.open();
    EXPECT_TRUE(sessions.touch(a));
    EXPECT_FALSE(sessions.touch(b));
    EXPECT_TRUE(sessions.touch(c));
}

TEST(LoginPacer, DelayDoublesPerFailureUpTo16Seconds) {
    const std::pair<unsigned, std::chrono::milliseconds> rows[] = {
        {0, 0ms}, {1, 250ms}, {2, 500ms}, {3, 1000ms}, {6, 8000ms}, {7, 16000ms}, {8, 16000ms}, {64, 16000ms},
    };
    for (const auto &[failures, delay] : rows)
        EXPECT_EQ(LoginPacer::delayAfter(failures), Clock::duration(delay)) << failures << " failures";
}

TEST(LoginPacer, TurnsFollowEachOtherAndSuccessClearsTheClient) {
    LoginPacer pacer;
    const Clock::time_point start = Clock::now();
    EXPECT_LE(pacer.reserve("a") - start, 5ms);
    pacer.failed("a");
    pacer.failed("a");  // two failures: 500 ms between turns
    const Clock::time_point first = pacer.reserve("a");
    const Clock::time_point second = pacer.reserve("a");
    EXPECT_GE(first - start, 500ms);
    EXPECT_GE(second - first, 500ms);
    EXPECT_LE(pacer.reserve("b") - Clock::now(), 5ms) << "another client is not slowed";
    pacer.succeeded("a");
    EXPECT_LE(pacer.reserve("a") - Clock::now(), 5ms);
}

TEST(LoginPacer, StaysBoundedWithManyClients) {
    LoginPacer pacer(4);
    for (int i = 0; i < 100; ++i) pacer.failed("client" + std::to_string(i));
    // The most recent failures are kept; old ones made room.
    EXPECT_GE(pacer.reserve("client99") - Clock::now(), 200ms);
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (sodium_init() < 0) return 1;
    return RUN_ALL_TESTS();
}
