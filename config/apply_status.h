// The apply status file beside the store: what sysconf last rendered, what
// is in force, and how the last apply ended. sysconf writes it, the daemon
// reads it; a reader sees the old file or the new one, never a mix.
//
//   {"rendered": N, "in_force": N or null, "result": "applied" | "refused" |
//    "rendered", "message": "...", "services": "...", "load": "elements" | "full" | "",
//    "load_message": "...", "time": "2026-12-24T00:40:00Z"}
// load says how the last ruleset in force went in: as a change of set and
// map elements, or loaded whole; load_message gives the counts of elements
// added and deleted, or why it loaded whole.
#pragma once

#include <string>

namespace config {

inline constexpr const char *kApplyStatusFile = "apply-status.json";

struct ApplyStatus {
    unsigned rendered = 0;   // the version sysconf last read and rendered
    bool inForceKnown = false;  // false while applying is off: nothing is known to be in force
    unsigned inForce = 0;    // the version whose ruleset is in force
    std::string result = "none";
    std::string message;     // nft's message when refused
    std::string services;    // one line per resolver instance and shaped side; "" when they did not run
    std::string load;        // "elements", "full", or "" when nothing was loaded
    std::string loadMessage;
    std::string time;        // ISO 8601 UTC of the last run
};

// False when there is no readable status (nothing applied yet).
bool readApplyStatus(const std::string &path, ApplyStatus &status);
// Temporary file, fsync, rename; mode 0600.
bool writeApplyStatus(const std::string &path, const ApplyStatus &status, std::string &why);

// The time now as ISO 8601 UTC ("2026-12-24T00:40:00Z"); and a time in
// seconds since the epoch the same way.
std::string isoTime();
std::string isoTime(long long seconds);

}  // namespace config
