/*
 * Resolves a host and tries its addresses in turn with a non-blocking connect, closing each socket
 * without sending anything, since only reachability counts.
 */
#include "daemon/operations/fleet_probe.h"

#include "fleet/protocol.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace webcfgd {

bool tcpProbe(const std::string &hostPort, int timeoutMs) {
    std::string host;
    unsigned port = 0;
    if (!fleet::splitHostPort(hostPort, host, port)) return false;
    char service[8];
    std::snprintf(service, sizeof service, "%u", port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), service, &hints, &found) != 0) return false;
    bool reached = false;
    // Stops at the first address that accepts. timeoutMs applies to each address anew: two silent
    // ones at 1000 ms take 2 s.
    for (addrinfo *a = found; a && !reached; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            reached = true;
        } else if (errno == EINPROGRESS) {
            pollfd wait{fd, POLLOUT, 0};
            int error = 0;
            socklen_t size = sizeof error;
            // poll also wakes for a refused connection, so SO_ERROR tells the two apart: it is 0
            // only when the connection was established.
            reached = poll(&wait, 1, timeoutMs) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
                      error == 0;
        }
        close(fd);
    }
    freeaddrinfo(found);
    return reached;
}

}  // namespace webcfgd
