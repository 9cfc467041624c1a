// When a parental rule of the URL table is in force: within its week days
// and times, read in the router's local time as sysconf renders them
// (sysconf/dns_blocklist.cpp, sysconf/schedule_window.h).
#pragma once

#include <ctime>
#include <string_view>

namespace webcfgd {

// Whether text is a parental rule (one without a fault, config/field_text.h)
// whose window does not hold the local time now.
bool outsideParentalWindow(std::string_view text, const std::tm &now);

inline constexpr const char *kOutsideWindow = "outside its time window";

}  // namespace webcfgd
