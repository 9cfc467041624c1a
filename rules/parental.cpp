// Parental rule text: how a keyword, a week mask and a time window are run
// together for the store, and how such a text is split again for display.
// The split works at fixed distances from the end of the text, so only
// texts whose last 28 characters are the fixed part are composed.
#include "module/exports.h"
#include "rules/url_filter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct DayWord {
    int bit;
    const char *word;
};
constexpr DayWord kDayWords[] = {
    {1, "Mon "}, {2, "Tue "}, {4, "Wed "}, {8, "Thu "}, {16, "Fri "}, {32, "Sat "}, {64, "Sun "},
};

constexpr size_t kDisplaySize = 128;

// Day words of the set bits, blank-separated, into out.
void dayText(int week, char (&out)[32]) {
    size_t length = 0;
    out[0] = '\0';
    for (const DayWord &day : kDayWords) {
        if ((week & day.bit) == 0) continue;
        std::snprintf(out + length, sizeof out - length, "%s", day.word);
        length = std::strlen(out);
    }
    if (length > 0) out[length - 1] = '\0';  // the blank after the last word
}

}  // namespace

namespace urlrule {

bool composeParental(const char *urlKeyword, int week, const char *startTime, const char *endTime,
                     char (&out)[kParentalTextSize]) {
    if (std::strlen(startTime) != 4 || std::strlen(endTime) != 4) return false;
    if (week < 0 || week > 999) return false;
    if (std::strlen(urlKeyword) < kParentalTail) return false;
    const int length = std::snprintf(out, sizeof out, "%s%03d%s%s", urlKeyword, week, startTime, endTime);
    return length >= 0 && static_cast<size_t>(length) < sizeof out;
}

}  // namespace urlrule

MODULE_EXPORT void format_trans(char *ruleText, char *out128) {
    const size_t length = std::strlen(ruleText);
    // A text without the fixed part (a URL rule shares the table) is all
    // keyword.
    if (length < urlrule::kParentalFixedPart) {
        std::snprintf(out128, kDisplaySize, "%s,,,,", ruleText);
        return;
    }
    const char *fixed = ruleText + length - urlrule::kParentalFixedPart;
    char tail[24] = {};
    std::memcpy(tail, fixed, urlrule::kParentalTail);
    char weekDigits[4] = {};
    std::memcpy(weekDigits, fixed + 17, 3);
    char days[32];
    dayText(std::atoi(weekDigits), days);
    const char start[] = {fixed[20], fixed[21], ':', fixed[22], fixed[23], '\0'};
    const char end[] = {fixed[24], fixed[25], ':', fixed[26], fixed[27], '\0'};
    ruleText[length - urlrule::kParentalFixedPart] = '\0';  // what remains is the keyword
    std::snprintf(out128, kDisplaySize, "%s,%s,%s,%s,%s", ruleText, tail, days, start, end);
}
