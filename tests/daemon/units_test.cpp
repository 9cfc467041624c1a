// The daemon's pieces on their own: body parsing, routes, sessions, login pacing, request checks.
#include "daemon/accounts/sessions.h"
#include "daemon/api/etag.h"
#include "daemon/api/routes.h"
#include "daemon/operations/state_dir.h"
#include "daemon/transport/body.h"
#include "daemon/transport/problem.h"
#include "daemon/transport/request_checks.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace webcfgd;
using namespace std::chrono_literals;

// The daemon splits and joins its state paths as text; each must come out
// as std::filesystem::path gives it.
TEST(StatePaths, SplitAndJoinAsFilesystemPathsDo) {
    namespace fs = std::filesystem;
    // The expected values come from the standard library at run time, not from written-out text.
    // The cases hold what text splitting easily gets wrong: nothing at all, the bare root, doubled
    // slashes and a trailing slash. For "a/b/" the folder is "a/b" and the last part is empty; for
    // "/a" the folder is "/".
    const char *paths[] = {"",          "config.db",  "var/config.db", "/var/lib/webcfgd/config.db", "/config.db",
                           "/",         "//",         "a/b/",          "a//b",                       "./config.db",
                           "../x/y.db", "/a/b//c.db", "a/b//",         "/a"};
    for (const char *path : paths) {
        // Adds the path to every failure of this pass, since the checks below carry no message of
        // their own.
        SCOPED_TRACE(path);
        EXPECT_EQ(webcfgd::parentFolder(path), fs::path(path).parent_path().string());
        EXPECT_EQ(webcfgd::lastPart(path), fs::path(path).filename().string());
        // A join adds a slash only where one is needed: "a/b/" gives "a/b/admin.pwhash", "/" gives
        // "/admin.pwhash", and the empty path gives the bare name.
        for (const char *name : {"admin.pwhash", "apply-status.json"})
            EXPECT_EQ(webcfgd::inFolder(path, name), (fs::path(path) / name).string());
        std::string absolute;
        std::error_code ec;
        const fs::path expected = fs::absolute(path, ec);
        // absolutePath must succeed exactly where the standard library does. The text is compared
        // only on success, because after an error the expected path means nothing.
        EXPECT_EQ(webcfgd::absolutePath(path, absolute), !ec);
        if (!ec) {
            EXPECT_EQ(absolute, expected.string());
        }
    }
}

TEST(Routes, NamedSegmentsTakeOneSegmentEach) {
    // A null pattern means that no route may be found. The params are what the placeholders must
    // catch, from left to right.
    struct Row {
        const char *intent, *method, *path, *pattern;
        std::vector<std::string> params;
    };
    // "v1/tables/mac_qos/00ff" fills {table} with "mac_qos" and {id} with "00ff". A {table}
    // placeholder takes neither an empty segment nor a slash, while {hook} takes the whole rest of
    // a POST path, so "getX/extra" stays one value.
    const Row rows[] = {
        {"a table", "GET", "v1/tables/port_forward", "v1/tables/{table}", {"port_forward"}},
        {"an item", "DELETE", "v1/tables/mac_qos/00ff", "v1/tables/{table}/{id}", {"mac_qos", "00ff"}},
        {"a version", "GET", "history/12", "history/{version}", {"12"}},
        {"an empty segment is no table", "GET", "v1/tables/", nullptr, {}},
        {"a segment too many", "GET", "v1/tables/a/b/c", nullptr, {}},
        {"any other POST is a hook name, slashes and all", "POST", "getX/extra", "{hook}", {"getX/extra"}},
    };
    for (const Row &row : rows) {
        RouteParams params;
        const Route *route = findRoute(row.method, row.path, params, nullptr);
        // Fatal, because the lines below read through the pointer. A row that expects no route and
        // gets none has passed and goes on to the next.
        ASSERT_EQ(route != nullptr, row.pattern != nullptr) << row.intent;
        if (!route) continue;
        EXPECT_STREQ(route->path, row.pattern) << row.intent;
        // Fatal too: the loop runs to the route's own count, and a count above the row's would
        // index past the end of its vector.
        ASSERT_EQ(params.count, row.params.size()) << row.intent;
        for (size_t i = 0; i < params.count; ++i) EXPECT_EQ(params.values[i], row.params[i]) << row.intent;
    }
}

TEST(Routes, ReadAccessCoversGetsAndGetHooksOnly) {
    RouteParams params;
    // readsOnly needs the path beside the route: getFirewallType and setFirewallType are both
    // taken by the {hook} pattern, so only the name in the path tells a read from a write.
    EXPECT_TRUE(readsOnly(*findRoute("GET", "v1/settings", params, nullptr), "v1/settings"));
    EXPECT_FALSE(readsOnly(*findRoute("PUT", "v1/settings", params, nullptr), "v1/settings"));
    EXPECT_TRUE(readsOnly(*findRoute("POST", "getFirewallType", params, nullptr), "getFirewallType"));
    EXPECT_FALSE(readsOnly(*findRoute("POST", "setFirewallType", params, nullptr), "setFirewallType"));
    // A POST whose path does not name a get hook counts as a write.
    EXPECT_FALSE(readsOnly(*findRoute("POST", "safe/begin", params, nullptr), "safe/begin"));
}

TEST(Etag, IfMatchComparesStrongTagsOfTheVersion) {
    struct Row {
        const char *intent, *ifMatch;
        bool allows;
    };
    // The header is compared as it was sent, quotes included, with version 7 as the current one.
    // The whole tag has to match: "77" begins with the right digit and is still refused. If-Match
    // asks for strong comparison in HTTP, so the W/ form fails even with the same number.
    const Row rows[] = {
        {"its own tag", "\"7\"", true},
        {"any version", "*", true},
        {"one of a list", "\"3\", \"7\"", true},
        {"an older version", "\"6\"", false},
        {"a weak tag never matches", "W/\"7\"", false},
        {"a number without quotes", "7", false},
        {"a longer number", "\"77\"", false},
    };
    for (const Row &row : rows) EXPECT_EQ(ifMatchAllows(row.ifMatch, 7), row.allows) << row.intent;
    // The tag comes out with its quotes, in the form ifMatchAllows takes, so a client can send it
    // back unchanged.
    EXPECT_EQ(etagOf(12), "\"12\"");
}

TEST(Problem, KeepsTheRepliesMembersAndAddsTheFourOfAProblem) {
    struct Row {
        const char *intent;
        unsigned status;
        const char *json;
        const char *detail;
    };
    // The detail has three sources: the reply's own error sentence, a fixed sentence when the
    // reply holds a list of errors, and the status's standard phrase when the reply is not JSON.
    // The text "oops" therefore does not become the detail; status 500 gives "Internal Server
    // Error".
    const Row rows[] = {
        {"an error sentence is the detail", 404, R"({"error":"no such hook","hook":"x"})", "no such hook"},
        {"field errors point at the list", 422, R"({"errors":[{"pointer":"/a","detail":"bad"}]})",
         "some values are refused: see errors"},
        {"not JSON at all is the title", 500, "oops", "Internal Server Error"},
    };
    for (const Row &row : rows) {
        cJSON *problem = cJSON_Parse(problemBody(row.status, row.json).c_str());
        // A body that does not parse ends the test here, before the member reads below go through
        // a null pointer.
        ASSERT_NE(problem, nullptr) << row.intent;
        EXPECT_STREQ(cJSON_GetObjectItem(problem, "type")->valuestring, "about:blank") << row.intent;
        EXPECT_EQ(cJSON_GetObjectItem(problem, "status")->valueint, static_cast<int>(row.status)) << row.intent;
        EXPECT_STREQ(cJSON_GetObjectItem(problem, "detail")->valuestring, row.detail) << row.intent;
        EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItem(problem, "title"))) << row.intent;
        // Only this row's reply has a member besides the error, and that member must still be
        // there once the problem's own are added.
        if (row.status == 404) {
            EXPECT_STREQ(cJSON_GetObjectItem(problem, "hook")->valuestring, "x");
        }
        // The tree owns the strings compared above, so it is freed after the last of them is read.
        cJSON_Delete(problem);
    }
}

TEST(Routes, FixedPathsBeforeTheHookCatchAll) {
    // found and pathKnown are separate so that a known path asked with the wrong method can be
    // told from an unknown path. The kind is compared only when a route is found; in the last row
    // it is not looked at.
    struct Row {
        const char *intent, *method, *path;
        bool found, pathKnown;
        RouteKind kind;
    };
    // "login" and "logout" would fit the {hook} pattern as well, so these rows fail if the
    // catch-all is tried before the fixed paths.
    const Row rows[] = {
        {"login is public", "POST", "login", true, true, RouteKind::Login},
        {"logout is not a hook", "POST", "logout", true, true, RouteKind::Logout},
        {"any other POST is a hook call", "POST", "getFirewallType", true, true, RouteKind::Hook},
        {"a hook by GET is the wrong method", "GET", "getFirewallType", false, true, RouteKind::Hook},
    };
    for (const Row &row : rows) {
        RouteParams params;
        // Starts as false, so a true below can only have been written by findRoute.
        bool known = false;
        const Route *route = findRoute(row.method, row.path, params, &known);
        EXPECT_EQ(route != nullptr, row.found) << row.intent;
        EXPECT_EQ(known, row.pathKnown) << row.intent;
        if (route) {
            EXPECT_EQ(route->kind, row.kind) << row.intent;
        }
    }
    // Callers that do not need to know about the path pass null for the last argument, as here.
    RouteParams unused;
    const Route *login = findRoute("POST", "login", unused, nullptr);
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->access, Access::Public);
}

// A null contentType stands for a request without that header. The fields are compared only for
// status 200, so refused rows leave them empty.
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
        // A refusal must also say why, whatever its status.
        if (row.status == 200) EXPECT_EQ(got.fields, row.fields) << row.intent;
        else EXPECT_FALSE(got.error.empty()) << row.intent;
    }
}

TEST(Sessions, TokensAre128RandomBitsInHex) {
    Sessions sessions;
    const std::string a = sessions.open(false), b = sessions.open(false);
    // 128 bits are 16 bytes, and each byte takes two hex digits, which makes 32 characters.
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    EXPECT_TRUE(sessions.touch(a));
    // A token short of its last digit must not match: the comparison is over the whole text, not a
    // prefix.
    EXPECT_FALSE(sessions.touch(a.substr(0, 31)));
    std::string upper = a;
    for (char &c : upper) c = static_cast<char>(std::toupper(c));
    // A token made of digits alone has no upper-case form of its own, so the copy would be the
    // valid token and touch would rightly accept it. That happens about three times in ten
    // million.
    if (upper != a) {
        EXPECT_FALSE(sessions.touch(upper));
    }
}

TEST(Sessions, ExpireAfterTheIdleLimitUnlessUsed) {
    // Four rounds of 300 ms add up to 1.2 s, more than the limit of 1 s. The first session is
    // never idle for longer than about 300 ms and lives on. The second is not touched until the
    // end, because even a check would restart its idle time.
    Sessions sessions(1s);
    const std::string used = sessions.open(false), idle = sessions.open(false);
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(sessions.touch(used)) << "use restarts the idle time";
    }
    EXPECT_FALSE(sessions.touch(idle));
}

TEST(Sessions, EndAtTheirLifetimeHoweverBusy) {
    // The idle limit of one hour cannot be reached here, so only the lifetime of 800 ms can end
    // the session. The touches fall at about 200, 400 and 600 ms, and the last check comes after
    // at least 900 ms.
    Sessions sessions(1h, 800ms);
    const std::string token = sessions.open(false);
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(sessions.touch(token));
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(sessions.touch(token));
}

TEST(Sessions, AreGoodOnlyOverTheTransportTheyWereOpenedOn) {
    Sessions sessions;
    const std::string secure = sessions.open(true), plain = sessions.open(false);
    // A touch over the wrong transport is refused but does not end the session: the next line uses
    // the same token over TLS and succeeds.
    EXPECT_FALSE(sessions.touch(secure, false)) << "a token given over TLS never goes out in the clear";
    EXPECT_TRUE(sessions.touch(secure, true));
    EXPECT_FALSE(sessions.touch(plain, true));
    EXPECT_TRUE(sessions.touch(plain, false));
}

TEST(Sessions, FollowThePasswordFile) {
    // The stamps differ in their inode alone, which is enough to make them different password
    // files.
    PasswordStamp first, second, rehashed;
    first.present = second.present = rehashed.present = true;
    first.inode = 1;
    second.inode = 2;
    rehashed.inode = 3;
    Sessions sessions;
    // Both sessions are bound to the first stamp. Each touch then brings the stamp of the file as
    // it is now, to be compared with the one the sessions are held to.
    const std::string a = sessions.open(false, first), b = sessions.open(false, first);
    EXPECT_TRUE(sessions.touch(a, false, first));
    // Moves the sessions from the old stamp to the new one and ends none of them.
    sessions.passwordRewritten(first, rehashed);
    EXPECT_TRUE(sessions.touch(a, false, rehashed)) << "the same password hashed again ends nothing";
    // Moves only the named session to the new stamp; b is ended, as the touch below shows.
    sessions.passwordChanged(second, a);
    EXPECT_TRUE(sessions.touch(a, false, second)) << "the session that changed it stays";
    EXPECT_FALSE(sessions.touch(b, false, second));
    const std::string c = sessions.open(false, second);
    // This stamp was not announced through any of the calls above, so one touch with it ends all
    // sessions, not just the one presented. That is why a fails next and the count is 0.
    EXPECT_FALSE(sessions.touch(c, false, first)) << "a file replaced by another process ends every session";
    EXPECT_FALSE(sessions.touch(a, false, first));
    EXPECT_EQ(sessions.count(), 0u);
}

// Checks run on the listeners' threads while the daemon's own writer
// replaces the file: whatever stamp a check reads in between, the
// replacement ends what it should and nothing else.
TEST(Sessions, TheDaemonsOwnReplacementIsNotTakenForAnothers) {
    // The three blocks play the same order of calls: passwordReplacing before the write, checks in
    // between, and passwordReplaced with the new stamp, or with null when the write failed.
    PasswordStamp first, second, third;
    first.present = second.present = third.present = true;
    first.inode = 1;
    second.inode = 2;
    third.inode = 3;
    {
        Sessions sessions;
        const std::string mine = sessions.open(false, first), other = sessions.open(false, first);
        // False means that the password itself changes, so only the named session is to outlive
        // it.
        sessions.passwordReplacing(false, mine);
        EXPECT_TRUE(sessions.touch(mine, false, second)) << "the new file seen before its writer returned";
        EXPECT_FALSE(sessions.touch(other, false, second));
        sessions.passwordReplaced(&second);
        // Once the replacement is done, both the old stamp and the new one are accepted. A thread
        // may have read the file just before the swap and ask only now, and it must not end the
        // session. A third stamp belongs to neither and ends it.
        EXPECT_TRUE(sessions.touch(mine, false, first)) << "a check that read the old file just before";
        EXPECT_TRUE(sessions.touch(mine, false, second));
        EXPECT_FALSE(sessions.touch(mine, false, third)) << "another's replacement after it ends every session";
    }
    {
        Sessions sessions;
        const std::string a = sessions.open(false, first), b = sessions.open(false, first);
        // True announces the same password hashed again, so every session stays and none has to be
        // named.
        sessions.passwordReplacing(true, "");
        EXPECT_TRUE(sessions.touch(a, false, second)) << "a re-hash seen early ends nothing";
        sessions.passwordReplaced(&second);
        EXPECT_TRUE(sessions.touch(b, false, first));
        EXPECT_TRUE(sessions.touch(b, false, second));
        // Counted at the end to show that none of the touches, with either stamp, ended a session.
        EXPECT_EQ(sessions.count(), 2u);
    }
    {
        Sessions sessions;
        const std::string a = sessions.open(false, first), b = sessions.open(false, first);
        sessions.passwordReplacing(false, a);
        sessions.passwordReplaced(nullptr);  // could not be written
        // The failed change leaves b alive although it was not the session to be kept: nobody may
        // lose a session for a password that did not change.
        EXPECT_TRUE(sessions.touch(b, false, first));
        EXPECT_FALSE(sessions.touch(b, false, second)) << "from then on a new file is another's again";
        // Being named as the one to keep gives no cover after a failed write, so a has ended
        // together with b.
        EXPECT_FALSE(sessions.touch(a, false, second));
    }
}

TEST(Sessions, CloseEndsOnlyThatSession) {
    Sessions sessions;
    const std::string a = sessions.open(false), b = sessions.open(false);
    EXPECT_TRUE(sessions.close(a));
    // close tells whether there was a session to end, so the second call with the same token gives
    // false.
    EXPECT_FALSE(sessions.close(a));
    EXPECT_FALSE(sessions.touch(a));
    EXPECT_TRUE(sessions.touch(b));
}

TEST(Sessions, ANewSessionBeyondCapacityEndsTheLeastRecentlyUsed) {
    // Room for two sessions, with idle and lifetime limits far too long to matter here.
    Sessions sessions(30min, 12h, 2);
    const std::string a = sessions.open(false);
    // The short sleeps keep the times of last use apart. Without them two sessions could share one
    // clock reading, and which was used longest ago would be open.
    std::this_thread::sleep_for(2ms);
    const std::string b = sessions.open(false);
    std::this_thread::sleep_for(2ms);
    // This use makes b the one left alone longest although a is older, so opening c must end b.
    EXPECT_TRUE(sessions.touch(a));
    const std::string c = sessions.open(false);
    EXPECT_TRUE(sessions.touch(a));
    EXPECT_FALSE(sessions.touch(b));
    EXPECT_TRUE(sessions.touch(c));
}

TEST(LoginPacer, DelayDoublesPerFailureUpTo16Seconds) {
    // The delay is 250 ms times two to the power of failures minus one: six failures give 250
    // times 32, or 8000 ms, and seven give 16000 ms. The eighth would give 32000 ms and is held at
    // the limit. The row with 64 makes sure that a count as large as a 64-bit word's width does
    // not overflow the doubling.
    const std::pair<unsigned, std::chrono::milliseconds> rows[] = {
        {0, 0ms}, {1, 250ms}, {2, 500ms}, {3, 1000ms}, {6, 8000ms}, {7, 16000ms}, {8, 16000ms}, {64, 16000ms},
    };
    for (const auto &[failures, delay] : rows)
        EXPECT_EQ(LoginPacer::delayAfter(failures), Clock::duration(delay)) << failures << " failures";
}

TEST(LoginPacer, AnAttemptIsCountedBeforeItsCheckSoParallelOnesWait) {
    LoginPacer pacer;
    // admit returns how long to wait, and zero means go ahead now. Going ahead marks the address
    // as being checked until finished is called for it, so the second call has to wait although
    // nothing has failed yet.
    EXPECT_EQ(pacer.admit("a"), Clock::duration::zero());
    EXPECT_GT(pacer.admit("a"), Clock::duration::zero()) << "one check at a time per address";
    EXPECT_EQ(pacer.admit("b"), Clock::duration::zero()) << "another address is not slowed";
    pacer.finished("a", false);
    const Clock::duration wait = pacer.admit("a");
    // The full delay is 250 ms, and the lower bound leaves 50 ms for the time that passes between
    // the two calls.
    EXPECT_GT(wait, 200ms);
    EXPECT_LE(wait, 250ms);
    // Waiting exactly as long as was asked must be enough to be admitted.
    std::this_thread::sleep_for(wait);
    EXPECT_EQ(pacer.admit("a"), Clock::duration::zero());
    pacer.finished("a", false);
    EXPECT_GT(pacer.admit("a"), 450ms) << "two failures: 500 ms";
}

TEST(LoginPacer, ARightPasswordClearsTheAddress) {
    LoginPacer pacer;
    EXPECT_EQ(pacer.admit("a"), Clock::duration::zero());
    pacer.finished("a", true);
    // Admitted at once: the success neither leaves a delay nor keeps the address marked as being
    // checked.
    EXPECT_EQ(pacer.admit("a"), Clock::duration::zero());
    pacer.finished("a", true);
    EXPECT_EQ(pacer.admit("a"), Clock::duration::zero());
}

TEST(LoginPacer, AllAddressesShareOneBudgetButTheAdministratorsAddressIsNotHeldBack) {
    LoginPacer::Limits limits;
    // Three attempts for all addresses together, and a refill so slow that none comes back while
    // the test runs.
    limits.burst = 3;
    limits.refill = 1h;
    LoginPacer pacer(limits);
    EXPECT_EQ(pacer.admit("admin"), Clock::duration::zero());
    pacer.finished("admin", true);  // gives back what it took, and is known from now on
    // Each guesser has an address of its own, so no delay per address comes in and the three
    // failures use up exactly the shared budget. That holds only because the administrator's
    // success gave its share back.
    for (const char *guesser : {"x1", "x2", "x3"}) {
        EXPECT_EQ(pacer.admit(guesser), Clock::duration::zero()) << guesser;
        pacer.finished(guesser, false);
    }
    EXPECT_GT(pacer.admit("x4"), 59min) << "a fresh address waits for the budget";
    // The budget is empty at this point, yet the address that logged in before is admitted without
    // waiting.
    EXPECT_EQ(pacer.admit("admin"), Clock::duration::zero());
    pacer.finished("admin", false);
    const Clock::duration own = pacer.admit("admin");
    EXPECT_GT(own, 200ms);
    EXPECT_LE(own, 250ms) << "held back only by its own failure";
}

TEST(LoginPacer, StaysBoundedWithManyClients) {
    LoginPacer::Limits limits;
    // Only four clients are remembered while a hundred fail in turn. The burst of 1000 keeps the
    // shared budget out of it, so each new client must be admitted at once even when the memory is
    // full.
    limits.clients = 4;
    limits.burst = 1000;
    LoginPacer pacer(limits);
    for (int i = 0; i < 100; ++i) {
        const std::string client = "client" + std::to_string(i);
        EXPECT_EQ(pacer.admit(client), Clock::duration::zero());
        pacer.finished(client, false);
    }
    // The most recent failures are kept; old ones made room.
    EXPECT_GT(pacer.admit("client99"), 200ms);
}

TEST(RequestChecks, HostMustBeTheRoutersOwn) {
    const std::vector<std::string> names = {"router", "gw.home.example"};
    // local is the address the connection arrived at. aimed is the address the client asked for
    // before a redirect, and is empty when there was none.
    struct Row {
        const char *intent, *host, *local, *aimed;
        bool ours;
    } rows[] = {
        {"loopback address with port", "127.0.0.1:8080", "127.0.0.1", "", true},
        {"localhost", "localhost:8443", "127.0.0.1", "", true},
        {"own name, any case", "Router", "192.168.1.1", "", true},
        {"own name with the root's dot", "gw.home.example.:443", "192.168.1.1", "", true},
        {"the address the client reached", "192.168.1.1", "192.168.1.1", "", true},
        {"IPv6 in brackets", "[::1]:8443", "::1", "", true},
        {"mapped IPv4 seen on an IPv6 socket", "192.168.1.1:80", "::ffff:192.168.1.1", "", true},
        {"a rebinding site's name", "attacker.example:8080", "127.0.0.1", "", false},
        {"a name that ends like ours", "evilrouter", "192.168.1.1", "", false},
        {"another address", "10.0.0.1", "192.168.1.1", "", false},
        {"no host", "", "127.0.0.1", "", false},
        {"port not a number", "router:http", "192.168.1.1", "", false},
        {"odd characters", "router/x", "192.168.1.1", "", false},
        {"bracket not closed", "[::1", "::1", "", false},
        // Remote management reached from the LAN at the WAN address: the
        // firewall redirected the connection to the LAN address.
        {"the WAN address the firewall redirected from", "203.0.113.1:8443", "192.168.1.1", "203.0.113.1", true},
        {"the LAN address of a redirected connection", "192.168.1.1", "192.168.1.1", "203.0.113.1", true},
        {"another address than both", "198.51.100.7:8443", "192.168.1.1", "203.0.113.1", false},
        {"a rebinding site's name on a redirected connection", "attacker.example:8443", "192.168.1.1",
         "203.0.113.1", false},
        {"the WAN address on a connection that was not redirected", "203.0.113.1", "192.168.1.1", "", false},
    };
    for (const Row &row : rows) EXPECT_EQ(hostIsOurs(row.host, names, row.local, row.aimed), row.ours) << row.intent;
}

TEST(RequestChecks, WritesMustComeFromTheRoutersOwnPages) {
    struct Row {
        const char *intent, *origin, *referer;
        bool tls;
        bool own;
    } rows[] = {
        {"same origin", "http://127.0.0.1:8080", "", false, true},
        {"same origin over TLS", "https://127.0.0.1:8080", "", true, true},
        {"scheme differs", "http://127.0.0.1:8080", "", true, false},
        {"another site", "https://attacker.example", "", false, false},
        {"opaque origin", "null", "", false, false},
        {"referer of an own page", "", "http://127.0.0.1:8080/#/wan", false, true},
        {"referer of a look-alike host", "", "http://127.0.0.1:80801/", false, false},
        {"referer of another site", "", "http://attacker.example/", false, false},
        {"neither: not a browser", "", "", false, true},
    };
    for (const Row &row : rows)
        EXPECT_EQ(fromOwnPages(row.origin, row.referer, row.tls, "127.0.0.1:8080"), row.own) << row.intent;
    // The method alone decides what counts as a write.
    EXPECT_FALSE(changesState("GET"));
    EXPECT_FALSE(changesState("HEAD"));
    EXPECT_TRUE(changesState("POST"));
    EXPECT_TRUE(changesState("DELETE"));
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // libsodium must be initialised before its other functions are used, so this program has a
    // main of its own. The call gives 0 the first time and 1 if it was done already; only a
    // negative value is a failure.
    if (sodium_init() < 0) return 1;
    return RUN_ALL_TESTS();
}
