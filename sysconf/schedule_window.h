// When a scheduled rule is in force, as the kernel matches it.
//
// A schedule says weekdays and a time of day in the router's local time.
// The kernel matches `meta hour` against the UTC time of day and `meta day`
// against the weekday in its own time zone (sys_tz, usually UTC), so the
// windows are turned into UTC here, split where a UTC day or a kernel day
// ends, and written for a loader that reads clock texts as UTC (sysconf loads
// with TZ=UTC). Parental rules use the same windows.
#pragma once

#include "schedule/schedule_entry.h"

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sysconfig {

// The clock the windows are computed for: the moment of rendering, the
// router's offset east of UTC at any moment (daylight saving included), and
// the kernel's own zone as gettimeofday reports it.
struct TimeBasis {
    std::time_t now = 0;
    std::function<long(std::time_t)> utcOffsetSeconds = [](std::time_t) { return 0L; };  // east of UTC
    int kernelMinutesWest = 0;
    // The next offset change after now, found once per basis: finding it
    // asks the zone for an offset some thousand times.
    mutable std::optional<std::time_t> nextChange;
};

// The router's zone as the process sees it (TZ, else /etc/localtime) and
// the kernel's sys_tz.
TimeBasis systemTimeBasis();

// A local window: days 1 Monday .. 7 Sunday; minutes of the day, the end
// minute inclusive. A start after the end wraps midnight onto the next day.
struct LocalWindow {
    std::vector<int> days;
    int startMinute;
    int endMinute;
};

// False when the days or times cannot be read; true with no day when the
// schedule chooses none.
bool readLocalWindow(const ScheduleEntry &entry, LocalWindow &out);

// One piece as the kernel matches it: kernel weekdays (1 Monday .. 7
// Sunday) and a UTC time-of-day range that does not cross midnight.
struct KernelWindow {
    std::vector<int> days;
    int fromMinute;  // UTC, inclusive
    int toMinute;    // UTC, inclusive through its 59th second
};

// The pieces of the windows under one fixed UTC offset (seconds east).
std::vector<KernelWindow> kernelWindows(const std::vector<LocalWindow> &windows, long utcOffsetSeconds,
                                        int kernelMinutesWest);

// The match of a piece, e.g. meta day { Monday, Friday } meta hour "07:00"-"15:30:59"
std::string windowMatch(const KernelWindow &window);

// The schedules' windows as matches: one set of pieces for the offset in
// force now and, when the router's offset changes within a year, one for
// the offset after it, each guarded by `meta time` before or from that
// moment, so that the change needs no new apply. Each text is a full match.
std::vector<std::string> scheduleMatches(const std::vector<LocalWindow> &windows, const TimeBasis &basis);

// The offsets the windows are rendered for: the one in force now and, when
// the router's offset changes within a year, the one after that change,
// each with the `meta time` guard that keeps it to its side of the change
// ("" when there is no change). The same for every rule of one render.
struct SchedulePeriod {
    long utcOffsetSeconds;
    std::string guard;  // e.g. meta time < "2027-03-28 01:00:00"
};
std::vector<SchedulePeriod> schedulePeriods(const TimeBasis &basis);

// "HH:MM"-"HH:MM:59" of a piece, as `meta hour` reads it.
std::string hourRange(const KernelWindow &window);

// The next moment after `from`, within a year, at which the offset changes;
// 0 when none.
std::time_t nextOffsetChange(const TimeBasis &basis, std::time_t from);

// "HH:MM" with hours 0..23 and minutes 0..59, one-digit hours allowed;
// minutes of the day, or -1.
int minutesOfDay(const char *text, size_t size);

}  // namespace sysconfig
