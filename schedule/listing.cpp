// The schedule page's listing: the filter rules a schedule can be given, and
// the schedules with their day names, time windows and their rules' comments.
#include "module/exports.h"
#include "module/frame.h"
#include "module/hooks.h"
#include "schedule/item_text.h"
#include "schedule/key_book.h"
#include "schedule/rule_comment.h"

#include <cjson/cJSON.h>

#include <charconv>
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

// Up to five characters of each time, joined by '-': at most 11 and the NUL.
void writeTimes(char *week, char *time, const ScheduleEntry &entry) {
    static_assert(kTimeSize >= 12);
    frame::copyText(week, kWeekSize, entry.weekDays);
    size_t at = strnlen(entry.startTime, 5);
    std::memcpy(time, entry.startTime, at);
    time[at++] = '-';
    const size_t end = strnlen(entry.endTime, 5);
    std::memcpy(time + at, entry.endTime, end);
    time[at + end] = '\0';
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
// All seven names and their blanks take 27 characters.
void week_trans(const char *days, char (&out)[kDayNamesSize]) {
    static_assert(kDayNamesSize >= 28);
    size_t at = 0;
    for (int day = 0; day < 7; ++day) {
        if (!std::strchr(days, '1' + day)) continue;
        if (at) out[at++] = ' ';
        std::memcpy(out + at, kDayNames[day], 3);
        at += 3;
    }
    out[at] = '\0';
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

// The reply's row texts, kept in one block from cJSON's allocator that
// outlives the tree, so cJSON points at each (a string reference) instead
// of allocating a copy: the page's thousands of small texts cost one
// allocation. A text that finds the block full is copied as usual.
class RowTexts {
public:
    explicit RowTexts(size_t size) : base_(static_cast<char *>(cJSON_malloc(size))), size_(base_ ? size : 0) {}
    ~RowTexts() { cJSON_free(base_); }
    RowTexts(const RowTexts &) = delete;
    RowTexts &operator=(const RowTexts &) = delete;

    cJSON *string(const char *text) {
        const size_t n = std::strlen(text) + 1;
        if (n > size_ - used_) return cJSON_CreateString(text);
        char *kept = base_ + used_;
        std::memcpy(kept, text, n);
        used_ += n;
        return cJSON_CreateStringReference(kept);
    }

private:
    char *base_;
    size_t size_;
    size_t used_ = 0;
};

// Room for the texts of a row: every buffer below whole.
constexpr size_t kItemTexts = 16 + kNumberSize + kNumberSize;
constexpr size_t kScheduleTexts = 18 + kNumberSize + kDayNamesSize + kTimeSize + kCommentSize + kNumberSize;

// Keys are literals and outlive the tree: cJSON keeps them uncopied.
void put(cJSON *object, const char *key, const char *text, RowTexts &texts) {
    frame::putItem(object, key, texts.string(text));
}

// Texts that are literals too (modes, protocol names).
void putConstant(cJSON *object, const char *key, const char *literal) {
    frame::putItem(object, key, frame::constantString(literal));
}

// The decimal text "%d" gives, at most 11 characters and the NUL.
void decimal(int number, char (&out)[kNumberSize]) {
    *std::to_chars(out, out + sizeof out - 1, number).ptr = '\0';
}

// "%d", or "%d-%d" when the range has two ends (or always, for a rule).
void portText(int from, int to, bool alwaysBoth, char (&out)[kNumberSize]) {
    char *at = std::to_chars(out, out + 6, from).ptr;
    if (alwaysBoth || from != to) {
        *at++ = '-';
        at = std::to_chars(at, at + 6, to).ptr;
    }
    *at = '\0';
}

void putNumber(cJSON *object, const char *key, int number, RowTexts &texts) {
    char text[kNumberSize];
    decimal(number, text);
    put(object, key, text, texts);
}

int listIpPortRules(cJSON *items, IpPortIndex &rules, RowTexts &texts) {
    return forEachEntry<IpPortFilterEntry>(store::kIpPortFilter, [&](int index, const IpPortFilterEntry &rule) {
        rules.add(key_book::keyOf<IpPortKey>(rule), index);
        char ip[16], ports[kNumberSize];
        frame::ipv4Text(rule.ipAddr, ip, sizeof ip);
        portText(rule.portFrom, rule.portTo, true, ports);
        cJSON *item = cJSON_CreateObject();
        putConstant(item, "firewallMode", "IPPORT");
        put(item, "ip", ip, texts);
        putConstant(item, "proto", frame::protocolName(rule.protocol));
        put(item, "portRange", ports, texts);
        putNumber(item, "delRuleName", index, texts);
        cJSON_AddItemToArray(items, item);
    });
}

int listMacRules(cJSON *items, MacIndex &rules, RowTexts &texts) {
    return forEachEntry<MacFilterEntry>(store::kMacFilter, [&](int index, const MacFilterEntry &rule) {
        rules.add(key_book::keyOf<MacKey>(rule), index);
        char mac[18];
        frame::macText(rule.macAddr, mac, sizeof mac);
        cJSON *item = cJSON_CreateObject();
        putConstant(item, "firewallMode", "MAC");
        put(item, "mac", mac, texts);
        putNumber(item, "delRuleName", index, texts);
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

void putIpPortHead(cJSON *row, const ScheduleEntry &entry, RowTexts &texts) {
    char ip[16], ports[kNumberSize];
    frame::ipv4Text(entry.ipAddr, ip, sizeof ip);
    portText(entry.portFrom, entry.portTo, false, ports);
    putConstant(row, "schFirewallMode", "IPPORT");
    put(row, "schIp", ip, texts);
    putConstant(row, "schProto", frame::protocolName(entry.protocol));
    put(row, "schPortRange", ports, texts);
}

void putMacHead(cJSON *row, const ScheduleEntry &entry, RowTexts &texts) {
    char mac[18];
    frame::macText(entry.macAddr, mac, sizeof mac);
    putConstant(row, "schFirewallMode", "MAC");
    put(row, "schMac", mac, texts);
}

using PutHead = void (*)(cJSON *, const ScheduleEntry &, RowTexts &);

template <class Class>
cJSON *scheduleRow(Class &of, int index, const ScheduleEntry &entry, PutHead putHead, RowTexts &texts) {
    char week[kWeekSize], time[kTimeSize], days[kDayNamesSize], comment[kCommentSize];
    of.times(index, entry, week, time);
    week_trans(week, days);
    of.comment(entry, comment);
    cJSON *row = cJSON_CreateObject();
    putHead(row, entry, texts);
    put(row, "schWeek", days, texts);
    put(row, "schTime", time, texts);
    put(row, "schComment", comment, texts);
    putNumber(row, "schDelRuleName", index - 1, texts);
    return row;
}

int listSchedules(cJSON *list, const IpPortIndex &ipPortRules, const MacIndex &macRules, RowTexts &texts) {
    ScheduleClass<IpPortKey, IpPortFilterEntry> ipPort{ipPortRules, store::kIpPortFilter, {}};
    ScheduleClass<MacKey, MacFilterEntry> mac{macRules, store::kMacFilter, {}};
    return forEachEntry<ScheduleEntry>(store::kSchedule, [&](int index, const ScheduleEntry &entry) {
        cJSON *row = rule_key::isMacSchedule(entry) ? scheduleRow(mac, index, entry, putMacHead, texts)
                                                    : scheduleRow(ipPort, index, entry, putIpPortHead, texts);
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
    const size_t rows = static_cast<size_t>(frame::addressableCount(store::kIpPortFilter)) +
                        static_cast<size_t>(frame::addressableCount(store::kMacFilter));
    // Declared before the tree is built: the tree points into it until
    // sendJson has printed and released the tree.
    RowTexts texts(kItemTexts * rows +
                   kScheduleTexts * static_cast<size_t>(frame::addressableCount(store::kSchedule)));
    IpPortIndex ipPortRules;
    MacIndex macRules;
    const int itemCount = listIpPortRules(items, ipPortRules, texts) + listMacRules(items, macRules, texts);
    const int scheduleCount = listSchedules(schedules, ipPortRules, macRules, texts);
    frame::sendJson(conn, replyTo, root,
                    kPrintedHead + kPrintedItem * static_cast<size_t>(itemCount) +
                        kPrintedSchedule * static_cast<size_t>(scheduleCount));
    return 0;
}
