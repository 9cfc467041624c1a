// IP QoS: the switch with the manual uplink and downlink speeds, and the
// table of bandwidth limits per LAN address range.
#include "qos/ip_qos.h"

#include "module/frame.h"
#include "module/hooks.h"
#include "platform/ruvo.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr frame::Field kSetIpQosFields[] = {
    {"enable", "0"}, {"manualUplinkSpeed", "1000000"}, {"manualDownlinkSpeed", "1000000"}};
// These values are positions in kSetIpQosFields, so rows and names must change together:
// kDownlinkSpeed is 2, the third row.
enum SetIpQosField { kEnable, kUplinkSpeed, kDownlinkSpeed };

// SetIpQosRuleField follows this row order. An empty bandwidth counts as 0, since atoi finds no
// digits in it.
constexpr frame::Field kSetIpQosRuleFields[] = {
    {"upBandwidth", ""}, {"dwBandwidth", ""}, {"ipStart", ""}, {"ipEnd", ""}, {"comment", ""}};
enum SetIpQosRuleField { kUpBandwidth, kDwBandwidth, kIpStart, kIpEnd, kComment };

// Printed lengths, with room to spare: a hint, not a limit.
constexpr size_t kPrintedSettings = 512;
constexpr size_t kPrintedRule = 256;

// Nothing is rejected: text without leading digits gives 0, "12abc" gives 12, and "-1" wraps to
// 4294967295.
uint32_t bandwidth(const char *text) { return static_cast<uint32_t>(std::atoi(text)); }

cJSON *settingsObject() {
    // Zero-filled, so an address the host leaves unwritten is shown as an empty string.
    char lanIp[32] = {};
    char lanNetmask[32] = {};
    getLanIp(lanIp);
    getLanNetmask(lanNetmask);
    // Forces an end within the 32 bytes, because cJSON_CreateString reads up to a NUL.
    lanIp[sizeof lanIp - 1] = '\0';
    lanNetmask[sizeof lanNetmask - 1] = '\0';
    cJSON *settings = cJSON_CreateObject();
    frame::putItem(settings, "enable", cJSON_CreateNumber(frame::readInt(store::kIpQosEnabled)));
    frame::putItem(settings, "manualUpSpeed", cJSON_CreateNumber(frame::readInt(store::kIpQosUplink)));
    frame::putItem(settings, "manualDwSpeed", cJSON_CreateNumber(frame::readInt(store::kIpQosDownlink)));
    frame::putItem(settings, "lanIp", cJSON_CreateString(lanIp));
    frame::putItem(settings, "lanNetmask", cJSON_CreateString(lanNetmask));
    frame::putItem(settings, "gigaBitBt", cJSON_CreateNumber(1));
    frame::putItem(settings, "wanGigabitBt", cJSON_CreateNumber(0));
    return settings;
}

// Builds the listing object for one stored rule; index is the store's 1-based entry number. The
// object is returned unattached, and getIpQosRules hangs it into its array.
cJSON *ruleObject(int index, const IpQosEntry &rule) {
    char start[16];
    char end[16];
    frame::ipv4Text(rule.ipStart, start, sizeof start);
    frame::ipv4Text(rule.ipEnd, end, sizeof end);
    // An exact fit: two addresses of up to 15 characters, the dash and the NUL make 32. A longer
    // separator needs a larger buffer.
    char range[32];
    std::snprintf(range, sizeof range, "%s-%s", start, end);
    // The stored field need not hold its NUL: read no further than it.
    char comment[sizeof rule.comment + 1];
    frame::copyText(comment, sizeof comment, rule.comment);
    char marker[20];  // room for any int
    // The marker counts from 0 while idx counts from 1, so entry 3 is listed with idx 3 and
    // "delRule2".
    std::snprintf(marker, sizeof marker, "delRule%d", index - 1);

    cJSON *object = cJSON_CreateObject();
    frame::putItem(object, "idx", cJSON_CreateNumber(index));
    frame::putItem(object, "ip", cJSON_CreateString(range));
    // A double holds every uint32_t exactly, so bandwidths above the int range stay positive and
    // unrounded.
    frame::putItem(object, "upBandwidth", cJSON_CreateNumber(static_cast<double>(rule.upBandwidth)));
    frame::putItem(object, "dwBandwidth", cJSON_CreateNumber(static_cast<double>(rule.dwBandwidth)));
    frame::putItem(object, "comment", cJSON_CreateString(comment));
    frame::putItem(object, "delRuleName", cJSON_CreateString(marker));
    return object;
}

}  // namespace

MODULE_EXPORT int setIpQos(void *conn, void *request, void *replyTo) {
    const auto field = frame::readFields(request, kSetIpQosFields);
    const int enable = std::atoi(field[kEnable]);
    frame::storeInt(store::kIpQosEnabled, enable);
    // Switched off, the speeds keep what they were for the next switch-on.
    if (enable != 0) {
        frame::storeInt(store::kIpQosUplink, std::atoi(field[kUplinkSpeed]));
        frame::storeInt(store::kIpQosDownlink, std::atoi(field[kDownlinkSpeed]));
    }
    frame::finish(conn, replyTo, frame::kReloadBefore);
    return 0;
}

MODULE_EXPORT int setIpQosRules(void *conn, void *request, void *replyTo) {
    const auto field = frame::readFields(request, kSetIpQosRuleFields);
    IpQosEntry rule;
    // zeroA, zeroB and zeroC are not assigned below; without this they would carry stack bytes
    // into the store.
    std::memset(&rule, 0, sizeof rule);
    frame::parseIpv4(field[kIpStart], rule.ipStart);
    frame::parseIpv4(field[kIpEnd], rule.ipEnd);
    rule.alwaysOne = 1;
    rule.alwaysFour = 4;
    rule.alwaysFF = 0xFF;
    // The record wants the low byte first, and a plain assignment gives that only on a
    // little-endian CPU.
    rule.upBandwidth = bandwidth(field[kUpBandwidth]);
    rule.dwBandwidth = bandwidth(field[kDwBandwidth]);
    frame::copyText(rule.comment, sizeof rule.comment, field[kComment]);  // cut to 15 characters
    frame::addRecord(store::kIpQos, rule);
    frame::finish(conn, replyTo, frame::kReloadBefore);
    return 0;
}

MODULE_EXPORT int delIpQosRules(void *conn, void *request, void *replyTo) {
    frame::deleteMarked<IpQosEntry>(request, store::kIpQos);
    frame::finish(conn, replyTo, frame::kReloadBefore);
    return 0;
}

// Answers with one array whose element 0 is the settings object. Rules follow from element 1, so a
// rule's idx equals its place in the array.
MODULE_EXPORT int getIpQosRules(void *conn, void *, void *replyTo) {
    cJSON *root = cJSON_CreateArray();
    cJSON_AddItemToArray(root, settingsObject());
    const int count = frame::addressableCount(store::kIpQos);
    // Entries are numbered from 1 in the store, hence the inclusive upper bound.
    for (int i = 1; i <= count; ++i) {
        IpQosEntry rule;
        // A rule that cannot be read ends the list; what came before it stands.
        if (!frame::readEntry(store::kIpQos, i, rule)) break;
        cJSON_AddItemToArray(root, ruleObject(i, rule));
    }
    // Three rules give a hint of 512 + 3 * 256 = 1280. It uses the full count even if the loop
    // stopped early.
    frame::sendJson(conn, replyTo, root, kPrintedSettings + kPrintedRule * static_cast<size_t>(count));
    return 0;
}
