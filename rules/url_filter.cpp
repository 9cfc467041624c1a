// The URL rule table and its switch, served by two families of hooks: the
// URL filter stores and lists the URL as sent; the parental hooks store a
// composed rule text and list its display form. Both list every entry of the
// table, delete by the same positions and set the same switch.
#include "rules/url_filter.h"

#include "module/exports.h"
#include "module/frame.h"
#include "module/hooks.h"
#include "platform/ruvo.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr frame::Field kSetUrlFilterFields[] = {{"addEffect", "0"}, {"enable", "0"}, {"url", ""}};
enum SetUrlFilterField { kUrlAddEffect, kUrlEnable, kUrl };

constexpr frame::Field kSetParentalFields[] = {
    {"addEffect", "0"}, {"enable", "0"},         {"urlKeyword", ""},
    {"week", "000"},    {"startTime", "0000"},   {"endTime", "2359"},
};
enum SetParentalField { kParentalAddEffect, kParentalEnable, kUrlKeyword, kWeek, kStartTime, kEndTime };

constexpr int kUrlFilterReloadDelay = 3;
constexpr size_t kDisplaySize = 128;

// Adds a rule with a fresh creation time. The creation time goes in first
// and the rule text last, so a long text runs on over the time.
void addRule(const char *text) {
    UrlFilterEntry rule;
    std::memset(&rule, 0, sizeof rule);
    char created[32] = {};
    get_Create_Time(created);
    frame::copyText(rule.createTime, sizeof rule.createTime, created);
    frame::copyText(urlrule::ruleText(rule), urlrule::kRuleTextSize, text);  // cut to 86 characters
    frame::addRecord(store::kUrlFilter, rule);
}

// How each family shows a stored rule text (writable, no longer than the
// record) in a cleared 128-byte buffer.
using ShowRule = void (*)(char *ruleText, char *out128);

void showUrl(char *ruleText, char *out128) { frame::copyText(out128, kDisplaySize, ruleText); }

// How a family's list ends after its last entry line.
enum class Closing {
    kAfterNewline,  // "]" after the last line's newline
    kOnLastLine,    // the last line's newline gives way to "]"
};

int listRules(void *conn, void *replyTo, ShowRule show, Closing closing) {
    frame::ListText list;
    list.append("[{\"enable\":\"%d\"}\n", frame::readInt(store::kUrlFilterEnabled));
    const int rawCount = frame::rawCount(store::kUrlFilter);
    const int count = frame::addressableCount(store::kUrlFilter);
    for (int i = 1; i <= count; ++i) {
        UrlFilterEntry rule;
        if (!frame::readEntry(store::kUrlFilter, i, rule)) return -1;
        // Once the text is full only the reads remain: a later entry that
        // cannot be read still fails the listing.
        if (list.full()) continue;
        // The stored record need not hold a NUL: read no further than it.
        char text[urlrule::kRuleTextSize + 1];
        frame::copyText(text, sizeof text, urlrule::ruleText(rule));
        char shown[kDisplaySize] = {};
        show(text, shown);
        char shownJson[frame::escapedSize(kDisplaySize - 1)];
        frame::escapeJson(shown, shownJson, sizeof shownJson);
        list.append(",{\"idx\":\"%d\",\"url\":\"%s\",\"delRuleName\":\"delRule%d\"}\n", i, shownJson, i - 1);
    }
    // Only a newline gives way: a list cut at the end of the buffer stays
    // cut, without its closing.
    const bool endsInNewline = list.length() > 0 && list.text()[list.length() - 1] == '\n';
    if (closing == Closing::kOnLastLine && rawCount != 0 && endsInNewline) list.dropLast();
    return list.close(conn, replyTo);
}

int deleteRules(void *conn, void *request, void *replyTo, frame::Reload reload) {
    frame::deleteMarked<UrlFilterEntry>(request, store::kUrlFilter);
    frame::finish(conn, replyTo, reload);
    return 0;
}

}  // namespace

MODULE_EXPORT int setUrlFilterRules(void *conn, void *request, void *replyTo) {
    const auto field = frame::readFields(request, kSetUrlFilterFields);
    if (!frame::storeSwitchIf(field[kUrlAddEffect], field[kUrlEnable], store::kUrlFilterEnabled))
        addRule(field[kUrl]);
    frame::finish(conn, replyTo, frame::reloadAfter(kUrlFilterReloadDelay));
    return 0;
}

MODULE_EXPORT int getUrlFilterRules(void *conn, void *, void *replyTo) {
    return listRules(conn, replyTo, showUrl, Closing::kAfterNewline);
}

MODULE_EXPORT int delUrlFilterRules(void *conn, void *request, void *replyTo) {
    return deleteRules(conn, request, replyTo, frame::reloadAfter(kUrlFilterReloadDelay));
}

MODULE_EXPORT int setParentalRules(void *conn, void *request, void *replyTo) {
    const auto field = frame::readFields(request, kSetParentalFields);
    if (!frame::storeSwitchIf(field[kParentalAddEffect], field[kParentalEnable], store::kUrlFilterEnabled)) {
        char text[urlrule::kParentalTextSize];
        // A text the display form could not split again is not stored, and
        // the request goes unanswered.
        if (!urlrule::composeParental(field[kUrlKeyword], std::atoi(field[kWeek]), field[kStartTime],
                                      field[kEndTime], text))
            return -1;
        addRule(text);
    }
    frame::finish(conn, replyTo, frame::kReloadBefore);
    return 0;
}

MODULE_EXPORT int getParentalRules(void *conn, void *, void *replyTo) {
    return listRules(conn, replyTo, format_trans, Closing::kOnLastLine);
}

MODULE_EXPORT int delParentalRules(void *conn, void *request, void *replyTo) {
    return deleteRules(conn, request, replyTo, frame::kReloadBefore);
}
