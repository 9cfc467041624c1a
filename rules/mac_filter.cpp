// MAC filter: the filter switch and the table of rules that each name one MAC
// address. Deleting a rule also drops the schedule that carries its MAC.
#include "rules/mac_filter.h"

#include "module/exports.h"
#include "module/frame.h"
#include "module/hooks.h"
#include "platform/ruvo.h"

#include <cstring>

namespace {

constexpr frame::Field kSetMacFilterFields[] = {
    {"addEffect", "0"}, {"enable", "0"}, {"macAddress", ""}, {"comment", ""},
};
enum SetMacFilterField { kAddEffect, kEnable, kMacAddress, kComment };

constexpr size_t kMacDigits = 12;
// State character, then at most this many characters of the user's comment.
constexpr size_t kCommentLimit = 51;

// What the MAC text holds once its colons are dropped.
enum class MacDigits { kNone, kValid, kMalformed };

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Collects the hex digits of text, colons anywhere ignored, into digits (13
// bytes). Anything but exactly twelve hex digits is malformed, so the hex
// conversion never sees a text it would have to pad or guess at.
MacDigits macDigits(const char *text, char (&digits)[kMacDigits + 1]) {
    std::memset(digits, 0, sizeof digits);
    size_t n = 0;
    for (const char *p = text; *p; ++p) {
        if (*p == ':') continue;
        if (n == kMacDigits || !isHexDigit(*p)) return MacDigits::kMalformed;
        digits[n++] = *p;
    }
    if (n == 0) return MacDigits::kNone;
    return n == kMacDigits ? MacDigits::kValid : MacDigits::kMalformed;
}

void appendRule(frame::ListText &list, int index, const MacFilterEntry &rule) {
    char mac[32];
    frame::macText(rule.macAddr, mac, sizeof mac);
    char comment[frame::escapedSize(sizeof rule.comment)];
    frame::listedComment(rule.comment, sizeof rule.comment, comment, sizeof comment);
    list.append(",{\"idx\":\"%d\",\"mac\":\"%s\",\"comment\":\"%s\",\"delRuleName\":\"delRule%d\"}\n", index, mac,
                comment, index - 1);
}

void dropSchedule(const MacFilterEntry &rule) { sche_mac_del(rule); }

}  // namespace

MODULE_EXPORT int getMacFilterRules(void *conn, void *, void *replyTo) {
    frame::ListText list;
    list.append("[{\"enable\":\"%d\"}\n", frame::readInt(store::kMacFilterEnabled));
    return frame::sendEntries(conn, replyTo, list, store::kMacFilter, appendRule);
}

MODULE_EXPORT int setMacFilterRules(void *conn, void *request, void *replyTo) {
    const auto field = frame::readFields(request, kSetMacFilterFields);
    if (!frame::storeSwitchIf(field[kAddEffect], field[kEnable], store::kMacFilterEnabled)) {
        char digits[kMacDigits + 1];
        // Neither case is answered or stored: an empty MAC is the front
        // end's no-op (result 0); a malformed one is refused (nonzero), as
        // the other set hooks refuse a protocol word they do not know.
        switch (macDigits(field[kMacAddress], digits)) {
        case MacDigits::kNone: return 0;
        case MacDigits::kMalformed: return -1;
        case MacDigits::kValid: break;
        }
        MacFilterEntry rule;
        std::memset(&rule, 0, sizeof rule);
        string_to_hex(digits, rule.macAddr, static_cast<int>(kMacDigits));
        rule.comment[0] = '1';
        frame::copyText(rule.comment + 1, kCommentLimit + 1, field[kComment]);
        frame::addRecord(store::kMacFilter, rule);
    }
    frame::finish(conn, replyTo, frame::kReloadBefore);
    return 0;
}

MODULE_EXPORT int delMacFilterRules(void *conn, void *request, void *replyTo) {
    frame::deleteMarked<MacFilterEntry>(request, store::kMacFilter, dropSchedule);
    frame::finish(conn, replyTo, frame::kReloadBefore);
    return 0;
}
