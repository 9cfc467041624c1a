// When a scheduled rule is in force, as nftables matches it: weekdays and a
// time of day, both the router's local time.
#pragma once

#include "schedule/schedule_entry.h"

#include <string>
#include <vector>

namespace sysconfig {

struct Window {
    std::vector<int> days;  // 1 Monday .. 7 Sunday, ascending
    std::string from;       // "HH:MM"
    std::string to;         // "HH:MM:59": the end minute belongs to the window
};

// The windows of a schedule: one, or two when it wraps midnight (the part
// after midnight falls on the day after each listed day). No window when no
// day is chosen. False when the days or times cannot be read.
bool scheduleWindows(const ScheduleEntry &entry, std::vector<Window> &out);

// The nft match of a window, for instance
// meta day { Monday, Friday } meta hour "08:00"-"17:30:59"
std::string windowMatch(const Window &window);

// "HH:MM" with hours 0..23 and minutes 0..59, one-digit hours allowed;
// minutes of the day, or -1.
int minutesOfDay(const char *text, size_t size);

}  // namespace sysconfig
