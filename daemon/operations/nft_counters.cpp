#include "daemon/operations/nft_counters.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace webcfgd {

namespace {

void add(RuleCount &sum, const cJSON *counter) {
    const config::NftCount count = config::countOf(counter);
    sum.packets += count.packets;
    sum.bytes += count.bytes;
}

const char *text(const cJSON *object, const char *name) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

constexpr const char *kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// "HH:MM" or "HH:MM:SS" as a second of the day; -1 when unreadable.
int secondOfDay(const char *text) {
    unsigned h = 0, m = 0, s = 0;
    if (!text || std::sscanf(text, "%u:%u:%u", &h, &m, &s) < 2 || h > 23 || m > 59 || s > 59) return -1;
    return static_cast<int>(h * 3600 + m * 60 + s);
}

bool dayHolds(const cJSON *right, int weekday) {
    if (cJSON_IsString(right)) return std::strcmp(right->valuestring, kDays[weekday]) == 0;
    const cJSON *set = cJSON_GetObjectItemCaseSensitive(right, "set");
    const cJSON *day = nullptr;
    cJSON_ArrayForEach(day, set) if (cJSON_IsString(day) && std::strcmp(day->valuestring, kDays[weekday]) == 0) return true;
    return false;
}

bool hourHolds(const cJSON *right, int second) {
    if (cJSON_IsString(right)) return secondOfDay(right->valuestring) / 60 == second / 60;
    const cJSON *range = cJSON_GetObjectItemCaseSensitive(right, "range");
    if (cJSON_GetArraySize(range) != 2) return false;
    const int from = secondOfDay(cJSON_GetArrayItem(range, 0)->valuestring);
    const int to = secondOfDay(cJSON_GetArrayItem(range, 1)->valuestring);
    if (from < 0 || to < 0) return false;
    return from <= to ? second >= from && second <= to : second >= from || second <= to;
}

// A match on the time: true with holds set when the statement is one.
bool timeMatch(const cJSON *statement, const LocalTime &now, bool &holds) {
    const cJSON *match = cJSON_GetObjectItemCaseSensitive(statement, "match");
    const cJSON *meta = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(match, "left"), "meta");
    const char *key = text(meta, "key");
    if (!key) return false;
    const cJSON *right = cJSON_GetObjectItemCaseSensitive(match, "right");
    const char *op = text(match, "op");
    const bool negated = op && std::strcmp(op, "!=") == 0;
    if (std::strcmp(key, "day") == 0) holds = dayHolds(right, now.weekday) != negated;
    else if (std::strcmp(key, "hour") == 0) holds = hourHolds(right, now.second) != negated;
    else return false;
    return true;
}

// A scheduled block's element: its set names the kernel weekday it is for
// (`<kind>_schedule_<day>`, `_next` after it for the offset after a change,
// taken as in force the same way) and its key ends in the `meta hour`
// range. True with holds set when the element is one.
bool elementTime(std::string_view set, const cJSON *element, const LocalTime &now, bool &holds) {
    if (set.find("_schedule_") == std::string_view::npos) return false;
    constexpr const char *kShortDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    std::string_view day = set.substr(set.rfind("_schedule_") + 10);
    if (day.substr(0, 4) == "tcp_" || day.substr(0, 4) == "udp_") day.remove_prefix(4);
    day = day.substr(0, 3);
    const cJSON *concat = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(element, "val"), "concat");
    const int parts = cJSON_GetArraySize(concat);
    holds = day == kShortDays[now.weekday] && parts > 0 && hourHolds(cJSON_GetArrayItem(concat, parts - 1), now.second);
    return true;
}

// A rule's anonymous counters count for the identity in its comment; a
// reference to a named counter counts nothing here, as the named counter
// is listed (and counted) on its own. A named set or map declared with
// counters gives each element its own, beside the element's comment.
class Summing final : public config::NftListingVisitor {
public:
    Summing(CountsByIdentity &counts, const LocalTime &now) : counts_(counts), now_(now) {}

    void rule(std::string_view, std::string_view identity, const cJSON *rule) override {
        RuleCount &sum = counts_[std::string(identity)];
        const cJSON *statement = nullptr;
        bool timed = false, holdsNow = true;
        cJSON_ArrayForEach(statement, cJSON_GetObjectItemCaseSensitive(rule, "expr")) {
            const cJSON *counter = cJSON_GetObjectItemCaseSensitive(statement, "counter");
            if (cJSON_IsObject(counter)) add(sum, counter);
            bool holds = false;
            if (timeMatch(statement, now_, holds)) {
                timed = true;
                holdsNow = holdsNow && holds;
            }
        }
        sum.timed = sum.timed || timed;
        sum.matchesNow = sum.matchesNow || holdsNow;
    }
    void element(std::string_view set, std::string_view identity, const cJSON *element) override {
        RuleCount &sum = counts_[std::string(identity)];
        add(sum, cJSON_GetObjectItemCaseSensitive(element, "counter"));
        bool holds = false;
        if (!elementTime(set, element, now_, holds)) return;
        sum.timed = true;
        sum.matchesNow = sum.matchesNow || holds;
    }
    void namedCounter(std::string_view identity, const cJSON *counter) override {
        add(counts_[std::string(identity)], counter);
    }

private:
    CountsByIdentity &counts_;
    const LocalTime &now_;
};

}  // namespace

bool parseNftCounters(const char *json, const LocalTime &now, CountsByIdentity &counts, std::string &why) {
    Summing summing(counts, now);
    return config::visitNftListing(json, std::strlen(json), summing, why);
}

}  // namespace webcfgd
