// Runs a program (no shell) and collects what it writes, bounded in time and
// in size: a program that hangs is killed at its deadline, so a caller on
// the daemon's job thread is never held longer than that.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace webcfgd {

struct CommandResult {
    enum class End { Exited, TimedOut, Signalled, NotStarted } end = End::NotStarted;
    int status = -1;      // exit status when Exited
    std::string output;   // standard output, at most the limit asked for
    std::string errors;   // standard error, at most 4 KiB
    bool truncated = false;
};

// argv[0] is the program: an absolute path, or a name looked up on PATH.
CommandResult runBounded(const std::vector<std::string> &argv, std::chrono::milliseconds timeout,
                         size_t outputLimit);

// One line for a reply: what went wrong with the command, or "" when it
// exited 0.
std::string describeFailure(const std::string &what, const CommandResult &result,
                            std::chrono::milliseconds timeout);

}  // namespace webcfgd
