#include "daemon/operations/url_rules.h"

#include "config/field_text.h"

namespace webcfgd {
namespace {

int digits(std::string_view text) {
    int value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    return value;
}

int clockMinutes(std::string_view hhmm) { return digits(hhmm.substr(0, 2)) * 60 + digits(hhmm.substr(2, 2)); }

// Week bit 0 is Monday; tm_wday 0 is Sunday.
bool chosen(int week, int wday) { return week >> ((wday + 6) % 7) & 1; }

}  // namespace

bool outsideParentalWindow(std::string_view text, const std::tm &now) {
    if (!config::isParentalText(text) || !config::urlRuleFault(text).empty()) return false;
    const size_t n = text.size();
    const int week = digits(text.substr(n - 11, 3)) & 0x7f;
    const int start = clockMinutes(text.substr(n - 8, 4)), end = clockMinutes(text.substr(n - 4, 4));
    const int minute = now.tm_hour * 60 + now.tm_min;
    // The end minute is inclusive; a start after the end runs past
    // midnight into the next day.
    const bool inside = start <= end ? chosen(week, now.tm_wday) && minute >= start && minute <= end
                                     : (chosen(week, now.tm_wday) && minute >= start) ||
                                           (chosen(week, (now.tm_wday + 6) % 7) && minute <= end);
    return !inside;
}

}  // namespace webcfgd
