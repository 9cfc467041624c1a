#include "sysconf/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace sysconfig {
namespace {

constexpr size_t kOutputLimit = 64 * 1024;

long long nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

std::vector<char *> cArgv(const std::vector<std::string> &argv) {
    std::vector<char *> out;
    for (const std::string &arg : argv) out.push_back(const_cast<char *>(arg.c_str()));
    out.push_back(nullptr);
    return out;
}

void stdinFromNull() {
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
}

}  // namespace

int runProgram(const std::vector<std::string> &argv, std::string &output, int timeoutMs) {
    int fds[2];
    if (argv.empty() || ::pipe2(fds, O_CLOEXEC) != 0) return 127;
    std::vector<char *> args = cArgv(argv);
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
        ::execv(args[0], args.data());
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
        const int ready = ::poll(&pfd, 1, static_cast<int>(left < 50 ? left : 50));
        if (ready > 0) {
            char buffer[4096];
            const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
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
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int startDaemon(const std::vector<std::string> &argv, const std::string &logPath) {
    if (argv.empty()) return -1;
    std::vector<char *> args = cArgv(argv);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::setsid();
        stdinFromNull();
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        ::execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

int runningPid(const std::string &pidPath, const std::string &marker) {
    std::ifstream file(pidPath);
    long pid = 0;
    if (!(file >> pid) || pid <= 1) return 0;
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::stringstream text;
    text << cmdline.rdbuf();
    std::string command = text.str();
    for (char &c : command)
        if (c == '\0') c = ' ';
    if (command.find(marker) == std::string::npos) return 0;
    // A zombie (an exited child not yet reaped) is not running.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return 0;
    return static_cast<int>(pid);
}

void stopDaemon(const std::string &pidPath, const std::string &marker) {
    const int pid = runningPid(pidPath, marker);
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        const long long deadline = nowMs() + 2000;
        while (runningPid(pidPath, marker) == pid && nowMs() < deadline) {
            ::waitpid(pid, nullptr, WNOHANG);  // reaps it when it was started by this process
            ::usleep(10000);
        }
        if (runningPid(pidPath, marker) == pid) ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, WNOHANG);
    }
    ::unlink(pidPath.c_str());
}

}  // namespace sysconfig
