/*
 * Splits the daemon's rights between two processes: a helper forked early keeps them and runs
 * sysconf on request, while the daemon goes on with the right to bind low ports.
 * startPrivilegedSysconf() opens the socket, forks helperLoop() and only then drops capabilities;
 * helperLoop() accepts connections and forks serve() for each. serve() receives the command and
 * two descriptors in one message, checks them and answers with one status byte. A pipe held open
 * by the daemon tells the helper when to end.
 */
#include "daemon/privileged_sysconf.h"

#include "sysconf/privileged_request.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace webcfgd {
namespace {

// Version 3 of the interface spreads the capabilities over two words of 32 bits: CAP_NET_ADMIN,
// number 12, is bit 12 of data[0].
struct Capabilities {
    __user_cap_data_struct data[2]{};
    bool has(int cap) const { return data[cap / 32].effective & (1u << (cap % 32)); }
};

bool readCapabilities(Capabilities &caps) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, caps.data) == 0;
}

// The daemon keeps what binding its ports needs; its children get nothing.
bool keepOnlyBinding() {
    // The inheritable set stays zero and the ambient set is cleared, so an executed program gets
    // nothing from the daemon. capset() cannot add a permitted capability: a daemon started
    // without CAP_NET_BIND_SERVICE fails here. Both calls act on the calling thread only, hence no
    // other may run yet.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    const uint32_t bit = 1u << (CAP_NET_BIND_SERVICE % 32);
    data[CAP_NET_BIND_SERVICE / 32].effective = data[CAP_NET_BIND_SERVICE / 32].permitted = bit;
    return ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) == 0 &&
           ::syscall(SYS_capset, &header, data) == 0;
}

// The request is compared whole, length included, before serve() splits it at its newlines, so a
// listed command with one more word does not match.
bool allowed(const char *words, size_t length) {
    for (const char *command : sysconfig::kBrokeredCommands)
        if (std::strlen(command) == length && std::memcmp(command, words, length) == 0) return true;
    return false;
}

// One asker: its request checked, sysconf run with its output and error,
// the status sent back. Runs in a process of its own.
[[noreturn]] void serve(int connection) {
    ::signal(SIGCHLD, SIG_DFL);
    ucred peer{};
    socklen_t peerLength = sizeof peer;
    char words[sysconfig::kRequestLimit + 1] = {};
    iovec piece{words, sysconfig::kRequestLimit};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(connection, &message, MSG_CMSG_CLOEXEC);
    int handed[2] = {-1, -1};
    const cmsghdr *rights = got > 0 ? CMSG_FIRSTHDR(&message) : nullptr;
    if (rights && rights->cmsg_level == SOL_SOCKET && rights->cmsg_type == SCM_RIGHTS &&
        rights->cmsg_len == CMSG_LEN(2 * sizeof(int)))
        std::memcpy(handed, CMSG_DATA(rights), sizeof handed);
    // The answer to a refused request; it stands unless the checks below pass.
    unsigned char status = 2;
    // Only the daemon's own user asks; only the listed commands run.
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) == 0 && peer.uid == ::getuid() &&
        got > 0 && !(message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) && handed[1] >= 0 &&
        allowed(words, static_cast<size_t>(got))) {
        const char *argv[4] = {"sysconf", nullptr, nullptr, nullptr};
        int count = 1;
        // At most two words go in, so that the last slot stays null for execvp(): "a", a newline
        // and "b" give sysconf, a, b, null.
        for (char *word = words; word && count < 3; ++count) {
            argv[count] = word;
            word = std::strchr(word, '\n');
            if (word) *word++ = '\0';
        }
        const pid_t child = ::fork();
        if (child == 0) {
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(handed[0], 1);
            ::dup2(handed[1], 2);
            ::execvp("sysconf", const_cast<char *const *>(argv));
            _exit(127);
        }
        int ended = 0;
        // The wait needs the default SIGCHLD set at the top of serve(): under the SIG_IGN
        // inherited from helperLoop() the child would be reaped unseen, waitpid() would fail and
        // ended would stay 0, a false success.
        while (child > 0 && ::waitpid(child, &ended, 0) < 0 && errno == EINTR) {
        }
        // A failed fork gives 1, a failed exec 127, and death by a signal 128 plus its number, so
        // SIGKILL gives 137.
        status = child < 0 ? 1 : WIFEXITED(ended) ? static_cast<unsigned char>(WEXITSTATUS(ended))
                                                  : static_cast<unsigned char>(128 + WTERMSIG(ended));
    }
    ::send(connection, &status, 1, MSG_NOSIGNAL);
    _exit(0);
}

[[noreturn]] void helperLoop(int listening, int daemonAlive, pid_t daemon) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
    // The daemon may have died before prctl() took effect, and then no signal would come; a
    // changed parent shows that.
    if (::getppid() != daemon) _exit(0);
    // Nothing of the daemon's: not its store, not its sockets.
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != listening && fd != daemonAlive) ::close(fd);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
    ::signal(SIGCHLD, SIG_IGN);  // the askers' processes reap themselves
    for (;;) {
        pollfd watch[2] = {{listening, POLLIN, 0}, {daemonAlive, POLLIN, 0}};
        if (::poll(watch, 2, -1) < 0) {
            if (errno == EINTR) continue;
            _exit(1);
        }
        // Any event will do: nothing is written to the pipe, and the closing of its other end
        // shows as POLLHUP, which poll() reports unasked.
        if (watch[1].revents) _exit(0);  // the daemon is gone
        if (!(watch[0].revents & POLLIN)) continue;
        const int connection = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        // A process per connection keeps a long command from holding up the next. If fork() fails,
        // the connection closes without a status byte.
        if (::fork() == 0) {
            ::close(listening);
            ::close(daemonAlive);
            serve(connection);
        }
        ::close(connection);
    }
}

}  // namespace

bool startPrivilegedSysconf(const std::string &stateFolder, std::string &error) {
    // Root regains every capability at each exec: what it gave up would come
    // back in its children. Run as root (development), the daemon stays as
    // it was.
    Capabilities caps;
    if (::getuid() == 0 || !readCapabilities(caps) || !caps.has(CAP_NET_ADMIN)) return true;
    const std::string path = stateFolder + "/" + sysconfig::kBrokerSocketName;
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    if (path.size() >= sizeof at.sun_path) {
        error = "the state folder's path is too long for the sysconf helper's socket";
        return false;
    }
    std::memcpy(at.sun_path, path.c_str(), path.size());
    ::unlink(path.c_str());
    // The socket is the daemon's user's alone (its umask is 077).
    const int listening = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    int alive[2] = {-1, -1};
    if (listening < 0 || ::bind(listening, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(listening, 16) != 0 || ::pipe2(alive, O_CLOEXEC) != 0) {
        error = "cannot start the sysconf helper at " + path + ": " + std::strerror(errno);
        return false;
    }
    ::unsetenv(sysconfig::kBrokerVariable);
    const pid_t daemon = ::getpid();
    // The socket already listens, so a request made right after this function returns waits in its
    // queue. The variable naming it is cleared before the fork and set after it, so the daemon's
    // children see it but the helper's do not.
    const pid_t helper = ::fork();
    if (helper < 0) {
        error = std::string("cannot start the sysconf helper: ") + std::strerror(errno);
        return false;
    }
    if (helper == 0) {
        ::close(alive[1]);
        helperLoop(listening, alive[0], daemon);
    }
    ::close(listening);
    ::close(alive[0]);  // alive[1] stays open, without a name, as long as the daemon runs
    // Only after the fork, as the helper has to inherit the full set.
    if (!keepOnlyBinding()) {
        error = std::string("cannot give up the daemon's capabilities: ") + std::strerror(errno);
        return false;
    }
    ::setenv(sysconfig::kBrokerVariable, path.c_str(), 1);
    return true;
}

}  // namespace webcfgd
