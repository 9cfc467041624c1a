/*
 * Carries out one HTTP request over a fresh connection and hands back the parsed reply. exchange
 * drives it in a fixed order: connect, TLS handshake and certificate checks when the endpoint asks
 * for them, send, read until the reply is complete, parse. Channel hides whether bytes pass
 * through the bare socket or GnuTLS, and owns both until exchange returns. Failures travel as
 * false or -1 with a message in error. parseUrl stands apart: it fills the tls, host and port
 * fields that exchange relies on.
 */
#include "cli/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace webcfg {
namespace {

// Tells a literal IPv4 or IPv6 address from a name, for startTls. Only the parse result counts;
// raw is scratch space, 16 bytes because that is the size of an IPv6 address.
bool isAddress(const std::string &host) {
    unsigned char raw[16];
    return inet_pton(AF_INET, host.c_str(), raw) == 1 || inet_pton(AF_INET6, host.c_str(), raw) == 1;
}

// The monotonic clock keeps a deadline valid when someone sets the system time during an exchange.
long long nowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A connected blocking socket whose sends and receives time out, or -1.
int connectTo(const Endpoint &endpoint, std::string &error) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int status = getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &found);
    if (status != 0) {
        error = "cannot resolve " + endpoint.host + ": " + gai_strerror(status);
        return -1;
    }
    int fd = -1;
    // Each address that fails appends its reason to this text, so a host with two of them can end
    // as "cannot connect to h port 443: Connection refused: Connection timed out".
    error = "cannot connect to " + endpoint.host + " port " + endpoint.port;
    for (addrinfo *a = found; a && fd < 0; a = a->ai_next) {
        // Non-blocking for the connect alone, so that poll can bound the wait. The limit holds for
        // each address in turn: two silent ones take up to twice timeoutSeconds.
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int failure = 0;
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            failure = errno;
            if (failure == EINPROGRESS) {
                pollfd wait{fd, POLLOUT, 0};
                const int ready = poll(&wait, 1, endpoint.timeoutSeconds * 1000);
                socklen_t size = sizeof failure;
                // A writable socket is not yet a connected one, since a refused connect wakes poll
                // too. SO_ERROR holds the outcome and leaves failure at 0 on success.
                if (ready <= 0) failure = ready == 0 ? ETIMEDOUT : errno;
                else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) failure = errno;
            }
        }
        if (failure) {
            error += std::string(": ") + std::strerror(failure);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) return -1;
    // Blocking again, because the timeouts set below only matter to calls that wait. Left
    // non-blocking, a read with no data yet would give EAGAIN at once, which receive reports as a
    // timeout.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval limit{endpoint.timeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

// The byte stream of one connection: the socket itself, or TLS over it.
class Channel {
public:
    // Takes ownership of fd: the caller must not close it, even when startTls fails.
    explicit Channel(int fd) : fd_(fd) {}
    // The session refers to the credentials and uses the socket, so it is released first and the
    // descriptor last. Both handles are still null on a plain connection.
    ~Channel() {
        if (session_) gnutls_deinit(session_);
        if (credentials_) gnutls_certificate_free_credentials(credentials_);
        close(fd_);
    }
    // A copy would close the same descriptor and free the same TLS handles a second time.
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;

    bool startTls(const Endpoint &endpoint, std::string &error);
    bool send(const std::string &data, std::string &error);
    // Bytes read (0 at the end of the stream), or -1 with error set.
    long receive(char *buffer, size_t size, std::string &error);

private:
    // Returns false in every case so that callers can fail in one statement. GNUTLS_E_AGAIN gets
    // its own words because on this blocking socket it means a socket timeout ran out.
    bool tlsFailed(int status, const char *what, std::string &error) {
        error = std::string(what) + ": " + gnutls_strerror(status);
        if (status == GNUTLS_E_AGAIN) error = std::string(what) + ": no answer in time";
        return false;
    }
    bool pinned(const Endpoint &endpoint, std::string &error);

    int fd_;
    gnutls_session_t session_ = nullptr;
    gnutls_certificate_credentials_t credentials_ = nullptr;
};

bool Channel::startTls(const Endpoint &endpoint, std::string &error) {
    int status = gnutls_certificate_allocate_credentials(&credentials_);
    if (status < 0) return tlsFailed(status, "TLS", error);
    // False only when a fingerprint is given without a caFile; then the chain and the name go
    // unchecked and pinned alone decides. With both given, both checks must pass.
    const bool verified = !endpoint.caFile.empty() || endpoint.fingerprint.empty();
    if (!endpoint.caFile.empty()) {
        status = gnutls_certificate_set_x509_trust_file(credentials_, endpoint.caFile.c_str(), GNUTLS_X509_FMT_PEM);
        // The call returns how many certificates it loaded, so 0, a file without any, is a failure
        // as well, though one with no GnuTLS error text to add.
        if (status <= 0) {
            error = "no certificate to trust in " + endpoint.caFile;
            if (status < 0) error += std::string(": ") + gnutls_strerror(status);
            return false;
        }
    } else if (verified) {
        status = gnutls_certificate_set_x509_system_trust(credentials_);
        if (status < 0) return tlsFailed(status, "the system's certificate authorities", error);
    }
    // No SIGPIPE from a server that goes away while we send.
    if ((status = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL)) < 0 ||
        (status = gnutls_set_default_priority(session_)) < 0 ||
        (status = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_)) < 0)
        return tlsFailed(status, "TLS", error);
    // The server name extension carries DNS names only, so a literal address is not sent in it.
    if (!isAddress(endpoint.host))
        gnutls_server_name_set(session_, GNUTLS_NAME_DNS, endpoint.host.data(), endpoint.host.size());
    // The handshake fails unless the chain is trusted and names the host.
    if (verified) gnutls_session_set_verify_cert(session_, endpoint.host.c_str(), 0);
    gnutls_transport_set_int(session_, fd_);
    gnutls_handshake_set_timeout(session_, static_cast<unsigned>(endpoint.timeoutSeconds) * 1000);
    do {
        status = gnutls_handshake(session_);
    } while (status == GNUTLS_E_INTERRUPTED);
    if (status == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
        gnutls_datum_t why{};
        const unsigned verdict = gnutls_session_get_verify_cert_status(session_);
        gnutls_certificate_verification_status_print(verdict, GNUTLS_CRT_X509, &why, 0);
        error = "the server's certificate is not trusted: ";
        // why.data is allocated by GnuTLS and is not read as a terminated string: its size bounds
        // the copy, and gnutls_free releases it.
        error.append(reinterpret_cast<const char *>(why.data), why.size);
        gnutls_free(why.data);
        return false;
    }
    if (status < 0) return tlsFailed(status, "TLS handshake", error);
    return endpoint.fingerprint.empty() || pinned(endpoint, error);
}

// The fingerprint is checked before anything, the token above all, is sent.
bool Channel::pinned(const Endpoint &endpoint, std::string &error) {
    unsigned count = 0;
    const gnutls_datum_t *chain = gnutls_certificate_get_peers(session_, &count);
    unsigned char digest[32];
    size_t size = sizeof digest;
    // The first certificate of the chain is the server's own; the fingerprint covers that one and
    // no issuer.
    if (!chain || count == 0 || gnutls_fingerprint(GNUTLS_DIG_SHA256, &chain[0], digest, &size) < 0 ||
        size != sizeof digest) {
        error = "the server showed no certificate";
        return false;
    }
    std::string seen;
    char pair[3];
    for (unsigned char byte : digest) {
        // Two upper-case digits per byte, so 10 becomes "0A" and 32 bytes make 64 digits. The
        // comparison below is exact, so endpoint.fingerprint must have this very form.
        std::snprintf(pair, sizeof pair, "%02X", byte);
        seen += pair;
    }
    if (seen == endpoint.fingerprint) return true;
    error = "the server's certificate has the SHA-256 fingerprint " + seen + ", not the one given";
    return false;
}

// Either transport may accept only part of the data, so done moves on by what was taken. An
// interrupted call is repeated with the same pointer and length, as gnutls_record_send requires.
bool Channel::send(const std::string &data, std::string &error) {
    size_t done = 0;
    while (done < data.size()) {
        long sent;
        if (session_) {
            sent = gnutls_record_send(session_, data.data() + done, data.size() - done);
            if (sent == GNUTLS_E_INTERRUPTED) continue;
            if (sent < 0) return tlsFailed(static_cast<int>(sent), "cannot send the request", error);
        } else {
            // MSG_NOSIGNAL turns a closed peer into an EPIPE error; the signal would otherwise end
            // the process by default.
            sent = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0) {
                error = std::string("cannot send the request: ") +
                        (errno == EAGAIN ? "no answer in time" : std::strerror(errno));
                return false;
            }
        }
        done += static_cast<size_t>(sent);
    }
    return true;
}

// Gives exchange the same three results for both transports: a count, 0 at the end, -1 on failure.
// Interrupted reads are repeated here and never reach the caller.
long Channel::receive(char *buffer, size_t size, std::string &error) {
    while (true) {
        if (session_) {
            const long got = gnutls_record_recv(session_, buffer, size);
            if (got == GNUTLS_E_INTERRUPTED) continue;
            // A server that closes without TLS's goodbye ends the reply too;
            // its framing (Content-Length) says whether it was whole.
            if (got == GNUTLS_E_PREMATURE_TERMINATION) return 0;
            if (got < 0) {
                tlsFailed(static_cast<int>(got), "cannot read the reply", error);
                return -1;
            }
            return got;
        }
        const long got = recv(fd_, buffer, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error = std::string("cannot read the reply: ") +
                             (errno == EAGAIN ? "no answer in time" : std::strerror(errno));
        return got;
    }
}

// The value of header name in the head (lines after the status line), or "".
std::string headerValue(const std::string &head, const char *name) {
    const size_t length = std::strlen(name);
    // The first CRLF ends the status line, so the search starts with the line after it. The head
    // keeps its last CRLF, and the size test stops the loop there.
    for (size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();) {
        const size_t start = at + 2, end = head.find("\r\n", start);
        const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // The colon must directly follow the name, so "Content-Length-X: 1" does not match
        // "Content-Length". Case is ignored, and the first match wins.
        if (line.size() > length && line[length] == ':' && strncasecmp(line.c_str(), name, length) == 0) {
            size_t from = length + 1;
            while (from < line.size() && (line[from] == ' ' || line[from] == '\t')) ++from;
            size_t to = line.size();
            while (to > from && (line[to - 1] == ' ' || line[to - 1] == '\t')) --to;
            return line.substr(from, to - from);
        }
        at = end;
    }
    return "";
}

// Joins a chunked body's pieces; false when it is malformed or cut short.
bool unchunk(const std::string &raw, std::string &body) {
    // For "4\r\nWiki\r\n0\r\n\r\n" the size line ends at 1, the data runs from 3 to 7, the CRLF at
    // 7 is checked, and the next size, read at 9, is 0 and ends the body.
    size_t at = 0;
    while (true) {
        const size_t lineEnd = raw.find("\r\n", at);
        if (lineEnd == std::string::npos) return false;
        char *end = nullptr;
        // strtoul stops at the first character that is no hex digit, so a chunk extension after
        // the size is ignored.
        const unsigned long size = std::strtoul(raw.c_str() + at, &end, 16);
        if (end == raw.c_str() + at) return false;
        at = lineEnd + 2;
        if (size == 0) return true;
        // Compares with what is left instead of adding to at, so a huge size cannot overflow the
        // sum.
        if (size > raw.size() - at) return false;
        body.append(raw, at, size);
        at += size;
        if (raw.compare(at, 2, "\r\n") != 0) return false;
        at += 2;
    }
}

// How much of what arrived is the whole reply, once it is known: 0 while
// more is needed (or the end of the stream decides).
size_t wholeReplySize(const std::string &data) {
    // With "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" headEnd is 34, the body starts at
    // 38 and the result is 43. One byte less gives 0, and exchange reads on.
    const size_t headEnd = data.find("\r\n\r\n");
    if (headEnd == std::string::npos) return 0;
    const std::string length = headerValue(data.substr(0, headEnd + 2), "Content-Length");
    if (length.empty()) return 0;
    const unsigned long long size = std::strtoull(length.c_str(), nullptr, 10);
    return size <= data.size() - headEnd - 4 ? headEnd + 4 + static_cast<size_t>(size) : 0;
}

// error is filled in before any check, so it means something only when the result is false.
bool parseReply(const std::string &data, Reply &reply, std::string &error) {
    error = "a malformed reply";
    const size_t headEnd = data.find("\r\n\r\n");
    unsigned status = 0;
    // The minor version, 0 or 1, is matched but not stored, so a good status line counts as one
    // conversion.
    if (headEnd == std::string::npos || std::sscanf(data.c_str(), "HTTP/1.%*1[01] %3u", &status) != 1 ||
        status < 100 || status > 599)
        return false;
    const std::string head = data.substr(0, headEnd + 2);
    reply.status = status;
    reply.contentType = headerValue(head, "Content-Type");
    reply.etag = headerValue(head, "ETag");
    reply.location = headerValue(head, "Location");
    const std::string rest = data.substr(headEnd + 4), length = headerValue(head, "Content-Length");
    // Chunked framing takes precedence over Content-Length. With a length, bytes beyond it are
    // dropped; with neither, everything up to the end of the stream is the body.
    if (strcasecmp(headerValue(head, "Transfer-Encoding").c_str(), "chunked") == 0) {
        reply.body.clear();
        if (!unchunk(rest, reply.body)) return false;
    } else if (!length.empty()) {
        const unsigned long long size = std::strtoull(length.c_str(), nullptr, 10);
        if (size > rest.size()) {
            error = "the reply was cut short";
            return false;
        }
        reply.body = rest.substr(0, static_cast<size_t>(size));
    } else {
        reply.body = rest;
    }
    return true;
}

}  // namespace

// On failure the endpoint may already be partly changed, so use it only after true. Fields other
// than tls, host and port are left alone.
bool parseUrl(const std::string &url, Endpoint &endpoint, std::string &error) {
    error = "not an http:// or https:// URL: " + url;
    size_t at;
    if (url.compare(0, 7, "http://") == 0) {
        endpoint.tls = false;
        at = 7;
    } else if (url.compare(0, 8, "https://") == 0) {
        endpoint.tls = true;
        at = 8;
    } else {
        return false;
    }
    size_t end = url.find('/', at);
    if (end == std::string::npos) end = url.size();
    else if (end + 1 != url.size()) return false;  // the API lies at the server's root
    std::string hostPort = url.substr(at, end - at), port;
    // Brackets keep an IPv6 address's colons apart from the port's: "[::1]:8443" gives host "::1"
    // and port "8443".
    if (!hostPort.empty() && hostPort[0] == '[') {
        const size_t close = hostPort.find(']');
        if (close == std::string::npos) return false;
        endpoint.host = hostPort.substr(1, close - 1);
        if (close + 1 < hostPort.size()) {
            if (hostPort[close + 1] != ':') return false;
            port = hostPort.substr(close + 2);
        }
    } else {
        const size_t colon = hostPort.find(':');
        endpoint.host = hostPort.substr(0, colon);
        if (colon != std::string::npos) port = hostPort.substr(colon + 1);
    }
    if (endpoint.host.empty() || endpoint.host.find_first_of("@ \t") != std::string::npos) return false;
    if (port.empty()) port = endpoint.tls ? "443" : "80";
    // At most five digits reach atoi, so it cannot overflow. A second colon outside brackets, as
    // in "a:1:2", fails here because the port is then "1:2".
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::atoi(port.c_str()) > 65535)
        return false;
    endpoint.port = port;
    return true;
}

bool exchange(const Endpoint &endpoint, const Request &request, Reply &reply, std::string &error) {
    const int fd = connectTo(endpoint, error);
    if (fd < 0) return false;
    Channel channel(fd);
    if (endpoint.tls && !channel.startTls(endpoint, error)) return false;

    // Only an IPv6 address contains a colon here, and the Host header needs back the brackets
    // parseUrl removed: "[::1]:8443".
    const bool bracket = endpoint.host.find(':') != std::string::npos;
    std::string text;
    text.append(request.method).append(" ").append(request.path).append(" HTTP/1.1\r\nHost: ");
    text.append(bracket ? "[" : "").append(endpoint.host).append(bracket ? "]:" : ":").append(endpoint.port);
    text.append("\r\nUser-Agent: webcfg\r\nAccept: application/json\r\nConnection: close\r\n");
    if (!request.token.empty()) text.append("Authorization: Bearer ").append(request.token).append("\r\n");
    if (!request.ifMatch.empty()) text.append("If-Match: ").append(request.ifMatch).append("\r\n");
    // Any method but GET announces its length even with nothing to send, as "Content-Length: 0",
    // so the server need not guess whether a body follows.
    const bool hasBody = !request.body.empty() || std::strcmp(request.method, "GET") != 0;
    if (hasBody) {
        char length[64];
        std::snprintf(length, sizeof length, "Content-Length: %zu\r\n", request.body.size());
        text.append("Content-Type: application/json\r\n").append(length);
    }
    text.append("\r\n").append(request.body);
    if (!channel.send(text, error)) return false;

    // The whole reply within the timeout, however slowly it trickles in.
    const long long deadline = nowMs() + static_cast<long long>(endpoint.timeoutSeconds) * 1000;
    std::string data;
    char buffer[16384];
    while (true) {
        const long got = channel.receive(buffer, sizeof buffer, error);
        if (got < 0) return false;
        if (got == 0) break;
        data.append(buffer, static_cast<size_t>(got));
        // The extra 16384 bytes leave room for the head and chunk framing. The exact limit is
        // applied to the body alone, after parsing.
        if (data.size() > kReplyLimit + 16384) {
            error = "the reply is larger than 2 MiB";
            return false;
        }
        // A reply with a known length ends the loop without waiting for the server to close;
        // others, chunked ones included, run to the end of the stream.
        if (wholeReplySize(data)) break;
        if (nowMs() > deadline) {
            error = "cannot read the reply: no answer in time";
            return false;
        }
    }
    if (!parseReply(data, reply, error)) return false;
    if (reply.body.size() > kReplyLimit) {
        error = "the reply is larger than 2 MiB";
        return false;
    }
    return true;
}

}  // namespace webcfg
