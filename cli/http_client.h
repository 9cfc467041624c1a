// One HTTP/1.1 exchange with the daemon: a connection per request, plain
// or over TLS, every read bounded and every wait timed.
#pragma once

#include <string>

namespace webcfg {

// Where the daemon is and how its certificate is trusted. Over https the
// certificate must be signed by caFile's certificates (the daemon's own
// self-signed one does), or have the SHA-256 fingerprint given, or, with
// neither, be trusted by the system's authorities; its name must match host
// unless only the fingerprint is given.
struct Endpoint {
    bool tls = false;
    std::string host;        // a name or an address, without brackets
    std::string port;
    std::string caFile;
    std::string fingerprint; // 64 hex digits, colons removed, upper case
    int timeoutSeconds = 60;
};

// Splits http[s]://host[:port][/] into the endpoint. False when the URL is
// not one of those.
bool parseUrl(const std::string &url, Endpoint &endpoint, std::string &error);

struct Request {
    const char *method = "GET";
    std::string path;        // from the server's root: "/api/status"
    std::string token;
    std::string body;        // sent as application/json when not empty
    std::string ifMatch;
};

struct Reply {
    unsigned status = 0;
    std::string contentType, etag, location;
    std::string body;
};

// The biggest reply taken; a longer one is a transport failure.
constexpr size_t kReplyLimit = 2 * 1024 * 1024;

// False when the exchange failed below HTTP (no connection, no trust, a
// timeout, a malformed or oversized reply); error says why.
bool exchange(const Endpoint &endpoint, const Request &request, Reply &reply, std::string &error);

}  // namespace webcfg
