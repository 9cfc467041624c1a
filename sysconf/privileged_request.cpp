/*
 * Hands this process's command line to a helper over a Unix socket and turns the helper's one-byte
 * reply into the exit status. The request is built and measured before a socket is opened, and a
 * reply is awaited only once the whole request has gone out. A request that does not fit gives 2;
 * a failed connection or a missing reply gives 1.
 */
#include "sysconf/privileged_request.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace sysconfig {

int forwardToBroker(const char *socketPath, int argc, char **argv) {
    std::string words;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) words += '\n';
        words += argv[i];
    }
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    // The path must be shorter than sun_path, so that the zeroed structure still ends it with NUL.
    if (words.size() >= kRequestLimit || std::strlen(socketPath) >= sizeof to.sun_path) {
        std::fprintf(stderr, "sysconf: request too long for the privileged helper\n");
        return 2;
    }
    std::memcpy(to.sun_path, socketPath, std::strlen(socketPath));
    // SOCK_SEQPACKET keeps message boundaries, so the words need no length or end mark.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        std::fprintf(stderr, "sysconf: the daemon's privileged helper (%s) cannot be reached: %s\n", socketPath,
                     std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return 1;
    }
    iovec piece{words.data(), words.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(2 * sizeof(int));
    // The kernel gives the receiver its own duplicates of these descriptors, so output need not
    // pass back through this socket.
    const int handed[2] = {1, 2};
    std::memcpy(CMSG_DATA(rights), handed, sizeof handed);
    unsigned char status = 1;
    ssize_t got = -1;
    if (::sendmsg(fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(words.size())) {
        do got = ::recv(fd, &status, 1, 0);
        while (got < 0 && errno == EINTR);
    }
    ::close(fd);
    if (got == 1) return status;
    std::fprintf(stderr, "sysconf: the daemon's privileged helper gave no status\n");
    return 1;
}

}  // namespace sysconfig
