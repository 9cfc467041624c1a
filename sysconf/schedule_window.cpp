/*
 * Turns weekly schedules kept in local time into nftables matches on weekday and hour.
 * scheduleMatches is the main path: schedulePeriods splits time at the next change of the zone's
 * UTC offset, kernelWindows shifts and cuts the windows for each period, and windowMatch writes
 * each piece as text. The hours in a match are UTC, while the weekday follows the kernel's own
 * zone, and that is why windows are cut at two kinds of midnight. Minutes count from Monday 00:00
 * and days run from 1, Monday, to 7, Sunday.
 */
#include "sysconf/schedule_window.h"

#include "sysconf/text_format.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace sysconfig {
namespace {

constexpr int kDay = 1440;
constexpr int kWeek = 7 * kDay;

constexpr const char *kDayNames[] = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                     "Friday", "Saturday", "Sunday"};

// "1,3,5": digits 1..7 joined by commas. An empty text chooses no day.
bool parseDays(const char *text, size_t size, std::vector<int> &days) {
    const size_t length = strnlen(text, size);
    // A field filled to its last byte has no terminator and is refused.
    if (length == size) return false;
    // Digits and commas must alternate, which refuses "12" and "1,,3"; "5,1,5" is accepted and
    // becomes 1 and 5.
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

int modulo(long value, int divisor) {
    // The remainder in C++ takes the sign of the value: -60 over a week of 10080 gives -60, which
    // becomes 10020, Sunday 23:00.
    const long r = value % divisor;
    return static_cast<int>(r < 0 ? r + divisor : r);
}

std::string clock(int minute, bool endOfMinute) {
    char text[32];
    std::snprintf(text, sizeof text, endOfMinute ? "%02d:%02d:59" : "%02d:%02d", minute / 60, minute % 60);
    return text;
}

// Minutes of the week, Monday 00:00 being 0, as half-open [start, end)
// intervals that stay within one week (a wrap is split).
using Span = std::pair<int, int>;

// Sunday 23:00 for 120 minutes starts at 10020 and is split into [10020, 10080) and [0, 60). One
// split is enough, as kernelWindows passes lengths of at most a day.
void addSpan(std::vector<Span> &spans, int start, int length) {
    start = modulo(start, kWeek);
    const int end = start + length;
    if (end <= kWeek) {
        spans.push_back({start, end});
    } else {
        spans.push_back({start, kWeek});
        spans.push_back({0, end - kWeek});
    }
}

std::string utcDate(std::time_t t) {
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
    return text;
}

}  // namespace

// Minutes since midnight, or -1 for text that is no time: "7:05" gives 425, while "7:5" and
// "24:00" are refused. Unlike the day list, a time may fill its field without a terminator.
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

// An empty day list is valid and later yields no window at all. On false `out` may already be
// partly overwritten.
bool readLocalWindow(const ScheduleEntry &entry, LocalWindow &out) {
    out.days.clear();
    if (!parseDays(entry.weekDays, sizeof entry.weekDays, out.days)) return false;
    out.startMinute = minutesOfDay(entry.startTime, sizeof entry.startTime);
    out.endMinute = minutesOfDay(entry.endTime, sizeof entry.endTime);
    return out.startMinute >= 0 && out.endMinute >= 0;
}

std::vector<KernelWindow> kernelWindows(const std::vector<LocalWindow> &windows, long utcOffsetSeconds,
                                        int kernelMinutesWest) {
    const int offset = static_cast<int>(utcOffsetSeconds / 60);
    std::vector<Span> spans;
    for (const LocalWindow &w : windows) {
        // The end minute belongs to the window; a start after the end runs
        // on past midnight into the next day.
        const int length = w.startMinute <= w.endMinute ? w.endMinute - w.startMinute + 1
                                                        : kDay - w.startMinute + w.endMinute + 1;
        // Monday 22:00 to 06:00 at UTC+1 has length 1440 - 1320 + 360 + 1 = 481 and starts at 1320
        // - 60 = 1260, which gives the UTC span [1260, 1741).
        for (int day : w.days) addSpan(spans, (day - 1) * kDay + w.startMinute - offset, length);
    }
    // Cut each UTC span where a UTC day or a kernel day begins, so that every
    // piece has one kernel weekday and a UTC hour range within one day.
    const int kernelShift = modulo(kernelMinutesWest, kDay);
    // Pieces of the same hours share one rule, in the order they first come.
    std::vector<std::pair<std::pair<int, int>, std::vector<int>>> byHours;
    for (const Span &span : spans) {
        int at = span.first;
        while (at < span.second) {
            const int nextUtcMidnight = (at / kDay + 1) * kDay;
            const int sinceKernelMidnight = modulo(at - kernelShift, kDay);
            const int nextKernelMidnight = at + (kDay - sinceKernelMidnight);
            // With a kernel zone of 0 the span [1260, 1741) is cut at 1440 into Monday 21:00-23:59
            // and Tuesday 00:00-05:00. With kernelMinutesWest -60 the kernel's Tuesday begins at
            // 1380, so there is a further cut and 23:00-23:59 UTC counts as Tuesday.
            const int end = std::min({span.second, nextUtcMidnight, nextKernelMidnight});
            const int kernelDay = modulo(at - kernelMinutesWest, kWeek) / kDay + 1;
            // `end` is exclusive, so the last minute is end - 1; a piece that runs to midnight
            // ends at 1439 and not at 0.
            const std::pair<int, int> hours{at % kDay, (end - 1) % kDay};
            auto group = std::find_if(byHours.begin(), byHours.end(), [&](const auto &g) { return g.first == hours; });
            if (group == byHours.end()) group = byHours.insert(byHours.end(), {hours, {}});
            group->second.push_back(kernelDay);
            at = end;
        }
    }
    std::vector<KernelWindow> out;
    for (auto &[hours, days] : byHours) {
        std::sort(days.begin(), days.end());
        // Overlapping windows can put one day twice into the same hours; each day is to be listed
        // once in the match.
        days.erase(std::unique(days.begin(), days.end()), days.end());
        out.push_back({days, hours.first, hours.second});
    }
    return out;
}

std::string windowMatch(const KernelWindow &window) {
    std::string text = "meta day ";
    // Needs at least one day, which kernelWindows ensures by adding a day to each group it makes.
    // The result reads like `meta day Monday meta hour "21:00"-"23:59:59"`; the seconds keep the
    // whole end minute inside.
    if (window.days.size() == 1) {
        text += kDayNames[window.days[0] - 1];
    } else {
        text += "{ ";
        for (size_t i = 0; i < window.days.size(); ++i)
            text += std::string(i ? ", " : "") + kDayNames[window.days[i] - 1];
        text += " }";
    }
    return text + " meta hour \"" + clock(window.fromMinute, false) + "\"-\"" + clock(window.toMinute, true) + "\"";
}

std::time_t nextOffsetChange(const TimeBasis &basis, std::time_t from) {
    const long offset = basis.utcOffsetSeconds(from);
    constexpr std::time_t kStep = 6 * 3600;  // zones change at most twice a year, never twice in 6 hours
    std::time_t low = from, high = 0;
    // A coarse scan finds the first step with another offset. `low` keeps the old offset and
    // `high` the new one, and halving the 21600 seconds between them takes about 15 rounds. 0
    // means no change within 366 days.
    for (std::time_t t = from + kStep; t <= from + 366 * 86400; t += kStep) {
        if (basis.utcOffsetSeconds(t) != offset) {
            high = t;
            break;
        }
        low = t;
    }
    if (!high) return 0;
    while (high - low > 1) {  // the first second of the new offset
        const std::time_t middle = low + (high - low) / 2;
        (basis.utcOffsetSeconds(middle) == offset ? low : high) = middle;
    }
    return high;
}

std::string hourRange(const KernelWindow &window) {
    std::string text = "\"";
    append(text, {clock(window.fromMinute, false), "\"-\"", clock(window.toMinute, true), "\""});
    return text;
}

std::vector<SchedulePeriod> schedulePeriods(const TimeBasis &basis) {
    // The result is kept in the basis, a 0 included, so the search runs once per basis. A basis
    // whose `now` or zone is altered afterwards would go on using the old answer.
    if (!basis.nextChange) basis.nextChange = nextOffsetChange(basis, basis.now);
    const std::time_t change = *basis.nextChange;
    // No change in sight needs no guard: one period holds throughout.
    if (!change) return {{basis.utcOffsetSeconds(basis.now), ""}};
    const std::string at = utcDate(change);
    std::string until = "meta time < \"", after = "meta time >= \"";
    append(until, {at, "\""});
    append(after, {at, "\""});
    // `<` and `>=` on the same UTC second leave neither a gap nor an overlap at the change.
    return {{basis.utcOffsetSeconds(basis.now), until}, {basis.utcOffsetSeconds(change), after}};
}

std::vector<std::string> scheduleMatches(const std::vector<LocalWindow> &windows, const TimeBasis &basis) {
    std::vector<std::string> out;
    // Matches for both offsets stand in the ruleset together and the guards pick between them, so
    // the hours shift at the change without a new load.
    for (const SchedulePeriod &period : schedulePeriods(basis))
        for (const KernelWindow &w : kernelWindows(windows, period.utcOffsetSeconds, basis.kernelMinutesWest)) {
            std::string match = windowMatch(w);
            if (!period.guard.empty()) append(match, {" ", period.guard});
            out.push_back(match);
        }
    return out;
}

TimeBasis systemTimeBasis() {
    TimeBasis basis;
    basis.now = std::time(nullptr);
    // tm_gmtoff counts seconds east of UTC, while tz_minuteswest below counts minutes west;
    // kernelWindows subtracts each in its own sense.
    basis.utcOffsetSeconds = [](std::time_t t) {
        std::tm local{};
        localtime_r(&t, &local);
        return local.tm_gmtoff;
    };
    struct timezone kernelZone {};
    struct timeval ignored {};
    if (gettimeofday(&ignored, &kernelZone) == 0) basis.kernelMinutesWest = kernelZone.tz_minuteswest;
    return basis;
}

}  // namespace sysconfig
