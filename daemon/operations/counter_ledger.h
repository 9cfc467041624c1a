// What the daemon keeps of each rule's counts: the baseline its reported
// count starts from (reported = raw - baseline), when that count began, and
// its history, one point a minute for a day and one an hour for 30 days.
// Times come in as arguments (seconds since the epoch), so that it runs on
// any clock; it does no I/O and no locking of its own.
//
// Memory: a rule's history is fixed arrays, 8,910 bytes of points (1440 +
// 720 points of two 16-bit counts, and a reset bit each) beside some 150
// bytes of bookkeeping; at most kMaxSeries rules are kept (255 rules in
// each of 8 tables), about 18 MB in the worst case, 270 KB for 30 rules.
#pragma once

#include "daemon/operations/rule_counts.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace webcfgd {

// A count as a history point holds it: exact below 32768; beyond, 10 bits
// of mantissa and a shift (within 0.05%), up to about 1.4e14.
uint16_t packCount(uint64_t count);
uint64_t unpackCount(uint16_t packed);

struct RawRuleCount {
    std::string id;
    std::string table;  // "" when no stored rule has that identity
    uint64_t packets = 0, bytes = 0;
};

struct HistoryPoint {
    int64_t t = 0;  // the start of the minute or hour it covers
    uint64_t packets = 0, bytes = 0;
    bool reset = false;
};

class CountLedger {
public:
    static constexpr size_t kMaxSeries = 255 * 8;
    static constexpr int kMinutePoints = 24 * 60;
    static constexpr int kHourPoints = 30 * 24;
    static constexpr unsigned kMaxMinutes = 30 * 24 * 60;

    CountLedger();
    ~CountLedger();
    CountLedger(const CountLedger &) = delete;
    CountLedger &operator=(const CountLedger &) = delete;

    // Takes the raw counts of every rule in the ruleset in force now; rules
    // not listed are out of force from now on.
    void observe(const std::vector<RawRuleCount> &raw, int64_t now);
    // The reported count starts again at 0 from the raw count last
    // observed; false when the rule is not in force.
    bool reset(std::string_view id, int64_t now);
    void resetAll(int64_t now);

    // The rules in force at the last observation, in identity order.
    std::vector<RuleTotals> totals() const;
    bool known(std::string_view id) const;
    // False when the ledger holds no such rule. minutes: 1 to kMaxMinutes;
    // beyond a day the points are hours.
    bool history(std::string_view id, unsigned minutes, int64_t now, std::vector<HistoryPoint> &points,
                 std::string &table) const;
    size_t size() const { return series_.size(); }
    // Whether anything changed since the last files were made.
    bool changed() const { return changed_; }

    // counters.json (see docs/architecture.md) and the history file.
    std::string countsFile(int64_t now);
    std::string historyFile();
    // Merge what the files hold into an empty ledger; false with why when a
    // file is not one of these (what was read before the fault stays).
    bool loadCounts(std::string_view text, std::string &why);
    bool loadHistory(std::string_view bytes, std::string &why);

    struct Series;

private:
    Series *find(std::string_view id) const;
    Series *add(const std::string &id, int64_t now);

    std::map<std::string, std::unique_ptr<Series>, std::less<>> series_;
    bool changed_ = false;
};

}  // namespace webcfgd
