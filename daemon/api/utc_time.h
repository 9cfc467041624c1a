// Times in replies: ISO 8601 in UTC, to the second.
#pragma once

#include <ctime>
#include <string>

namespace webcfgd {

inline std::string utcText(std::time_t when) {
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[24];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace webcfgd
