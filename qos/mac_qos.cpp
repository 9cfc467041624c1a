// MAC QoS: a priority per LAN device. The whole state is the switch and one
// stored text, the list of items "<mac>#<priority>" joined by ";", which the
// hooks split, extend and rebuild themselves. Items are addressed by their
// position in the list.
#include "module/exports.h"
#include "module/frame.h"
#include "module/hooks.h"
#include "platform/ruvo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr frame::Field kSetMacQosFields[] = {
    {"addEffect", "0"}, {"enable", "0"}, {"priority", "1"}, {"macAddress", ""}};
enum SetMacQosField { kAddEffect, kEnable, kPriority, kMacAddress };

constexpr const char *kMacQosAck = "10";
constexpr int kMacQosReloadDelay = 1;

constexpr size_t kListSize = 256;
constexpr int kSlots = 10;        // items a list is split into, at the most
constexpr size_t kSlotWidth = 24; // an item holds at most 23 characters
constexpr int kMaxItems = 8;      // items an add may grow the list to
// Below this length a stored list cannot hold a real item (a MAC address
// alone has 17 characters) and is shown as empty.
constexpr size_t kShortestListed = 10;

using Slots = char[kSlots][kSlotWidth];

int splitItems(const char *list, Slots &slots) {
    std::memset(slots, 0, sizeof slots);
    return splitString2Arr_v2(list, &slots[0][0], kSlots, static_cast<int>(kSlotWidth), ';');
}

void readList(char (&list)[kListSize]) { frame::readText(store::kMacQosList, list, sizeof list); }
void storeList(char (&list)[kListSize]) { apmib_set(store::kMacQosList, list); }

// The list with item appended, while it holds fewer than eight items. An
// item that would not fit the stored text leaves the list as it was.
void appendItem(char (&list)[kListSize], const char *item) {
    Slots slots;
    const int items = list[0] ? splitItems(list, slots) : 0;
    if (items == 0) {
        frame::copyText(list, sizeof list, item);
        return;
    }
    const size_t length = std::strlen(list);
    if (items >= kMaxItems || length + 1 + std::strlen(item) >= sizeof list) return;
    std::snprintf(list + length, sizeof list - length, ";%s", item);
}

struct PriorityName {
    int value;
    const char *name;
};
constexpr PriorityName kPriorities[] = {{1, "high"}, {2, "ultra"}};
constexpr size_t kPriorityCount = sizeof kPriorities / sizeof kPriorities[0];
using PriorityCounters = int[kPriorityCount];

// Counts the item under its priority and gives its number among the items
// of that priority; an unknown priority has no name and number 0.
const char *countPriority(int priority, PriorityCounters &counters, int &idx) {
    for (size_t k = 0; k < kPriorityCount; ++k) {
        if (kPriorities[k].value != priority) continue;
        idx = ++counters[k];
        return kPriorities[k].name;
    }
    idx = 0;
    return "";
}

void appendItemLine(frame::ListText &list, const char *item, int position, PriorityCounters &counters) {
    char parts[2][kSlotWidth] = {};
    splitString2Arr_v2(item, &parts[0][0], 2, static_cast<int>(kSlotWidth), '#');
    int idx = 0;
    const char *priority = countPriority(std::atoi(parts[1]), counters, idx);
    char mac[frame::escapedSize(kSlotWidth - 1)];
    frame::escapeJson(parts[0], mac, sizeof mac);
    list.append(",{\"idx\":\"%d\",\"mac\":\"%s\",\"priority\":\"%s\",\"delRuleName\":\"delRule%d\"}\n", idx, mac,
                priority, position);
}

// The list without the items whose marker field the request carries.
void dropMarked(void *request, char (&list)[kListSize]) {
    Slots slots;
    const int items = splitItems(list, slots);
    int marked[kSlots] = {};
    int markedCount = 0;
    for (int k = items - 1; k >= 0; --k)
        if (frame::markerPresent(request, k)) marked[markedCount++] = k + 1;
    for (int v = 1; v <= items; ++v)
        if (isValueInArr(v, marked, markedCount)) slots[v - 1][0] = '\0';

    std::memset(list, 0, sizeof list);
    size_t length = 0;
    for (int i = 0; i < items; ++i) {
        if (slots[i][0] == '\0') continue;
        std::snprintf(list + length, sizeof list - length, "%s;", slots[i]);
        length = std::strlen(list);
    }
    if (length > 0) list[length - 1] = '\0';  // the ";" after the last item
}

}  // namespace

MODULE_EXPORT int isValueInArr(int value, const int *arr, int len) {
    for (int i = 0; i < len; ++i)
        if (arr[i] == value) return 1;
    return 0;
}

MODULE_EXPORT int setMacQos(void *conn, void *request, void *replyTo) {
    const auto field = frame::readFields(request, kSetMacQosFields);
    if (!frame::storeSwitchIf(field[kAddEffect], field[kEnable], store::kMacQosEnabled)) {
        char item[kSlotWidth] = {};
        const int length = std::snprintf(item, sizeof item, "%s#%s", field[kMacAddress], field[kPriority]);
        // No device, or an item the list's slots could not hold whole: the
        // request goes unanswered and nothing changes.
        if (field[kMacAddress][0] == '\0' || length < 0 || static_cast<size_t>(length) >= sizeof item) return -1;
        char list[kListSize];
        readList(list);
        appendItem(list, item);
        storeList(list);
    }
    frame::finish(conn, replyTo, frame::reloadAfter(kMacQosReloadDelay), kMacQosAck);
    return 0;
}

MODULE_EXPORT int getMacQosRules(void *conn, void *, void *replyTo) {
    frame::ListText list;
    list.append("[{\"enable\":\"%d\"}\n", frame::readInt(store::kMacQosEnabled));
    char stored[kListSize];
    readList(stored);
    if (std::strlen(stored) < kShortestListed) return list.close(conn, replyTo);
    Slots slots;
    const int items = splitItems(stored, slots);
    PriorityCounters counters = {};
    for (int i = 0; i < items; ++i) appendItemLine(list, slots[i], i, counters);
    return list.close(conn, replyTo);
}

MODULE_EXPORT int delMacQosRules(void *conn, void *request, void *replyTo) {
    char list[kListSize];
    readList(list);
    // Nothing stored: nothing to write, commit or reload.
    if (list[0] == '\0') {
        frame::acknowledge(conn, replyTo);
        return 0;
    }
    dropMarked(request, list);
    storeList(list);
    frame::finish(conn, replyTo, frame::kReloadBefore);
    return 0;
}
