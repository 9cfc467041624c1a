/*
 * Asks a DNS resolver on the loopback address over UDP and judges it by its replies. dnsQuestion
 * builds the packets, and replies are matched by id and by the bit that marks a response. Two of
 * the functions repeat one question until a deadline, one asks once for the response code, and one
 * asks a whole list with a bounded number in flight. Each call opens its own UdpSocket, so no
 * state lasts from one call to the next.
 */
#include "sysconf/dns_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

namespace sysconfig {
namespace {

constexpr unsigned short kTypeA = 1, kTypeAAAA = 28;

// Monotonic, so a change of the system's clock neither stretches nor cuts a wait.
long long nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Owns the descriptor, which is -1 when socket or connect failed; callers test fd() before use.
// Connecting a UDP socket sends nothing but fixes the peer, so recv takes datagrams from that port
// only.
class UdpSocket {
public:
    explicit UdpSocket(int port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~UdpSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    UdpSocket(const UdpSocket &) = delete;
    UdpSocket &operator=(const UdpSocket &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Answers carry the question's id; each id is counted once.
size_t collect(int fd, std::vector<bool> &seen, size_t expected, long long deadline) {
    size_t count = 0;
    while (count < expected) {
        const long long left = deadline - nowMs();
        if (left <= 0) break;
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
        unsigned char reply[512];
        const ssize_t got = ::recv(fd, reply, sizeof reply, 0);
        // A DNS header is 12 bytes. A recv that fails with -1, as it can when nothing listens on
        // the port, also lands here and the wait goes on.
        if (got < 12) continue;
        const size_t id = static_cast<size_t>(reply[0] << 8 | reply[1]);
        if ((reply[2] & 0x80) && id < seen.size() && !seen[id]) {
            seen[id] = true;
            ++count;
        }
    }
    return count;
}

}  // namespace

// "a.bc" is written as 1 a 2 b c 0, and with 12 bytes of header and 4 of type and class makes 22.
// The result is empty for an empty label, as in "a..b", and for a label or name over DNS's limits,
// so callers can test for that; one trailing dot is accepted.
std::vector<unsigned char> dnsQuestion(unsigned short id, const std::string &name, unsigned short type) {
    std::vector<unsigned char> q = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id), 0x01, 0x00,
                                    0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    while (start < name.size()) {
        size_t end = name.find('.', start);
        if (end == std::string::npos) end = name.size();
        const size_t length = end - start;
        if (length == 0 || length > 63) return {};
        q.push_back(static_cast<unsigned char>(length));
        q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(end));
        start = end + 1;
    }
    if (q.size() > 12 + 254) return {};
    q.insert(q.end(), {0, static_cast<unsigned char>(type >> 8), static_cast<unsigned char>(type), 0, 1});
    return q;
}

bool waitForAnswer(int port, const std::string &name, int timeoutMs) {
    UdpSocket socket(port);
    if (socket.fd() < 0) return false;
    const long long deadline = nowMs() + timeoutMs;
    const std::vector<unsigned char> question = dnsQuestion(0, name, kTypeA);
    while (nowMs() < deadline) {
        // Every round asks with id 0, so a late answer to an earlier round counts as well.
        std::vector<bool> seen(1, false);
        ::send(socket.fd(), question.data(), question.size(), 0);
        const long long wait = std::min(deadline, nowMs() + 100);
        if (collect(socket.fd(), seen, 1, wait) == 1) return true;
        ::usleep(static_cast<useconds_t>(std::max(0LL, wait - nowMs()) * 1000));
    }
    return false;
}

// Once the child has exited, waitpid reaps it here: its status is gone for the caller, and later
// calls give false too. Zero and negative values are refused because waitpid reads them as a group
// or any child.
bool childAlive(int child) {
    int status = 0;
    return child > 0 && ::waitpid(child, &status, WNOHANG) == 0;
}

bool waitForChildAnswer(int port, const std::string &name, const unsigned char (&mark)[4], int child, int timeoutMs) {
    UdpSocket socket(port);
    const std::vector<unsigned char> question = dnsQuestion(0x7eed, name, kTypeA);
    if (socket.fd() < 0 || question.empty()) return false;
    const long long deadline = nowMs() + timeoutMs;
    while (nowMs() < deadline && childAlive(child)) {
        ::send(socket.fd(), question.data(), question.size(), 0);
        const long long wait = std::min(deadline, nowMs() + 100);
        for (long long left = wait - nowMs(); left > 0; left = wait - nowMs()) {
            pollfd pfd{socket.fd(), POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
            unsigned char reply[512];
            const ssize_t got = ::recv(socket.fd(), reply, sizeof reply, 0);
            // One answer record, last in the reply (the question has no
            // OPT record): its four bytes of data end the reply.
            if (got < 16 || reply[0] != 0x7e || reply[1] != 0xed || !(reply[2] & 0x80) || (reply[6] | reply[7]) == 0)
                continue;
            const unsigned char *data = reply + got - 4;
            // The child is tested again on a match, as it may have exited since the round began.
            if (data[0] == mark[0] && data[1] == mark[1] && data[2] == mark[2] && data[3] == mark[3])
                return childAlive(child);
        }
    }
    return false;
}

int answerCode(int port, const std::string &name, int timeoutMs) {
    UdpSocket socket(port);
    const std::vector<unsigned char> question = dnsQuestion(0x5eed, name, kTypeA);
    if (socket.fd() < 0 || question.empty() || ::send(socket.fd(), question.data(), question.size(), 0) <= 0) return -1;
    const long long deadline = nowMs() + timeoutMs;
    for (long long left = timeoutMs; left > 0; left = deadline - nowMs()) {
        pollfd pfd{socket.fd(), POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
        unsigned char reply[512];
        const ssize_t got = ::recv(socket.fd(), reply, sizeof reply, 0);
        // The response code is the low four bits of this byte: 0x83 gives 3, no such name.
        if (got >= 12 && reply[0] == 0x5e && reply[1] == 0xed && (reply[2] & 0x80)) return reply[3] & 0x0f;
    }
    return -1;
}

size_t askNames(int port, const std::vector<std::string> &names, int timeoutMs) {
    if (names.empty()) return 0;
    UdpSocket socket(port);
    if (socket.fd() < 0) return 0;
    // A few questions in flight at a time: a burst of hundreds would overrun
    // the resolver's socket buffer and be lost.
    constexpr size_t kInFlight = 64;
    // An id has 16 bits, so names after the first 32768 are not asked.
    const size_t questions = std::min<size_t>(names.size() * 2, 65536);
    // True means no answer is awaited; an id turns false once its question is sent, so collect
    // passes over the rest. The name at index 3 has ids 6 for A and 7 for AAAA.
    std::vector<bool> seen(questions, true);
    const long long deadline = nowMs() + timeoutMs;
    size_t next = 0, sent = 0, answered = 0;
    while (next < questions || answered < sent) {
        while (next < questions && sent - answered < kInFlight) {
            const std::vector<unsigned char> q =
                dnsQuestion(static_cast<unsigned short>(next), names[next / 2], next % 2 ? kTypeAAAA : kTypeA);
            if (!q.empty() && ::send(socket.fd(), q.data(), q.size(), 0) > 0) {
                seen[next] = false;
                ++sent;
            }
            ++next;
        }
        if (nowMs() >= deadline) break;
        // Waits for one answer, which frees one place for the next question; a lost answer keeps
        // its place until the deadline.
        const size_t got = collect(socket.fd(), seen, 1, deadline);
        if (got == 0) break;
        answered += got;
    }
    return answered;
}

}  // namespace sysconfig
