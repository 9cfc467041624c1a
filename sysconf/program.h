// Starting the router's helper programs (tc, dnsmasq, dnsdist) directly,
// without a shell, with every wait bounded.
#pragma once

#include "sysconf/run_as.h"

#include <initializer_list>
#include <string>
#include <string_view>

namespace sysconfig {

// A program's path and arguments, as written at the call: {tc, "qdisc", "show"}.
using ProgramArguments = std::initializer_list<std::string_view>;

// Runs argv[0] (an absolute path) with the arguments, standard input from
// /dev/null, and waits at most timeoutMs for it to end (then kills it).
// Returns its exit status, 127 when it could not be started, 124 on timeout;
// output receives what it wrote to standard output and error, at most 64 KiB.
int runProgram(ProgramArguments argv, std::string &output, int timeoutMs = 10000);

// What a daemon started below is given besides its arguments.
struct DaemonStart {
    const RunAs *as = nullptr;          // its user and capabilities; none: as this process
    const char *environment = nullptr;  // one "NAME=value" added to its environment
};

// Starts a program that stays in the foreground as a daemon of its own:
// new session, output appended to logPath, no descriptor of this process
// but its standard ones. Returns its pid, or -1. When how.as cannot be
// taken, the child writes why to the log and ends with status 126 before
// the program runs.
int startDaemon(ProgramArguments argv, const std::string &logPath, const DaemonStart &how = {});

// The pid written in pidPath when that process is alive and its command
// line names `marker` (so that a reused pid is never taken for it), else 0.
int runningPid(const std::string &pidPath, const std::string &marker);

// Ends the process of pidPath (as runningPid finds it): SIGTERM, then
// SIGKILL after 2 s; removes the pid file.
void stopDaemon(const std::string &pidPath, const std::string &marker);

}  // namespace sysconfig
