// Schedule editing: adds schedules, one per rule key, and deletes them by
// their position in the table, several of either in one request.
#include "module/frame.h"
#include "module/hooks.h"
#include "schedule/item_text.h"
#include "schedule/rule_key.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

constexpr frame::Field kScheduleFields[] = {
    {"actionType", ""},
    {"scheduleRulesList", ""},
    {"scheduleDelRulesList", ""},
};
enum ScheduleField { kActionType, kAddList, kDeleteList };

constexpr int kItemSize = 256;
constexpr int kFieldSize = 40;  // the widest field of an item
constexpr size_t kDayListSize = 32;

// ---- Item fields ------------------------------------------------------------

// A field of an item, by its number among the ","-separated fields, and the
// size of the text that holds it.
struct ItemField {
    int number;
    int size;
};

constexpr ItemField kAddFields[] = {{0, 8}, {1, 8}, {2, 40}, {3, 40}, {5, 40}};
enum AddField { kKind, kRuleName, kDayMask, kWindow, kAddress };

constexpr ItemField kDeleteFields[] = {{0, 40}, {1, 8}};
enum DeleteField { kDeleteName, kPosition };

bool readItemField(const char *item, int number, char *out, int size) {
    return getNthValueSafe(number, item, ',', out, size) != -1;
}

// All the fields an item must have; false when one is missing.
template <size_t N>
bool readItemFields(const char *item, const ItemField (&fields)[N], char (&out)[N][kFieldSize]) {
    for (size_t i = 0; i < N; ++i)
        if (!readItemField(item, fields[i].number, out[i], fields[i].size)) return false;
    return true;
}

// ---- Rule keys of add items -------------------------------------------------

bool readIpPortKey(const char *item, const char *address, ScheduleEntry &schedule) {
    char protocol[20] = "", ports[20] = "";
    readItemField(item, 6, protocol, sizeof protocol);
    readItemField(item, 7, ports, sizeof ports);
    item_text::Piece piece[2];
    const int pieces = item_text::rangePieces(ports, piece);
    if (pieces == 0 || !item_text::parseIpv4(address, schedule.ipAddr)) return false;
    schedule.protocol = item_text::protocolCode(protocol);
    schedule.portFrom = item_text::portOf(piece[0]);
    // One number stands for a range of one port.
    schedule.portTo = item_text::portOf(piece[pieces == 1 ? 0 : 1]);
    return true;
}

// A MAC schedule keeps 0.0.0.0 and zero ports and protocol: that is what
// tells it from an IP/port schedule.
bool readMacKey(const char *, const char *address, ScheduleEntry &schedule) {
    return item_text::parseMac(address, schedule.macAddr);
}

// An edit compares the new schedule with every entry of the table. The
// IP/port key is the first nine bytes of both, field for field, so equal
// keys are equal bytes: eight and one.
bool sameIpPortKey(const ScheduleEntry &entry, const ScheduleEntry &schedule) {
    constexpr size_t kIpPortKeySize = offsetof(ScheduleEntry, portTo) + sizeof(uint16_t);
    static_assert(kIpPortKeySize == 9 && offsetof(ScheduleEntry, ipAddr) == 0);
    return std::memcmp(&entry, &schedule, kIpPortKeySize) == 0;
}

bool sameMacKey(const ScheduleEntry &entry, const ScheduleEntry &schedule) {
    return rule_key::macKeyMatches(entry, schedule.macAddr);
}

struct ScheduleKind {
    int code;
    // Sets the new schedule's rule key; false when the item names none.
    bool (*readKey)(const char *item, const char *address, ScheduleEntry &schedule);
    bool (*sameKey)(const ScheduleEntry &entry, const ScheduleEntry &schedule);
};

constexpr ScheduleKind kKinds[] = {
    {1, readIpPortKey, sameIpPortKey},
    {2, readMacKey, sameMacKey},
};

const ScheduleKind *kindOf(int code) {
    for (const ScheduleKind &kind : kKinds)
        if (kind.code == code) return &kind;
    return nullptr;
}

// ---- Day list and time window -------------------------------------------------

// Bits 1 (Monday) to 7 (Sunday) of the mask as ascending day digits joined
// by ","; bit 0 and the bits above 7 mean nothing.
void dayList(int mask, char *out, size_t size) {
    static_assert(kDayListSize >= 2 * 7, "room for seven digits, six commas and the end");
    size_t at = 0;
    for (int day = 1; day <= 7; ++day) {
        if (!(mask & (1 << day)) || at + (at ? 2 : 1) >= size) continue;
        if (at) out[at++] = ',';
        out[at++] = static_cast<char>('0' + day);
    }
    out[at] = '\0';
}

// "HH:MM-HH:MM": exactly a start and an end, each short enough for its field.
bool readWindow(const char *range, ScheduleEntry &schedule) {
    item_text::Piece piece[2];
    if (item_text::rangePieces(range, piece) != 2) return false;
    if (piece[0].length >= sizeof schedule.startTime || piece[1].length >= sizeof schedule.endTime)
        return false;
    std::memcpy(schedule.startTime, piece[0].start, piece[0].length);
    std::memcpy(schedule.endTime, piece[1].start, piece[1].length);
    return true;
}

// ---- Items --------------------------------------------------------------------

// Deletes every schedule with the new schedule's key, so a rule keeps one.
void removeSameKey(const ScheduleKind &kind, const ScheduleEntry &schedule) {
    int count = frame::addressableCount(store::kSchedule);
    for (int index = 1; index <= count;) {
        ScheduleEntry entry;
        if (frame::readEntry(store::kSchedule, index, entry) && kind.sameKey(entry, schedule)) {
            apmib_set(store::kSchedule.remove(), &entry);
            --count;  // the next entry has moved down into this index
        } else {
            ++index;
        }
    }
}

void addSchedule(const char *item) {
    char field[sizeof kAddFields / sizeof kAddFields[0]][kFieldSize];
    if (!readItemFields(item, kAddFields, field)) return;
    const ScheduleKind *kind = kindOf(std::atoi(field[kKind]));
    if (!kind) return;
    ScheduleEntry schedule;
    std::memset(&schedule, 0, sizeof schedule);
    if (!kind->readKey(item, field[kAddress], schedule) || !readWindow(field[kWindow], schedule)) return;
    char days[kDayListSize];
    dayList(std::atoi(field[kDayMask]), days, sizeof days);
    frame::copyText(schedule.weekDays, sizeof schedule.weekDays, days);
    removeSameKey(*kind, schedule);
    apmib_set(store::kSchedule.add(), &schedule);
}

// Deletes the entry at the position the listing gave it, counted from 0.
void deleteSchedule(const char *item) {
    char field[sizeof kDeleteFields / sizeof kDeleteFields[0]][kFieldSize];
    if (!readItemFields(item, kDeleteFields, field)) return;
    ScheduleEntry entry;
    if (frame::readEntry(store::kSchedule, std::atoi(field[kPosition]) + 1, entry))
        apmib_set(store::kSchedule.remove(), &entry);
}

struct Action {
    const char *word;
    ScheduleField list;
    void (*process)(const char *item);
};

constexpr Action kActions[] = {
    {"add", kAddList, addSchedule},
    {"del", kDeleteList, deleteSchedule},
};

}  // namespace

MODULE_EXPORT int setScheduleRules(void *conn, void *request, void *replyTo) {
    const char *actionType = frame::readField(request, kScheduleFields[kActionType]);
    for (const Action &action : kActions) {
        if (std::strcmp(actionType, action.word) != 0) continue;
        // Items take effect in list order, each on the table the ones before
        // it left.
        const char *list = frame::readField(request, kScheduleFields[action.list]);
        char item[kItemSize];
        for (int k = 0; getNthValueSafe(k, list, ';', item, sizeof item) != -1; ++k) action.process(item);
    }
    return frame::finish(conn, replyTo, frame::kReloadNone);
}
