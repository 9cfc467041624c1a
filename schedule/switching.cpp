// Schedule-driven rule switching: a signal names filter rules by their keys
// and says whether their schedule window opens or closes; each matched rule
// gets the state character for it, the rest of the rule unchanged.
#include "module/frame.h"
#include "module/hooks.h"
#include "schedule/item_text.h"
#include "schedule/key_book.h"
#include "schedule/rule_comment.h"

#include <cstdio>
#include <cstring>

namespace {

using key_book::IpPortKey;
using key_book::MacKey;

constexpr frame::Field kSignalFields[] = {{"rulesModifySignal", "0"}};
enum SignalField { kSignal };

// The signal: an action word and rule items, ";"-separated, read into 24
// slots of 64 bytes; each item has up to 4 ","-separated fields of 24.
constexpr int kSlots = 24;
constexpr int kSlotWidth = 64;
constexpr int kItemFields = 4;
constexpr int kItemFieldWidth = 24;
constexpr size_t kCommentSize = 64;

using IpPortItems = key_book::KeyBook<IpPortKey, kSlots - 1>;
using MacItems = key_book::KeyBook<MacKey, kSlots - 1>;

struct SignalItems {
    IpPortItems ipPort;
    MacItems mac;
};

using ItemFields = char[kItemFields][kItemFieldWidth];

int splitItem(const char *slot, ItemFields &fields) {
    std::memset(fields, 0, sizeof fields);
    return splitString2Arr_v2(slot, &fields[0][0], kItemFields, kItemFieldWidth, ',');
}

// "ip,address,protocol,first-last". An item that names no rule key in full
// is dropped: it could only match by accident.
void addIpPortItem(const char *slot, int number, SignalItems &items) {
    ItemFields field;
    if (splitItem(slot, field) < kItemFields) return;
    IpPortKey key;
    item_text::Piece piece[2];
    if (!item_text::parseIpv4(field[1], key.ipAddr) || item_text::rangePieces(field[3], piece) < 2) return;
    key.protocol = item_text::protocolCode(field[2]);
    key.portFrom = item_text::portOf(piece[0]);
    key.portTo = item_text::portOf(piece[1]);
    items.ipPort.add(key, number);
}

// "mac,address"
void addMacItem(const char *slot, int number, SignalItems &items) {
    ItemFields field;
    MacKey key;
    if (splitItem(slot, field) < 2 || !item_text::parseMac(field[1], key.macAddr)) return;
    items.mac.add(key, number);
}

// Items are told by their first characters; any other slot is not an item.
struct ItemTag {
    const char *prefix;
    void (*add)(const char *slot, int number, SignalItems &items);
};

constexpr ItemTag kItemTags[] = {{"ip", addIpPortItem}, {"mac", addMacItem}};

void addItem(const char *slot, int number, SignalItems &items) {
    for (const ItemTag &tag : kItemTags)
        if (std::strncmp(slot, tag.prefix, std::strlen(tag.prefix)) == 0) return tag.add(slot, number, items);
}

// The state character each action word sets; other words set none.
struct ActionWord {
    const char *word;
    char state;
};

constexpr ActionWord kActionWords[] = {{"add", '0'}, {"del", '1'}};

char stateOf(const char *word) {
    for (const ActionWord &action : kActionWords)
        if (std::strcmp(word, action.word) == 0) return action.state;
    return '\0';
}

// What the modify IDs take: the record as stored, then its replacement.
template <class Record>
struct __attribute__((packed)) ModifyPair {
    Record old;
    Record fresh;
};
static_assert(sizeof(ModifyPair<IpPortFilterEntry>) == 222);
static_assert(sizeof(ModifyPair<MacFilterEntry>) == 118);

template <class Record>
void switchRule(store::Table table, int index, char state) {
    ModifyPair<Record> pair;
    std::memset(&pair, 0, sizeof pair);
    if (!frame::readEntry(table, index, pair.old)) return;
    pair.fresh = pair.old;
    char comment[kCommentSize];
    comment[0] = state;
    rule_comment::userPart(pair.old.comment, sizeof pair.old.comment, comment + 1, sizeof comment - 1);
    frame::copyText(pair.fresh.comment, sizeof pair.fresh.comment, comment);
    apmib_set(table.modify(), &pair);
    frame::commit();
}

// Each item switches the first rule it matches and is then used up, so a
// rule is switched by one item at most and an item switches one rule.
template <class Record, class Items>
void switchMatched(store::Table table, Items &items, char state) {
    const int count = frame::addressableCount(table);
    for (int index = 1; index <= count && items.size() > 0; ++index) {
        Record rule;
        if (!frame::readEntry(table, index, rule)) continue;
        const int at = items.find(key_book::scheduleKeyOf(rule));
        if (at < 0) continue;
        items.removeAt(at);
        switchRule<Record>(table, index, state);
    }
}

}  // namespace

MODULE_EXPORT int delIpportMacRules(void *conn, void *request, void *replyTo) {
    const auto field = frame::readFields(request, kSignalFields);
    char slot[kSlots][kSlotWidth];
    std::memset(slot, 0, sizeof slot);
    int slots = splitString2Arr_v2(field[kSignal], &slot[0][0], kSlots, kSlotWidth, ';');
    if (slots < 0) slots = 0;
    if (slots > kSlots) slots = kSlots;
    for (int number = 0; number < slots; ++number) slot[number][kSlotWidth - 1] = '\0';
    if (slots == 1) {
        // An action word without items: the scheduler's clock was not set.
        std::puts("date error !");
        frame::acknowledge(conn, replyTo);
        return 0;
    }
    if (const char state = stateOf(slot[0])) {
        SignalItems items;
        for (int number = 1; number < slots; ++number) addItem(slot[number], number, items);
        switchMatched<IpPortFilterEntry>(store::kIpPortFilter, items.ipPort, state);
        switchMatched<MacFilterEntry>(store::kMacFilter, items.mac, state);
    }
    frame::finish(conn, replyTo, frame::reloadAfter(5));
    return 0;
}
