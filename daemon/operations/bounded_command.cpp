/*
 * Runs a program with a time limit and a cap on kept output, and puts a failed run into words. One
 * deadline, set after the spawn, covers both phases: reading the two pipes until they close, then
 * reaping the child. Whichever phase overruns it, the child's whole process group is killed and
 * the result says timed out. describeFailure takes that result, with the same timeout, and turns
 * it into one message.
 */
#include "daemon/operations/bounded_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

extern char **environ;

namespace webcfgd {

namespace {

// What a program writes to stderr past this is read and dropped, and the result does not flag it.
constexpr size_t kErrorLimit = 4096;

using Steady = std::chrono::steady_clock;

void closeIfOpen(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Appends what one read gives; false once the stream is closed.
bool drain(int fd, std::string &into, size_t limit, bool &truncated) {
    char buffer[8192];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // An interrupted or empty read keeps the stream open for the next poll; another error ends it
    // like a close.
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    // Reading goes on past the limit so that the program never blocks on a full pipe. With a limit
    // of 10000 and 8192 bytes held, a further 8192 leave room for 1808: those are appended, the
    // rest is dropped and truncated is set.
    const size_t room = into.size() < limit ? limit - into.size() : 0;
    if (static_cast<size_t>(n) > room) truncated = true;
    into.append(buffer, std::min(room, static_cast<size_t>(n)));
    return true;
}

}  // namespace

CommandResult runBounded(const std::vector<std::string> &argv, std::chrono::milliseconds timeout,
                         size_t outputLimit) {
    CommandResult result;
    if (argv.empty()) return result;
    // A path that names no program is known before spawning; posix_spawn
    // cannot always tell (under user-mode emulation the child starts and
    // fails on its own).
    if (argv[0].find('/') != std::string::npos && access(argv[0].c_str(), X_OK) != 0) {
        result.errors = std::strerror(errno);
        return result;
    }
    // Close-on-exec keeps the pipe ends out of the program except as its stdout and stderr. The
    // parent drops its own write ends after the spawn, or the reads below would never see the end.
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        result.errors = std::strerror(errno);
        return result;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        result.errors = std::strerror(errno);
        ::close(out[0]);
        ::close(out[1]);
        return result;
    }
    std::vector<char *> args;
    // args points into these strings, so they must stay alive and unchanged until the spawn
    // returns.
    std::vector<std::string> copies = argv;
    for (std::string &arg : copies) args.push_back(arg.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // Its own process group, so that a hung program is killed with whatever
    // it started.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // posix_spawnp returns the error number itself, so the message comes from spawned, not errno.
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        result.errors = std::strerror(spawned);
        return result;
    }

    const Steady::time_point deadline = Steady::now() + timeout;
    int fds[2] = {out[0], err[0]};
    bool timedOut = false;
    while (fds[0] >= 0 || fds[1] >= 0) {
        // Worked out anew each turn, so a program that trickles output gains no time. The cast
        // rounds down: with 0.6 ms left it gives 0, which counts as timed out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        // poll skips a negative descriptor, so a stream already closed needs no special case.
        pollfd polled[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        const int ready = ::poll(polled, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        bool errorsCut = false;
        if (fds[0] >= 0 && polled[0].revents && !drain(fds[0], result.output, outputLimit, result.truncated))
            closeIfOpen(fds[0]);
        if (fds[1] >= 0 && polled[1].revents && !drain(fds[1], result.errors, kErrorLimit, errorsCut))
            closeIfOpen(fds[1]);
    }
    closeIfOpen(fds[0]);
    closeIfOpen(fds[1]);
    if (timedOut) ::kill(-pid, SIGKILL);
    int status = 0;
    // The streams are closed: a program still running past its deadline is
    // killed rather than waited for.
    for (;;) {
        // After a kill the wait may block, as the child is about to end; otherwise it is polled
        // about every millisecond up to the deadline.
        const pid_t done = ::waitpid(pid, &status, timedOut ? 0 : WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) {
            status = 0;
            break;
        }
        if (Steady::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            timedOut = true;
            continue;
        }
        ::usleep(1000);
    }
    // Tested first, since a child killed at the deadline would otherwise be reported as ended by a
    // signal.
    if (timedOut) {
        result.end = CommandResult::End::TimedOut;
    } else if (WIFEXITED(status)) {
        result.end = CommandResult::End::Exited;
        result.status = WEXITSTATUS(status);
    } else {
        result.end = CommandResult::End::Signalled;
    }
    return result;
}

std::string describeFailure(const std::string &what, const CommandResult &result,
                            std::chrono::milliseconds timeout) {
    // An empty text means success; output cut at the limit does not count as a failure.
    if (result.end == CommandResult::End::Exited && result.status == 0) return "";
    std::string text = what;
    // The longest text, the timeout one with a 20-character number, takes 47 bytes with its
    // terminator.
    char number[48];
    switch (result.end) {
    case CommandResult::End::Exited: {
        std::snprintf(number, sizeof number, " failed (exit status %d)", result.status);
        text += number;
        if (result.errors.empty()) return text;
        // Its first line, at most 300 bytes of it.
        const size_t end = result.errors.find('\n');
        text += ": ";
        text.append(result.errors, 0, std::min<size_t>(end == std::string::npos ? result.errors.size() : end, 300));
        return text;
    }
    case CommandResult::End::TimedOut:
        std::snprintf(number, sizeof number, " gave no answer within %lld ms", static_cast<long long>(timeout.count()));
        text += number;
        return text;
    case CommandResult::End::Signalled:
        text += " was ended by a signal";
        return text;
    case CommandResult::End::NotStarted:
        text += " could not be started";
        if (!result.errors.empty()) {
            text += ": ";
            text += result.errors;
        }
        return text;
    }
    text += " failed";
    return text;
}

}  // namespace webcfgd
