// The counts' ledger on a clock of the test's own: baselines and resets,
// counts that fall, the bound on rules, the minute and hour points, and the
// files it is kept in.
#include "daemon/operations/counter_ledger.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <memory>

using namespace webcfgd;

namespace {

constexpr int64_t kT0 = 1798772400;  // 2027-01-01T03:00:00Z, on the hour
const std::string kA = "00000000000000aa", kB = "00000000000000bb";

std::vector<RawRuleCount> raw(std::initializer_list<RawRuleCount> counts) { return counts; }

RuleTotals totalsOf(const CountLedger &ledger, const std::string &id) {
    for (const RuleTotals &t : ledger.totals())
        if (t.id == id) return t;
    ADD_FAILURE() << id << " not in force";
    return {};
}

std::vector<HistoryPoint> historyOf(const CountLedger &ledger, const std::string &id, unsigned minutes, int64_t now) {
    std::vector<HistoryPoint> points;
    std::string table;
    EXPECT_TRUE(ledger.history(id, minutes, now, points, table));
    return points;
}

}  // namespace

TEST(CountPacking, ExactBelowTheBoundThenWithinAFraction) {
    struct Case {
        uint64_t count;
        bool exact;
    };
    const Case cases[] = {{0, true},         {1, true},          {32767, true},          {32768, true},
                          {32769, false},    {1000003, false},   {uint64_t{7} << 40, true}, {123456789012345, false}};
    for (const Case &c : cases) {
        const uint64_t back = unpackCount(packCount(c.count));
        if (c.exact) {
            EXPECT_EQ(back, c.count) << c.count;
        }
        const double error = c.count ? (static_cast<double>(back) - static_cast<double>(c.count)) / static_cast<double>(c.count) : 0;
        EXPECT_LE(std::abs(error), 1.0 / 2048) << c.count;
    }
    // Beyond the largest held, the largest.
    EXPECT_EQ(unpackCount(packCount(~uint64_t{0})), unpackCount(0xffff));
    // Larger counts never pack smaller.
    uint16_t last = 0;
    for (uint64_t v = 1; v < (uint64_t{1} << 50); v = v * 3 + 1) {
        EXPECT_GE(packCount(v), last) << v;
        last = packCount(v);
    }
}

TEST(CountLedger, ReportsRawLessTheBaselineAndAResetStartsAgainAtZero) {
    CountLedger ledger;
    ledger.observe(raw({{kA, "ip_port_filter", 100, 6400}, {kB, "port_forward", 5, 300}}), kT0);
    EXPECT_EQ(totalsOf(ledger, kA).packets, 100u);
    EXPECT_EQ(totalsOf(ledger, kA).created, kT0);
    EXPECT_EQ(totalsOf(ledger, kA).table, "ip_port_filter");
    ledger.observe(raw({{kA, "ip_port_filter", 150, 9600}, {kB, "port_forward", 5, 300}}), kT0 + 30);
    EXPECT_TRUE(ledger.reset(kA, kT0 + 40));
    const RuleTotals reset = totalsOf(ledger, kA);
    EXPECT_EQ(reset.packets, 0u);
    EXPECT_EQ(reset.bytes, 0u);
    EXPECT_EQ(reset.created, kT0 + 40);
    ledger.observe(raw({{kA, "ip_port_filter", 160, 10240}, {kB, "port_forward", 7, 420}}), kT0 + 90);
    EXPECT_EQ(totalsOf(ledger, kA).packets, 10u);
    EXPECT_EQ(totalsOf(ledger, kA).bytes, 640u);
    EXPECT_EQ(totalsOf(ledger, kB).packets, 7u);  // untouched by A's reset
    EXPECT_EQ(totalsOf(ledger, kB).created, kT0);

    // Only a rule in force can be reset; one that left stays known (its
    // history) but is no longer in the totals.
    ledger.observe(raw({{kB, "port_forward", 8, 480}}), kT0 + 120);
    EXPECT_FALSE(ledger.reset(kA, kT0 + 130));
    EXPECT_FALSE(ledger.reset("0123456789abcdef", kT0 + 130));
    EXPECT_TRUE(ledger.known(kA));
    EXPECT_EQ(ledger.totals().size(), 1u);
    ledger.resetAll(kT0 + 150);
    EXPECT_EQ(totalsOf(ledger, kB).packets, 0u);
    EXPECT_EQ(totalsOf(ledger, kB).created, kT0 + 150);
}

TEST(CountLedger, RawCountsThatFallAreTheKernelCountingAgainAndTheReportedCountGoesOn) {
    struct Case {
        const char *what;
        bool resetFirst;
        uint64_t before, after;  // raw packets
        uint64_t reported;       // after the fall
    } const cases[] = {
        {"a ruleset loaded without its counts", false, 500, 20, 520},
        {"a fall to 0", false, 500, 0, 500},
        {"after a reset", true, 500, 20, 20},
    };
    for (const Case &c : cases) {
        CountLedger ledger;
        ledger.observe(raw({{kA, "ip_port_filter", 0, 0}}), kT0);
        ledger.observe(raw({{kA, "ip_port_filter", c.before, c.before * 10}}), kT0 + 60);
        if (c.resetFirst) ledger.reset(kA, kT0 + 70);
        ledger.observe(raw({{kA, "ip_port_filter", c.after, c.after * 10}}), kT0 + 120);
        EXPECT_EQ(totalsOf(ledger, kA).packets, c.reported) << c.what;
        EXPECT_EQ(totalsOf(ledger, kA).bytes, c.reported * 10) << c.what;
        // And it counts on from there.
        ledger.observe(raw({{kA, "ip_port_filter", c.after + 5, (c.after + 5) * 10}}), kT0 + 180);
        EXPECT_EQ(totalsOf(ledger, kA).packets, c.reported + 5) << c.what;
        const auto points = historyOf(ledger, kA, 5, kT0 + 180);
        ASSERT_EQ(points.size(), 4u) << c.what;
        EXPECT_EQ(points[2].packets, c.after) << c.what;  // all the kernel held after the fall is new
    }
}

TEST(CountLedger, MinutePointsForADayThenHourlyPointsAddingThemUp) {
    CountLedger ledger;
    // 10 packets a minute for 3 hours, a reset at 04:30.
    uint64_t packets = 0;
    for (int m = 0; m <= 180; ++m) {
        ledger.observe(raw({{kA, "port_forward", packets, packets * 100}}), kT0 + m * 60 + 5);
        if (m == 90) ledger.reset(kA, kT0 + m * 60 + 30);
        packets += 10;
    }
    packets -= 10;  // the last read
    const int64_t now = kT0 + 180 * 60 + 10;
    const auto minutes = historyOf(ledger, kA, 60, now);
    ASSERT_EQ(minutes.size(), 60u);
    EXPECT_EQ(minutes.back().t, kT0 + 180 * 60);
    for (const HistoryPoint &p : minutes) {
        EXPECT_EQ(p.packets, 10u);
        EXPECT_EQ(p.bytes, 1000u);
    }
    const auto around = historyOf(ledger, kA, 100, now);
    ASSERT_EQ(around.size(), 100u);
    int resets = 0;
    for (const HistoryPoint &p : around)
        if (p.reset) {
            ++resets;
            EXPECT_EQ(p.t, kT0 + 90 * 60);
        }
    EXPECT_EQ(resets, 1);

    // Beyond a day: an hour a point, from the first hour the rule was seen;
    // the first minute brought nothing (what it held before is no growth).
    const auto hours = historyOf(ledger, kA, 1441, now);
    ASSERT_EQ(hours.size(), 4u);
    EXPECT_EQ(hours[0].t, kT0);
    EXPECT_EQ(hours[0].packets, 590u);
    EXPECT_EQ(hours[1].packets, 600u);
    EXPECT_TRUE(hours[1].reset);
    EXPECT_FALSE(hours[0].reset || hours[2].reset);
    EXPECT_EQ(hours[2].packets, 600u);
    EXPECT_EQ(hours[3].packets, 10u);  // the hour under way
    EXPECT_EQ(hours[3].bytes, 1000u);

    // A day later with no reading between: the minutes are gone, the hours stay.
    const int64_t later = now + 26 * 3600;
    ledger.observe(raw({{kA, "port_forward", packets + 7, (packets + 7) * 100}}), later);
    const auto day = historyOf(ledger, kA, 1440, later);
    ASSERT_EQ(day.size(), 1440u);
    uint64_t sum = 0;
    for (const HistoryPoint &p : day) sum += p.packets;
    EXPECT_EQ(sum, 7u);
    const auto month = historyOf(ledger, kA, CountLedger::kMaxMinutes, later);
    ASSERT_GE(month.size(), 30u);
    EXPECT_EQ(month[1].packets, 600u);
    EXPECT_EQ(month.back().packets, 7u);
    // 31 days on, the oldest hours have left the ring.
    const int64_t muchLater = later + 31 * 24 * 3600;
    ledger.observe(raw({{kA, "port_forward", packets + 8, (packets + 8) * 100}}), muchLater);
    const auto after = historyOf(ledger, kA, CountLedger::kMaxMinutes, muchLater);
    EXPECT_EQ(after.size(), 720u);
    sum = 0;
    for (const HistoryPoint &p : after) sum += p.packets;
    EXPECT_EQ(sum, 1u);
}

TEST(CountLedger, HoldsAtMostItsBoundOfRulesMakingRoomFromThoseGoneLongest) {
    CountLedger ledger;
    auto id = [](size_t n) {
        char text[17];
        std::snprintf(text, sizeof text, "%016zx", n);
        return std::string(text);
    };
    std::vector<RawRuleCount> all;
    for (size_t n = 0; n < CountLedger::kMaxSeries; ++n) all.push_back({id(n), "ip_port_filter", n, n});
    ledger.observe(all, kT0);
    EXPECT_EQ(ledger.size(), CountLedger::kMaxSeries);
    // One more while all are in force: not kept.
    all.push_back({id(99999), "ip_port_filter", 1, 1});
    ledger.observe(all, kT0 + 60);
    EXPECT_EQ(ledger.size(), CountLedger::kMaxSeries);
    EXPECT_FALSE(ledger.known(id(99999)));
    // Two leave, one after the other; a new rule takes the place of the first gone.
    all.pop_back();
    std::vector<RawRuleCount> fewer(all.begin() + 1, all.end());
    ledger.observe(fewer, kT0 + 120);
    std::vector<RawRuleCount> fewest(all.begin() + 2, all.end());
    ledger.observe(fewest, kT0 + 180);
    fewest.push_back({id(99999), "ip_port_filter", 1, 1});
    ledger.observe(fewest, kT0 + 240);
    EXPECT_TRUE(ledger.known(id(99999)));
    EXPECT_FALSE(ledger.known(id(0)));
    EXPECT_TRUE(ledger.known(id(1)));
    EXPECT_EQ(ledger.size(), CountLedger::kMaxSeries);
    // Gone for 30 days, a rule is forgotten.
    ledger.observe(fewest, kT0 + 240 + 31 * 24 * 3600);
    EXPECT_FALSE(ledger.known(id(1)));
}

TEST(CountLedger, TheFilesBringBackBaselinesCreatedTimesAndHistory) {
    CountLedger ledger;
    ledger.observe(raw({{kA, "port_forward", 10, 1000}, {kB, "ip_port_filter", 3, 90}}), kT0);
    ledger.observe(raw({{kA, "port_forward", 40, 4000}, {kB, "ip_port_filter", 3, 90}}), kT0 + 60);
    ledger.reset(kA, kT0 + 70);
    ledger.observe(raw({{kA, "port_forward", 45, 4500}, {kB, "ip_port_filter", 3, 90}}), kT0 + 120);
    EXPECT_TRUE(ledger.changed());
    const std::string counts = ledger.countsFile(kT0 + 125);
    EXPECT_FALSE(ledger.changed());
    const std::string history = ledger.historyFile();

    // The counts file as sysconf reads it: raw counts under "packets" and "bytes".
    std::unique_ptr<cJSON, void (*)(cJSON *)> parsed(cJSON_Parse(counts.c_str()), cJSON_Delete);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(cJSON_GetObjectItem(parsed.get(), "version")->valueint, 1);
    EXPECT_STREQ(cJSON_GetObjectItem(parsed.get(), "written")->valuestring, "2027-01-01T03:02:05Z");
    const cJSON *a = cJSON_GetObjectItem(cJSON_GetObjectItem(parsed.get(), "rules"), kA.c_str());
    ASSERT_TRUE(a);
    EXPECT_EQ(cJSON_GetObjectItem(a, "packets")->valuedouble, 45);
    EXPECT_EQ(cJSON_GetObjectItem(a, "baselinePackets")->valuedouble, 40);
    EXPECT_EQ(cJSON_GetObjectItem(a, "baselineBytes")->valuedouble, 4000);
    EXPECT_STREQ(cJSON_GetObjectItem(a, "created")->valuestring, "2027-01-01T03:01:10Z");

    CountLedger again;
    std::string why;
    ASSERT_TRUE(again.loadCounts(counts, why)) << why;
    ASSERT_TRUE(again.loadHistory(history, why)) << why;
    EXPECT_TRUE(again.totals().empty());  // in force only once read again
    again.observe(raw({{kA, "port_forward", 50, 5000}, {kB, "ip_port_filter", 3, 90}}), kT0 + 180);
    EXPECT_EQ(totalsOf(again, kA).packets, 10u);
    EXPECT_EQ(totalsOf(again, kA).created, kT0 + 70);
    EXPECT_EQ(totalsOf(again, kB).created, kT0);
    const auto before = historyOf(ledger, kA, 4, kT0 + 180), after = historyOf(again, kA, 4, kT0 + 180);
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[0].packets, 0u);
    EXPECT_EQ(after[1].packets, 30u);
    EXPECT_TRUE(after[1].reset);
    EXPECT_EQ(after[2].packets, 5u);
    EXPECT_EQ(after[3].packets, 5u);  // read after the files were made
    EXPECT_EQ(before[1].packets, after[1].packets);

    // Files that are not these are refused with why.
    const char *bad[] = {"", "{}", R"({"version":2,"written":"2027-01-01T00:00:00Z","rules":{}})",
                         R"({"version":1,"written":"2027-01-01T00:00:00Z","rules":{"xyz":{"packets":1}}})"};
    for (const char *text : bad) {
        CountLedger other;
        EXPECT_FALSE(other.loadCounts(text, why)) << text;
        EXPECT_FALSE(why.empty());
    }
    CountLedger other;
    EXPECT_FALSE(other.loadHistory(history.substr(0, history.size() - 7), why));
    EXPECT_FALSE(other.loadHistory("junk", why));
}
