/*
 * Runs programs without a shell, in two ways: a bounded run that collects output and an exit
 * status, and a detached start whose process is later found again through its pid file. Both build
 * the argument list before forking and exec in the child. Stopping a daemon relies on the same pid
 * lookup at each step, so a signal goes only to a process whose command line still carries the
 * marker.
 */
#include "sysconf/program.h"

#include "sysconf/files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace sysconfig {
namespace {

constexpr size_t kOutputLimit = 64 * 1024;

// Monotonic time, so that setting the system clock neither shortens nor stretches a deadline; 5 s
// and 250000000 ns give 5250.
long long nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// The arguments as execv takes them: copies that end in NUL, and a
// null-terminated list of pointers to those copies.
struct ExecArguments {
    std::vector<std::string> texts;
    std::vector<char *> pointers;

    // The pointers lead into texts, which must not change once they are taken. Building both
    // before the fork spares the child any allocation.
    explicit ExecArguments(ProgramArguments argv) : texts(argv.begin(), argv.end()) {
        for (std::string &text : texts) pointers.push_back(text.data());
        pointers.push_back(nullptr);
    }
};

void stdinFromNull() {
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
}

}  // namespace

// Text is appended to output, which is not cleared first; on a timeout it keeps what had arrived
// by then.
int runProgram(ProgramArguments argv, std::string &output, int timeoutMs) {
    int fds[2];
    if (argv.size() == 0 || ::pipe2(fds, O_CLOEXEC) != 0) return 127;
    ExecArguments args(argv);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return 127;
    }
    if (pid == 0) {
        stdinFromNull();
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::execv(args.pointers[0], args.pointers.data());
        _exit(127);
    }
    ::close(fds[1]);
    // A program that daemonizes may leave its output open in the daemon:
    // reading stops once the started process itself has ended.
    const long long deadline = nowMs() + timeoutMs;
    int status = 0;
    bool ended = false;
    while (!ended) {
        const long long left = deadline - nowMs();
        if (left <= 0) break;
        pollfd pfd{fds[0], POLLIN, 0};
        // Waits in slices of at most 50 ms, so that the program's end is noticed even when a
        // daemon it left behind holds the pipe open and silent. With 30 ms left, the slice is 30.
        const int ready = ::poll(&pfd, 1, static_cast<int>(left < 50 ? left : 50));
        if (ready > 0) {
            char buffer[4096];
            const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
            // Output past the limit is still read but dropped, since a full pipe would block the
            // program until the timeout.
            if (got > 0 && output.size() < kOutputLimit) output.append(buffer, static_cast<size_t>(got));
        }
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ::close(fds[0]);
        return 124;
    }
    for (;;) {  // what is left in the pipe, without waiting for more
        pollfd pfd{fds[0], POLLIN, 0};
        char buffer[4096];
        if (::poll(&pfd, 1, 0) <= 0) break;
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        if (output.size() < kOutputLimit) output.append(buffer, static_cast<size_t>(got));
    }
    ::close(fds[0]);
    // An end by signal is told as a shell does: SIGTERM (15) gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int startDaemon(ProgramArguments argv, const std::string &logPath, const DaemonStart &how) {
    if (argv.size() == 0) return -1;
    ExecArguments args(argv);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::setsid();
        stdinFromNull();
        // Opened before the change of user below, so the log needs to be writable only for the
        // starting process.
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        // A resolver holds none of the store's or the daemon's descriptors.
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        if (how.environment) ::putenv(const_cast<char *>(how.environment));
        if (how.as && !becomeInChild(*how.as)) {
            std::fprintf(stderr, "sysconf: cannot run %s as uid %u: %s\n", args.pointers[0],
                         static_cast<unsigned>(how.as->uid), std::strerror(errno));
            _exit(126);
        }
        ::execv(args.pointers[0], args.pointers.data());
        // _exit leaves alone the exit handlers and the unwritten stdio buffers copied from the
        // parent.
        _exit(127);
    }
    return pid;
}

int runningPid(const std::string &pidPath, const std::string &marker) {
    // The number the file starts with, after white space.
    const std::string pidText = readWholeFile(pidPath);
    const char *start = pidText.c_str();
    while (std::isspace(static_cast<unsigned char>(*start))) ++start;
    char *end = nullptr;
    errno = 0;
    const long pid = std::strtol(start, &end, 10);
    // Rejects text without a number, and 0, 1 and negatives: kill() takes 0 and negatives as
    // process groups, and 1 is init.
    if (end == start || errno == ERANGE || pid <= 1) return 0;
    std::string command = readWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
    // The kernel separates the arguments with NUL; as spaces, they let a marker span several
    // arguments.
    for (char &c : command)
        if (c == '\0') c = ' ';
    if (command.find(marker) == std::string::npos) return 0;
    // A zombie (an exited child not yet reaped) is not running.
    std::string line = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    line.resize(std::min(line.find('\n'), line.size()));
    // The program name stands in parentheses and may itself contain one, so the last is sought. In
    // "812 (dnsmasq) Z 1" the state letter is two places after it.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return 0;
    return static_cast<int>(pid);
}

void stopDaemon(const std::string &pidPath, const std::string &marker) {
    const int pid = runningPid(pidPath, marker);
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        const long long deadline = nowMs() + 2000;
        // Looks again every 10 ms, and stops early when the process ends or its pid file goes away
        // or names another.
        while (runningPid(pidPath, marker) == pid && nowMs() < deadline) {
            ::waitpid(pid, nullptr, WNOHANG);  // reaps it when it was started by this process
            ::usleep(10000);
        }
        // Checked once more, so that SIGKILL does not hit a process that no longer matches.
        if (runningPid(pidPath, marker) == pid) ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, WNOHANG);
    }
    ::unlink(pidPath.c_str());
}

}  // namespace sysconfig
