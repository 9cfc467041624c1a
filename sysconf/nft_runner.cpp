#include "sysconf/nft_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char **environ;

namespace sysconfig {

int runNft(const std::string &nft, bool checkOnly, const std::string &file, std::string &message) {
    // Asked first: where posix_spawn forks without waiting for the exec,
    // a missing program shows only as the child's status 127.
    if (::access(nft.c_str(), X_OK) != 0) {
        message = "cannot run " + nft + ": " + std::strerror(errno);
        return 127;
    }
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        message = std::string("pipe: ") + std::strerror(errno);
        return 127;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    std::string check = "-c", from = "-f", path = file, name = "nft";
    char *withCheck[] = {name.data(), check.data(), from.data(), path.data(), nullptr};
    char *withoutCheck[] = {name.data(), from.data(), path.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, nft.c_str(), &actions, nullptr,
                                    checkOnly ? withCheck : withoutCheck, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        message = "cannot run " + nft + ": " + std::strerror(spawned);
        return 127;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (message.size() < 65536) message.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return 127;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    message += "nft ended by signal " + std::to_string(WTERMSIG(status));
    return 128;
}

}  // namespace sysconfig
