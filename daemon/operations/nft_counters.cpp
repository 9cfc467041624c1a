#include "daemon/operations/nft_counters.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace webcfgd {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

uint64_t count(const cJSON *object, const char *name) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsNumber(item) && item->valuedouble > 0 ? static_cast<uint64_t>(item->valuedouble) : 0;
}

void add(RuleCount &sum, const cJSON *counter) {
    sum.packets += count(counter, "packets");
    sum.bytes += count(counter, "bytes");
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

// A rule's anonymous counters count for the identity in its comment; a
// reference to a named counter counts nothing here, as the named counter
// is listed (and counted) on its own.
void addRule(CountsByIdentity &counts, const cJSON *rule, const LocalTime &now) {
    const char *comment = text(rule, "comment");
    const std::string_view identity = identityIn(comment ? comment : "");
    if (identity.empty()) return;
    RuleCount &sum = counts[std::string(identity)];
    const cJSON *expr = cJSON_GetObjectItemCaseSensitive(rule, "expr");
    const cJSON *statement = nullptr;
    bool timed = false, holdsNow = true;
    cJSON_ArrayForEach(statement, expr) {
        const cJSON *counter = cJSON_GetObjectItemCaseSensitive(statement, "counter");
        if (cJSON_IsObject(counter)) add(sum, counter);
        bool holds = false;
        if (timeMatch(statement, now, holds)) {
            timed = true;
            holdsNow = holdsNow && holds;
        }
    }
    sum.timed = sum.timed || timed;
    sum.matchesNow = sum.matchesNow || holdsNow;
}

// A named set or map declared with counters gives each element its own,
// beside the element's comment; a map element is [key, value].
void addElements(CountsByIdentity &counts, const cJSON *set) {
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(set, "elem")) {
        const cJSON *key = cJSON_IsArray(item) ? cJSON_GetArrayItem(item, 0) : item;
        const cJSON *element = cJSON_GetObjectItemCaseSensitive(key, "elem");
        const char *comment = text(element, "comment");
        const std::string_view identity = identityIn(comment ? comment : "");
        if (identity.empty()) continue;
        const cJSON *counter = cJSON_GetObjectItemCaseSensitive(element, "counter");
        RuleCount &sum = counts[std::string(identity)];
        if (cJSON_IsObject(counter)) add(sum, counter);
    }
}

}  // namespace

std::string_view identityIn(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        if (!isHex(text[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && isHex(text[end])) ++end;
        if (end - i == config::kRuleIdentityLength) return text.substr(i, end - i);
        i = end;
    }
    return {};
}

bool parseNftCounters(const char *json, const LocalTime &now, CountsByIdentity &counts, std::string &why) {
    std::unique_ptr<cJSON, void (*)(cJSON *)> root(cJSON_Parse(json), cJSON_Delete);
    const cJSON *list = root ? cJSON_GetObjectItemCaseSensitive(root.get(), "nftables") : nullptr;
    if (!cJSON_IsArray(list)) {
        why = "nft's listing is not the JSON it should be";
        return false;
    }
    const cJSON *entry = nullptr;
    cJSON_ArrayForEach(entry, list) {
        if (const cJSON *rule = cJSON_GetObjectItemCaseSensitive(entry, "rule"); cJSON_IsObject(rule)) {
            addRule(counts, rule, now);
        } else if (const cJSON *set = cJSON_GetObjectItemCaseSensitive(entry, "set"); cJSON_IsObject(set)) {
            addElements(counts, set);
        } else if (const cJSON *map = cJSON_GetObjectItemCaseSensitive(entry, "map"); cJSON_IsObject(map)) {
            addElements(counts, map);
        } else if (const cJSON *counter = cJSON_GetObjectItemCaseSensitive(entry, "counter");
                   cJSON_IsObject(counter)) {
            const char *name = text(counter, "name");
            const std::string_view identity = identityIn(name ? name : "");
            if (!identity.empty()) {
                RuleCount &sum = counts[std::string(identity)];
                add(sum, counter);
            }
        }
    }
    return true;
}

}  // namespace webcfgd
