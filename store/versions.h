// The store's versions: every durable commit that changed a value or an
// entry is numbered, with its time and origin, in the same SQLite
// transaction as the change. Reverse deltas of the last versions let any
// kept version be rebuilt and restored exactly. The daemon, sysconf and the
// configuration model use this; the module never does.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace apmib {

using Bytes = std::vector<uint8_t>;

// The content of the store as plain data: values and each table's entries
// in their order, keyed by store ID (a table by its count ID). A value that
// was never stored is absent and reads as zero or "".
struct StoreImage {
    std::map<int, Bytes> values;
    std::map<int, std::vector<Bytes>> tables;  // each entry of its record length

    bool operator==(const StoreImage &) const = default;
};

// The entries two pictures of a table share at their start and at their
// end; what lies between is what changed.
struct CommonEnds {
    size_t prefix = 0;
    size_t suffix = 0;
};
inline CommonEnds commonEnds(const std::vector<Bytes> &before, const std::vector<Bytes> &after) {
    CommonEnds ends;
    while (ends.prefix < before.size() && ends.prefix < after.size() && before[ends.prefix] == after[ends.prefix])
        ++ends.prefix;
    while (ends.suffix < before.size() - ends.prefix && ends.suffix < after.size() - ends.prefix &&
           before[before.size() - 1 - ends.suffix] == after[after.size() - 1 - ends.suffix])
        ++ends.suffix;
    return ends;
}

struct VersionInfo {
    unsigned number = 0;
    int64_t time = 0;    // seconds since the epoch
    std::string origin;  // the hook's name, or "import", "revert", "rollback"; "@" and who made it after
};

// The history keeps the newest kKeptVersions versions, fewer when their
// deltas together pass kHistoryBudget bytes (large imports).
inline constexpr unsigned kKeptVersions = 200;
inline constexpr size_t kHistoryBudget = 1024 * 1024;

// Everything committed, read in one read transaction, with its version (0
// before the first). False, with why, when the store cannot be read or this
// process holds uncommitted writes.
bool snapshot(StoreImage &image, unsigned &version, std::string &why);

// The kept versions, newest first.
std::vector<VersionInfo> versions();

// What version n changed: the items it touched as they were before and
// after it. False when n is not kept.
bool versionChanges(unsigned n, VersionInfo &info, StoreImage &before, StoreImage &after);

// Every kept version, newest first, with the items it touched as they were
// before and after it: one walk back through the history.
using VersionVisit = void (*)(void *context, const VersionInfo &info, const StoreImage &before,
                              const StoreImage &after);
bool eachVersion(VersionVisit visit, void *context, std::string &why);

// The whole committed content as it was right after version n.
bool imageAt(unsigned n, StoreImage &image, std::string &why);

// Writes the content of version n into the open transaction (opening one);
// the caller's commit then makes the new version, or none when it equals
// the current content. False, with why, when n is not kept.
bool stageVersion(unsigned n, std::string &why);

}  // namespace apmib
