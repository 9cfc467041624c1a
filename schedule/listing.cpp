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

// Each row's keys found by hashing: the listing looks one up per row, so a
// walk over every key would make a full page cost the square of its rows.
using IpPortIndex = key_book::KeyIndex<IpPortKey, store::kMaxIndex>;
using MacIndex = key_book::KeyIndex<MacKey, store::kMaxIndex>;

// Printed lengths of a row, with room to spare for long comments: the
// reply's text is taken at once, not grown by doubling (a longer text is
// printed the slow way, to the same bytes).
constexpr size_t kPrintedHead = 64;
constexpr size_t kPrintedItem = 192;
constexpr size_t kPrintedSchedule = 384;

// Every readable entry of a table, in table order; one that cannot be read
// is left out. Returns how many there were.
template <class Record, class Visit>
int forEachEntry(store::Table table, Visit visit) {
    const int count = frame::addressableCount(table);
    for (int index = 1; index <= count; ++index) {
        Record record;
        if (frame::readEntry(table, index, record)) visit(index, record);
    }
    return count;
}

// Keys are literals and outlive the tree: cJSON keeps them uncopied.
void put(cJSON *object, const char *key, const char *text) { frame::putItem(object, key, cJSON_CreateString(text)); }

// Texts that are literals too (modes, protocol names).
void putConstant(cJSON *object, const char *key, const char *literal) {
    frame::putItem(object, key, frame::constantString(literal));
}

void putNumber(cJSON *object, const char *key, int number) {
    char text[kNumberSize];
    std::snprintf(text, sizeof text, "%d", number);
    put(object, key, text);
}

int listIpPortRules(cJSON *items, IpPortIndex &rules) {
    return forEachEntry<IpPortFilterEntry>(store::kIpPortFilter, [&](int index, const IpPortFilterEntry &rule) {
        rules.add(key_book::keyOf<IpPortKey>(rule), index);
        char ip[16], ports[kNumberSize];
        frame::ipv4Text(rule.ipAddr, ip, sizeof ip);
        std::snprintf(ports, sizeof ports, "%d-%d", rule.portFrom, rule.portTo);
        cJSON *item = cJSON_CreateObject();
        putConstant(item, "firewallMode", "IPPORT");
        put(item, "ip", ip);
        putConstant(item, "proto", frame::protocolName(rule.protocol));
        put(item, "portRange", ports);
        putNumber(item, "delRuleName", index);
        cJSON_AddItemToArray(items, item);
    });
}

int listMacRules(cJSON *items, MacIndex &rules) {
    return forEachEntry<MacFilterEntry>(store::kMacFilter, [&](int index, const MacFilterEntry &rule) {
        rules.add(key_book::keyOf<MacKey>(rule), index);
        char mac[18];
        frame::macText(rule.macAddr, mac, sizeof mac);
        cJSON *item = cJSON_CreateObject();
        putConstant(item, "firewallMode", "MAC");
        put(item, "mac", mac);
        putNumber(item, "delRuleName", index);
        cJSON_AddItemToArray(items, item);
    });
}

// One class of schedule (IP/port or MAC): the rules it can belong to, and
// the distinct keys of the schedules of that class listed so far.
template <class Key, class Rule>
struct ScheduleClass {
    const key_book::KeyIndex<Key, store::kMaxIndex> &rules;
    store::Table ruleTable;
    key_book::KeyIndex<Key, store::kMaxIndex> seen;

    // The day list and window showtime gives for the entry's key: those of
    // the first schedule with that key, which is this one unless an earlier
    // one carries it.
    void times(int index, const ScheduleEntry &entry, char *week, char *time) {
        const int first = seen.indexOf(entry);
        if (first == 0) {
            seen.add(key_book::keyOf<Key>(entry), index);
            writeTimes(week, time, entry);
            return;
        }
        ScheduleEntry earlier;
        if (frame::readEntry(store::kSchedule, first, earlier))
            writeTimes(week, time, earlier);
        else
            writeWholeWeek(week, time);
    }

    // The comment of the first rule that carries the entry's key; "" when
    // no rule does.
    void comment(const ScheduleEntry &entry, char *out) const {
        out[0] = '\0';
        const int at = rules.indexOf(entry);
        Rule rule;
        if (at > 0 && frame::readEntry(ruleTable, at, rule))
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
    putConstant(row, "schFirewallMode", "IPPORT");
    put(row, "schIp", ip);
    putConstant(row, "schProto", frame::protocolName(entry.protocol));
    put(row, "schPortRange", ports);
}

void putMacHead(cJSON *row, const ScheduleEntry &entry) {
    char mac[18];
    frame::macText(entry.macAddr, mac, sizeof mac);
    putConstant(row, "schFirewallMode", "MAC");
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

int listSchedules(cJSON *list, const IpPortIndex &ipPortRules, const MacIndex &macRules) {
    ScheduleClass<IpPortKey, IpPortFilterEntry> ipPort{ipPortRules, store::kIpPortFilter, {}};
    ScheduleClass<MacKey, MacFilterEntry> mac{macRules, store::kMacFilter, {}};
    return forEachEntry<ScheduleEntry>(store::kSchedule, [&](int index, const ScheduleEntry &entry) {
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
    frame::putItem(root, "itemList", items);
    frame::putItem(root, "scheList", schedules);
    IpPortIndex ipPortRules;
    MacIndex macRules;
    const int itemCount = listIpPortRules(items, ipPortRules) + listMacRules(items, macRules);
    const int scheduleCount = listSchedules(schedules, ipPortRules, macRules);
    frame::sendJson(conn, replyTo, root,
                    kPrintedHead + kPrintedItem * static_cast<size_t>(itemCount) +
                        kPrintedSchedule * static_cast<size_t>(scheduleCount));
    return 0;
}
