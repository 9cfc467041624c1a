// The reference for webcfgd over HTTP: a bare libmicrohttpd server with
// webcfgd's flags and limits that answers every request with the same bytes
// (body and headers captured from webcfgd), from one response made at start
// and queued again for each request. What webcfgd does beyond it (sessions,
// routes, body parsing, its reply cache, hook calls) is what the ratio of
// the two measures.
//
//   bare_server PORT BODY_FILE HEADER_FILE [KEY_FILE CERT_FILE]
// HEADER_FILE is what curl -D wrote; its status line and the headers
// libmicrohttpd writes itself (Content-Length, Date, Connection) are left
// out. With a PEM key and certificate the port speaks HTTPS through
// libmicrohttpd's GnuTLS, with webcfgd's priorities: the reference for
// webcfgd's HTTPS listener given the same key and certificate. Runs until
// SIGTERM or SIGINT.
#include "daemon/transport/tls.h"

#include <microhttpd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <strings.h>

namespace {

// webcfgd's own (daemon/transport/server.cpp).
constexpr unsigned kConnectionLimit = 384;
constexpr unsigned kPerClientLimit = 32;
constexpr size_t kConnectionMemory = 32 * 1024;
constexpr unsigned kIdleSeconds = 10;

std::string readFile(const char *path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool writtenByTheServer(const std::string &name) {
    for (const char *own : {"Content-Length", "Date", "Connection", "Transfer-Encoding"})
        if (strcasecmp(name.c_str(), own) == 0) return true;
    return false;
}

// The request is read to its end, as webcfgd reads a hook call's body,
// and then answered.
MHD_Result answer(void *cls, MHD_Connection *connection, const char *, const char *, const char *, const char *,
                  size_t *uploadSize, void **context) {
    static int started;
    if (!*context) {
        *context = &started;
        return MHD_YES;
    }
    if (*uploadSize) {
        *uploadSize = 0;
        return MHD_YES;
    }
    return MHD_queue_response(connection, MHD_HTTP_OK, static_cast<MHD_Response *>(cls));
}

volatile sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4 && argc != 6) {
        std::fprintf(stderr, "usage: bare_server PORT BODY_FILE HEADER_FILE [KEY_FILE CERT_FILE]\n");
        return 2;
    }
    const bool tls = argc == 6;
    static std::string key = tls ? readFile(argv[4]) : "", cert = tls ? readFile(argv[5]) : "";
    static std::string body = readFile(argv[2]);
    MHD_Response *response =
        MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_PERSISTENT);
    std::istringstream headers(readFile(argv[3]));
    std::string line;
    std::getline(headers, line);  // the status line
    while (std::getline(headers, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = line.substr(0, colon);
        const std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
        if (!writtenByTheServer(name)) MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    // webcfgd's (poll(), not epoll: see startListener there).
    const unsigned flags = MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_ERROR_LOG | MHD_ALLOW_SUSPEND_RESUME |
                           (tls ? MHD_USE_TLS : 0);
    MHD_Daemon *daemon = MHD_start_daemon(
        flags, static_cast<uint16_t>(std::atoi(argv[1])), nullptr, nullptr, &answer, response,
        MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit, MHD_OPTION_PER_IP_CONNECTION_LIMIT, kPerClientLimit,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
        // The port was free a moment ago, but the load of an earlier run may
        // have left it in TIME_WAIT as a client's.
        MHD_OPTION_LISTENING_ADDRESS_REUSE, 1u,
        // As webcfgd: unused TLS options end the list for plain HTTP.
        tls ? MHD_OPTION_HTTPS_MEM_KEY : MHD_OPTION_END, key.c_str(), MHD_OPTION_HTTPS_MEM_CERT, cert.c_str(),
        MHD_OPTION_HTTPS_PRIORITIES, webcfgd::kTlsPriorities, MHD_OPTION_END);
    if (!daemon) {
        std::fprintf(stderr, "bare_server: cannot listen on port %s%s\n", argv[1], tls ? " (HTTPS)" : "");
        return 1;
    }
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    std::printf("bare_server: serving %s on port %s\n", tls ? "HTTPS" : "HTTP", argv[1]);
    std::fflush(stdout);
    while (!gStop) pause();
    MHD_stop_daemon(daemon);
    MHD_destroy_response(response);
    return 0;
}
