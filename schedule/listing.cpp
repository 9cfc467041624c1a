// The schedule page's listing: the filter rules a schedule can be given, and
// the schedules with their day names, time windows and their rules' comments.
#include "module/exports.h"
#include "module/frame.h"
#include "module/hooks.h"
#include "schedule/item_text.h"
#include "schedule/key_book.h"
#include "schedule/rule_comment.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>

namespace {

using key_book::IpPortKey;
using key_book::MacKey;

// showtime's callers give outputs of at least these sizes.
constexpr size_t kWeekSize = 20;
constexpr size_t kTimeSize = 12;
constexpr size_t kDayNamesSize = 32;  // all seven names take 28 with the NUL
constexpr size_t kCommentSize = 64;
constexpr size_t kNumberSize = 20;

void writeTimes(char *week, char *time, const ScheduleEntry &entry) {
    frame::copyText(week, kWeekSize, entry.weekDays);
    std::snprintf(time, kTimeSize, "%.5s-%.5s", entry.startTime, entry.endTime);
}

// What a rule counts as when its schedule cannot be read: always on.
void writeWholeWeek(char *week, char *time) {
    frame::copyText(week, kWeekSize, "1,2,3,4,5,6,7");
    frame::copyText(time, kTimeSize, "00:00-23:59");
}

// ---- showtime --------------------------------------------------------------

enum class KeyKind { None, Ip, Mac };

struct KindName {
    const char *name;
    KeyKind kind;
};
constexpr KindName kKindNames[] = {{"ip", KeyKind::Ip}, {"mac", KeyKind::Mac}};

KeyKind kindOf(const char *name) {
    if (name)
        for (const KindName &k : kKindNames)
            if (std::strcmp(name, k.name) == 0) return k.kind;
    return KeyKind::None;
}

struct Lookup {
    const unsigned char *key;
    int protocol, portFrom, portTo;
    KeyKind kind;
};

bool fits(int value, int max) { return value >= 0 && value <= max; }

bool lookupMatches(const ScheduleEntry &entry, const Lookup &lookup) {
    if (!lookup.key) return false;
    if (lookup.kind == KeyKind::Mac) return rule_key::macKeyMatches(entry, lookup.key);
    if (lookup.kind != KeyKind::Ip) return false;
    // Numbers the record's fields cannot hold match nothing.
    if (!fits(lookup.protocol, 0xff) || !fits(lookup.portFrom, 0xffff) || !fits(lookup.portTo, 0xffff))
        return false;
    return rule_key::ipPortKeyMatches(entry, lookup.key, static_cast<uint8_t>(lookup.protocol),
                                      static_cast<uint16_t>(lookup.portFrom),
                                      static_cast<uint16_t>(lookup.portTo));
}

// ---- week_trans -------------------------------------------------------------

constexpr const char *kDayNames[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// Day names of a day list: only whether each digit 1 to 7 occurs counts.
void week_trans(const char *days, char *out, size_t size) {
    out[0] = '\0';
    for (int day = 0; day < 7; ++day)
        if (std::strchr(days, '1' + day)) item_text::appendJoined(out, size, " ", kDayNames[day]);
}

// ---- The listing --------------------------------------------------------------

using IpPortBook = key_book::KeyBook<IpPortKey, store::kMaxIndex>;
using MacBook = key_book::KeyBook<MacKey, store::kMaxIndex>;

// Every readable entry of a table, in table order; one that cannot be read
// is left out.
template <class Record, class Visit>
void forEachEntry(store::Table table, Visit visit) {
    const int count = frame::addressableCount(table);
    for (int index = 1; index <= count; ++index) {
        Record record;
        if (frame::readEntry(table, index, record)) visit(index, record);
    }
}

void put(cJSON *object, const char *key, const char *text) {
    cJSON_AddItemToObject(object, key, cJSON_CreateString(text));
}

void putNumber(cJSON *object, const char *key, int number) {
    char text[kNumberSize];
    std::snprintf(text, sizeof text, "%d", number);
    put(object, key, text);
}

void listIpPortRules(cJSON *items, IpPortBook &book) {
    forEachEntry<IpPortFilterEntry>(store::kIpPortFilter, [&](int index, const IpPortFilterEntry &rule) {
        book.add(key_book::keyOf<IpPortKey>(rule), index);
        char ip[16], ports[kNumberSize];
        frame::ipv4Text(rule.ipAddr, ip, sizeof ip);
        std::snprintf(ports, sizeof ports, "%d-%d", rule.portFrom, rule.portTo);
        cJSON *item = cJSON_CreateObject();
        put(item, "firewallMode", "IPPORT");
        put(item, "ip", ip);
        put(item, "proto", frame::protocolName(rule.protocol));
        put(item, "portRange", ports);
        putNumber(item, "delRuleName", index);
        cJSON_AddItemToArray(items, item);
    });
}

void listMacRules(cJSON *items, MacBook &book) {
    forEachEntry<MacFilterEntry>(store::kMacFilter, [&](int index, const MacFilterEntry &rule) {
        book.add(key_book::keyOf<MacKey>(rule), index);
        char mac[18];
        frame::macText(rule.macAddr, mac, sizeof mac);
        cJSON *item = cJSON_CreateObject();
        put(item, "firewallMode", "MAC");
        put(item, "mac", mac);
        putNumber(item, "delRuleName", index);
        cJSON_AddItemToArray(items, item);
    });
}

// One class of schedule (IP/port or MAC): the rules it can belong to, and
// the distinct keys of the schedules of that class listed so far.
template <class Key, class Rule>
struct ScheduleClass {
    const key_book::KeyBook<Key, store::kMaxIndex> &rules;
    store::Table ruleTable;
    key_book::KeyBook<Key, store::kMaxIndex> seen;

    // The day list and window showtime gives for the entry's key: those of
    // the first schedule with that key, which is this one unless an earlier
    // one carries it.
    void times(int index, const ScheduleEntry &entry, char *week, char *time) {
        const int at = seen.find(entry);
        if (at < 0) {
            seen.add(key_book::keyOf<Key>(entry), index);
            writeTimes(week, time, entry);
            return;
        }
        ScheduleEntry first;
        if (frame::readEntry(store::kSchedule, seen.indexAt(at), first))
            writeTimes(week, time, first);
        else
            writeWholeWeek(week, time);
    }

    // The comment of the first rule that carries the entry's key; "" when
    // no rule does.
    void comment(const ScheduleEntry &entry, char *out) const {
        out[0] = '\0';
        const int at = rules.find(entry);
        Rule rule;
        if (at >= 0 && frame::readEntry(ruleTable, rules.indexAt(at), rule))
            rule_comment::userPart(rule.comment, sizeof rule.comment, out, kCommentSize);
    }
};

void putIpPortHead(cJSON *row, const ScheduleEntry &entry) {
    char ip[16], ports[kNumberSize];
    frame::ipv4Text(entry.ipAddr, ip, sizeof ip);
    if (entry.portFrom == entry.portTo)
        std::snprintf(ports, sizeof ports, "%d", entry.portFrom);
    else
        std::snprintf(ports, sizeof ports, "%d-%d", entry.portFrom, entry.portTo);
    put(row, "schFirewallMode", "IPPORT");
    put(row, "schIp", ip);
    put(row, "schProto", frame::protocolName(entry.protocol));
    put(row, "schPortRange", ports);
}

void putMacHead(cJSON *row, const ScheduleEntry &entry) {
    char mac[18];
    frame::macText(entry.macAddr, mac, sizeof mac);
    put(row, "schFirewallMode", "MAC");
    put(row, "schMac", mac);
}

template <class Class>
cJSON *scheduleRow(Class &of, int index, const ScheduleEntry &entry, void (*putHead)(cJSON *, const ScheduleEntry &)) {
    char week[kWeekSize], time[kTimeSize], days[kDayNamesSize], comment[kCommentSize];
    of.times(index, entry, week, time);
    week_trans(week, days, sizeof days);
    of.comment(entry, comment);
    cJSON *row = cJSON_CreateObject();
    putHead(row, entry);
    put(row, "schWeek", days);
    put(row, "schTime", time);
    put(row, "schComment", comment);
    putNumber(row, "schDelRuleName", index - 1);
    return row;
}

void listSchedules(cJSON *list, const IpPortBook &ipPortRules, const MacBook &macRules) {
    ScheduleClass<IpPortKey, IpPortFilterEntry> ipPort{ipPortRules, store::kIpPortFilter, {}};
    ScheduleClass<MacKey, MacFilterEntry> mac{macRules, store::kMacFilter, {}};
    forEachEntry<ScheduleEntry>(store::kSchedule, [&](int index, const ScheduleEntry &entry) {
        cJSON *row = rule_key::isMacSchedule(entry) ? scheduleRow(mac, index, entry, putMacHead)
                                                    : scheduleRow(ipPort, index, entry, putIpPortHead);
        cJSON_AddItemToArray(list, row);
    });
}

}  // namespace

MODULE_EXPORT void showtime(char *weekOut, char *timeOut, const unsigned char *key, int protocol,
                            int portFrom, int portTo, const char *kind) {
    const Lookup lookup{key, protocol, portFrom, portTo, kindOf(kind)};
    int count = 0;
    if (!apmib_get(store::kSchedule.count, &count)) return writeWholeWeek(weekOut, timeOut);
    if (count > store::kMaxIndex) count = store::kMaxIndex;
    for (int index = 1; index <= count; ++index) {
        ScheduleEntry entry;
        if (!frame::readEntry(store::kSchedule, index, entry)) return writeWholeWeek(weekOut, timeOut);
        if (lookupMatches(entry, lookup)) return writeTimes(weekOut, timeOut, entry);
    }
}

MODULE_EXPORT int getScheduleRules(void *conn, void *, void *replyTo) {
    cJSON *items = cJSON_CreateArray();
    cJSON *schedules = cJSON_CreateArray();
    cJSON *root = cJSON_CreateObject();
    cJSON_AddItemToObject(root, "itemList", items);
    cJSON_AddItemToObject(root, "scheList", schedules);
    IpPortBook ipPortRules;
    MacBook macRules;
    listIpPortRules(items, ipPortRules);
    listMacRules(items, macRules);
    listSchedules(schedules, ipPortRules, macRules);
    frame::sendJson(conn, replyTo, root);
    return 0;
}
