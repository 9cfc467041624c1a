#include "sysconf/schedule_window.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sysconfig {
namespace {

constexpr const char *kDayNames[] = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                     "Friday", "Saturday", "Sunday"};

// "1,3,5": digits 1..7 joined by commas. An empty text chooses no day.
bool parseDays(const char *text, size_t size, std::vector<int> &days) {
    const size_t length = strnlen(text, size);
    if (length == size) return false;
    bool expectDigit = true;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (expectDigit && c >= '1' && c <= '7') {
            days.push_back(c - '0');
        } else if (!expectDigit && c == ',') {
        } else {
            return false;
        }
        expectDigit = !expectDigit;
    }
    if (length && expectDigit) return false;  // trailing comma
    std::sort(days.begin(), days.end());
    days.erase(std::unique(days.begin(), days.end()), days.end());
    return true;
}

std::string clock(int minutes, bool endOfMinute) {
    char text[16];
    std::snprintf(text, sizeof text, endOfMinute ? "%02d:%02d:59" : "%02d:%02d", minutes / 60, minutes % 60);
    return text;
}

}  // namespace

int minutesOfDay(const char *text, size_t size) {
    const size_t length = strnlen(text, size);
    const char *colon = static_cast<const char *>(std::memchr(text, ':', length));
    if (!colon) return -1;
    const size_t hourDigits = static_cast<size_t>(colon - text);
    const size_t minuteDigits = length - hourDigits - 1;
    if (hourDigits < 1 || hourDigits > 2 || minuteDigits != 2) return -1;
    int hours = 0, minutes = 0;
    for (size_t i = 0; i < hourDigits; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        hours = hours * 10 + (text[i] - '0');
    }
    for (size_t i = hourDigits + 1; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        minutes = minutes * 10 + (text[i] - '0');
    }
    if (hours > 23 || minutes > 59) return -1;
    return hours * 60 + minutes;
}

bool scheduleWindows(const ScheduleEntry &entry, std::vector<Window> &out) {
    std::vector<int> days;
    if (!parseDays(entry.weekDays, sizeof entry.weekDays, days)) return false;
    const int start = minutesOfDay(entry.startTime, sizeof entry.startTime);
    const int end = minutesOfDay(entry.endTime, sizeof entry.endTime);
    if (start < 0 || end < 0) return false;
    if (days.empty()) return true;
    if (start <= end) {
        out.push_back({days, clock(start, false), clock(end, true)});
        return true;
    }
    out.push_back({days, clock(start, false), "23:59:59"});
    std::vector<int> next;
    for (int day : days) next.push_back(day % 7 + 1);
    std::sort(next.begin(), next.end());
    out.push_back({next, "00:00", clock(end, true)});
    return true;
}

std::string windowMatch(const Window &window) {
    std::string text = "meta day ";
    if (window.days.size() == 1) {
        text += kDayNames[window.days[0] - 1];
    } else {
        text += "{ ";
        for (size_t i = 0; i < window.days.size(); ++i)
            text += std::string(i ? ", " : "") + kDayNames[window.days[i] - 1];
        text += " }";
    }
    return text + " meta hour \"" + window.from + "\"-\"" + window.to + "\"";
}

}  // namespace sysconfig
