#include "daemon/transport/server.h"

#include "config/document.h"
#include "daemon/api/etag.h"
#include "daemon/api/field_checks.h"
#include "daemon/api/history_api.h"
#include "daemon/api/routes.h"
#include "daemon/operations/apply.h"
#include "daemon/operations/safe_mode.h"
#include "daemon/operations/versions.h"
#include "daemon/transport/body.h"
#include "daemon/transport/compressed_page.h"
#include "daemon/transport/exchange.h"
#include "daemon/transport/problem.h"
#include "daemon/transport/request_checks.h"
#include "daemon/transport/request_metrics.h"
#include "daemon/transport/tls.h"
#include "host/ruvo_host.h"
#include "store/apmib_store.h"

#include <arpa/inet.h>
#include <linux/netfilter_ipv4.h>
#include <cjson/cJSON.h>
#include <microhttpd.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace webcfgd {

namespace {

// Per listener. An address may hold 32 connections (a browser opens a
// handful, a load test 32); past the shedding mark (below this limit) new
// connections push out waiting ones of the address that holds the most, and
// the deadlines free what the rest hold within seconds.
constexpr unsigned kListenerFlags =
    MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_ERROR_LOG | MHD_ALLOW_SUSPEND_RESUME;
constexpr unsigned kConnectionLimit = 384;
constexpr unsigned kPerClientLimit = 32;
constexpr size_t kConnectionMemory = 32 * 1024;
constexpr unsigned kIdleSeconds = 10;
constexpr size_t kMaxDiscard = 1024 * 1024;
constexpr unsigned kMisdirected = 421;
constexpr size_t kMaxQueryArguments = 8;  // no route takes more

// Every reply: the pages run no inline script or style and are never
// framed; nothing is sniffed or told where it came from.
constexpr const char *kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

bool startsWith(const char *text, const char *prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Why the caller may not change the configuration now ("" when it may): a
// safe window of another session holds changes back until it closes. Reads
// change nothing; the window's own routes, the password and the tokens are
// not the configuration.
std::string changeRefusal(const Route &route, const std::string &name, const std::string &token) {
    SafeMode *safe = safeMode();
    // A counter's reset changes no configuration a window could undo.
    if (!safe || readsOnly(route, name) || startsWith(name.c_str(), "safe/") || name == "password" ||
        startsWith(name.c_str(), "v1/tokens") || startsWith(name.c_str(), "v1/counters/"))
        return "";
    return safe->refusal(token);
}

std::string addressText(const sockaddr *sa) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (sa && sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, text, sizeof text);
    else if (sa && sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, text, sizeof text);
    return canonicalAddress(text).empty() ? text : canonicalAddress(text);
}

std::string clientAddress(MHD_Connection *connection) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    return addressText(info ? info->client_addr : nullptr);
}

// The address the client reached us on.
std::string localAddress(MHD_Connection *connection) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (!info || getsockname(info->connect_fd, reinterpret_cast<sockaddr *>(&local), &size) != 0) return "";
    return addressText(reinterpret_cast<const sockaddr *>(&local));
}

// The address the client connected to when the router's firewall redirected
// the connection here (NAT loopback to remote management: the WAN address),
// as conntrack keeps it; "" when it was not redirected or is not known.
std::string aimedAddress(MHD_Connection *connection) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    sockaddr_in original{};
    socklen_t size = sizeof original;
    if (!info || getsockopt(info->connect_fd, SOL_IP, SO_ORIGINAL_DST, &original, &size) != 0 ||
        original.sin_family != AF_INET)
        return "";
    return addressText(reinterpret_cast<const sockaddr *>(&original));
}

// What every request of a connection shares, taken once when it opens: the
// addresses at both ends do not change while it lives. Its requests are
// handled one after the other, on one thread.
struct ConnectionFacts {
    std::string client;
    std::string local;
    // The verdict of the Host check for the last Host header seen: a
    // function of the header, the local address and the router's names.
    bool hostChecked = false;
    bool hostOurs = false;
    std::string checkedHost;
};

ConnectionFacts *factsOf(MHD_Connection *connection) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<ConnectionFacts *>(info->socket_context) : nullptr;
}

bool hostAllowed(MHD_Connection *connection, const std::string &host, const std::string &local,
                 const std::vector<std::string> &names) {
    ConnectionFacts *facts = factsOf(connection);
    if (facts && facts->hostChecked && facts->checkedHost == host) return facts->hostOurs;
    bool ours = hostIsOurs(host, names, local);
    // Asked of the kernel only for an address that is not the local one.
    if (!ours && !canonicalAddress(hostOf(host)).empty()) ours = hostIsOurs(host, names, local, aimedAddress(connection));
    if (facts) {
        facts->checkedHost = host;
        facts->hostOurs = ours;
        facts->hostChecked = true;
    }
    return ours;
}

// The token of "Authorization: Bearer <token>", or "".
std::string bearerToken(MHD_Connection *connection) {
    const char *value = requestHeader(connection, MHD_HTTP_HEADER_AUTHORIZATION);
    if (!value || strncasecmp(value, "Bearer ", 7) != 0) return "";
    std::string token(value + 7);
    const size_t start = token.find_first_not_of(' ');
    const size_t end = token.find_last_not_of(" \t");
    return start == std::string::npos ? "" : token.substr(start, end - start + 1);
}

constexpr size_t kLoggedChars = 200;

// Printable form of outside text for the log, at most kLoggedChars.
char *appendPrintable(char *out, const std::string &text) {
    const size_t n = std::min(text.size(), kLoggedChars);
    for (size_t i = 0; i < n; ++i)
        *out++ = std::isprint(static_cast<unsigned char>(text[i])) ? text[i] : '?';
    return out;
}

void addCommonHeaders(MHD_Response *response, const char *type, const char *caching) {
    if (type) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);  // none for 204
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, caching);
    MHD_add_response_header(response, "Content-Security-Policy", kContentSecurityPolicy);
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
}

int queued(MHD_Connection *connection, Server::Exchange &ex, unsigned status, MHD_Result result) {
    if (result == MHD_YES) ex.status = status;
    if (ex.deadlines) ex.deadlines->clientsTurn(connection);
    return result;
}

// Queues the response with the headers every answer carries, and releases
// it. From here it is the client's turn to take the reply.
int queue(MHD_Connection *connection, Server::Exchange &ex, unsigned status, MHD_Response *response,
          const char *type, const char *caching) {
    addCommonHeaders(response, type, caching);
    const MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued(connection, ex, status, result);
}

std::string bodyLimitText(const Route *route) {
    return "request body over " + std::to_string(routeBodyLimit(route) / 1024) + " KiB";
}

MHD_Response *jsonResponse(const std::string &body) {
    return MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
}

int redirectToHttps(MHD_Connection *connection, Server::Exchange &ex, uint16_t tlsPort) {
    std::string host = hostOf(ex.host);
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    std::string location = "https://" + host;
    if (tlsPort != 443) location.append(":").append(std::to_string(tlsPort));
    location += ex.url;
    MHD_Response *response = jsonResponse(jsonObject({{"error", "use HTTPS"}, {"location", location}}));
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_LOCATION, location.c_str());
    return queue(connection, ex, MHD_HTTP_PERMANENT_REDIRECT, response, "application/json", "no-store");
}

bool parseListen(const std::string &listen, sockaddr_storage &addr, std::string &error) {
    std::string host, port;
    if (!listen.empty() && listen[0] == '[') {
        const size_t close = listen.find("]:");
        if (close == std::string::npos) {
            error = "wants HOST:PORT or [ADDRESS]:PORT";
            return false;
        }
        host = listen.substr(1, close - 1);
        port = listen.substr(close + 2);
    } else {
        const size_t colon = listen.rfind(':');
        if (colon == std::string::npos) {
            error = "wants HOST:PORT";
            return false;
        }
        host = listen.substr(0, colon);
        port = listen.substr(colon + 1);
    }
    // Serving every address must be asked for by name (0.0.0.0).
    if (host.empty() || port.empty()) {
        error = "wants both a host and a port";
        return false;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
        error = "cannot resolve " + listen;
        return false;
    }
    std::memcpy(&addr, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    return true;
}

MHD_Result onAccess(void *cls, MHD_Connection *connection, const char *url, const char *method, const char *,
                    const char *upload, size_t *uploadSize, void **context) {
    const auto *listener = static_cast<const Server::Listener *>(cls);
    return listener->server->handle(*listener, connection, url, method, upload, uploadSize, context) == MHD_YES
               ? MHD_YES
               : MHD_NO;
}

void onCompleted(void *cls, MHD_Connection *connection, void **context, MHD_RequestTerminationCode) {
    static_cast<Server::Listener *>(cls)->server->completed(connection, context);
}

void onConnection(void *cls, MHD_Connection *connection, void **socketContext, MHD_ConnectionNotificationCode code) {
    ConnectionDeadlines &deadlines = static_cast<Server::Listener *>(cls)->server->deadlines();
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        auto *facts = new ConnectionFacts;
        facts->client = clientAddress(connection);
        facts->local = localAddress(connection);
        *socketContext = facts;
        deadlines.opened(connection, info ? info->connect_fd : -1, facts->client);
    } else {
        deadlines.closed(connection);
        delete static_cast<ConnectionFacts *>(*socketContext);
        *socketContext = nullptr;
    }
}

uint16_t portOf(MHD_Daemon *daemon) {
    const MHD_DaemonInfo *info = daemon ? MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT) : nullptr;
    return info ? info->port : 0;
}

}  // namespace

const char *requestHeader(MHD_Connection *connection, const char *name) {
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

MHD_Response *prepareJsonReply(const std::string &body) {
    MHD_Response *response = jsonResponse(body);
    if (response) addCommonHeaders(response, "application/json", "no-store");
    return response;
}

int sendJson(MHD_Connection *connection, Server::Exchange &ex, unsigned status, const std::string &body,
             const std::string &etag, const std::string &location, const char *type) {
    const bool problem = status >= 400;
    MHD_Response *response = status == MHD_HTTP_NO_CONTENT
                                 ? MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT)
                                 : jsonResponse(problem ? problemBody(status, body) : body);
    if (!response) return MHD_NO;
    if (!etag.empty()) MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, etag.c_str());
    if (!location.empty()) MHD_add_response_header(response, MHD_HTTP_HEADER_LOCATION, location.c_str());
    const char *sent = status == MHD_HTTP_NO_CONTENT ? nullptr : problem ? kProblemType : type ? type : "application/json";
    return queue(connection, ex, status, response, sent, "no-store");
}

int sendError(MHD_Connection *connection, Server::Exchange &ex, unsigned status, const char *message) {
    return sendJson(connection, ex, status, jsonObject({{"error", message}}));
}

int sendError(MHD_Connection *connection, Server::Exchange &ex, unsigned status, const std::string &message) {
    return sendError(connection, ex, status, message.c_str());
}

int sendRetryLater(MHD_Connection *connection, Server::Exchange &ex, Clock::duration wait) {
    const long long seconds =
        std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
    MHD_Response *response = jsonResponse(problemBody(
        MHD_HTTP_TOO_MANY_REQUESTS,
        jsonObject({{"error", "too many login attempts; try again in a moment"}}, "retryAfter", seconds)));
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, std::to_string(seconds).c_str());
    return queue(connection, ex, MHD_HTTP_TOO_MANY_REQUESTS, response, kProblemType, "no-store");
}

std::string jsonObject(std::initializer_list<JsonMember> members, const char *numberName, long long number) {
    cJSON *root = cJSON_CreateObject();
    for (const JsonMember &member : members) cJSON_AddItemToObject(root, member.name, cJSON_CreateString(member.value));
    if (numberName) cJSON_AddItemToObject(root, numberName, cJSON_CreateNumber(static_cast<double>(number)));
    char *text = cJSON_PrintUnformatted(root);
    std::string out = text ? text : "{}";
    std::free(text);
    cJSON_Delete(root);
    return out;
}

// ---- Server -----------------------------------------------------------------

bool Server::startListener(Listener &listener, const std::string &listen, bool tls, std::string &error) {
    sockaddr_storage addr{};
    if (!parseListen(listen, addr, error)) {
        error = (tls ? "--listen-tls " : "--listen ") + error;
        return false;
    }
    listener.server = this;
    listener.tls = tls;
    // poll(), not epoll: libmicrohttpd 0.9.75 takes at most 128 epoll
    // events a call and, when a call brings exactly that many, waits again
    // with its full timeout before serving them; with 128 connections whose
    // requests came in together every one of them then waited up to 10 s,
    // and connections their clients had closed still counted against their
    // address meanwhile. poll() reports every ready connection in one call.
    unsigned flags = kListenerFlags;
    // [::] takes IPv4 as well (its clients arrive as v4-mapped addresses,
    // which addressText reads back as IPv4): one listener for both families.
    if (addr.ss_family == AF_INET6)
        flags |= IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6 &>(addr).sin6_addr) ? MHD_USE_DUAL_STACK
                                                                                                : MHD_USE_IPv6;
    if (tls) flags |= MHD_USE_TLS;
    // Unused TLS options are given empty for the plain listener: one option
    // list for both.
    listener.daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &onAccess, &listener,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr *>(&addr),
        MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, kPerClientLimit,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
        MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, &listener,
        MHD_OPTION_NOTIFY_CONNECTION, &onConnection, &listener,
        tls ? MHD_OPTION_HTTPS_MEM_KEY : MHD_OPTION_END, settings_.tlsKeyPem.c_str(),
        MHD_OPTION_HTTPS_MEM_CERT, settings_.tlsCertPem.c_str(),
        MHD_OPTION_HTTPS_PRIORITIES, kTlsPriorities,
        MHD_OPTION_END);
    if (!listener.daemon) {
        error = "cannot listen on " + listen + (tls ? " (HTTPS)" : "");
        return false;
    }
    return true;
}

bool Server::start(const ServeSettings &settings, std::string &error) {
    settings_ = settings;
    accessLog_.start();
    if (!password_.start())
        std::fprintf(stderr, "webcfgd: no watch on %s; sessions look at it on every request\n", passwordFile_.c_str());
    deadlines_.start();
    startApplier([](void *hooks, CallableRef<void()> work) { static_cast<HookRunner *>(hooks)->ownChildren(work); },
                 &hooks_);
    hookJobs_.start();
    asideJobs_.start();
    readJobs_.start();
    // Without a connection of its own the reader still answers, in turn
    // with the hooks.
    readJobs_.post([this] {
        if (!HookRunner::readAside(api_.storePath))
            std::fprintf(stderr, "webcfgd: reads wait for writes: %s\n", apmib_last_error());
    });
    passwordJobs_.start();
    // HTTPS first: the plain listener's thread reads the HTTPS listener (to
    // redirect there), so that must be in place before the thread starts;
    // started the other way round, a request in between was answered in the
    // clear instead of being sent to HTTPS.
    if ((settings_.listenTls.empty() || startListener(tls_, settings_.listenTls, true, error)) &&
        startListener(plain_, settings_.listen, false, error))
        return true;
    stop();
    return false;
}

uint16_t Server::port() const { return portOf(plain_.daemon); }
uint16_t Server::tlsPort() const { return portOf(tls_.daemon); }

void Server::stop() {
    for (Listener *l : {&plain_, &tls_})
        if (l->daemon) MHD_quiesce_daemon(l->daemon);
    // Calls under way get their answers; what comes after runs at once.
    hookJobs_.stop();
    readJobs_.stop();
    stopApplier();  // what was committed is applied before the end
    asideJobs_.stop();
    passwordJobs_.stop();
    for (Listener *l : {&plain_, &tls_}) {
        if (l->daemon) MHD_stop_daemon(l->daemon);
        l->daemon = nullptr;
    }
    deadlines_.stop();
    password_.stop();
    accessLog_.stop();  // after the last request's line
}

int Server::handle(const Listener &listener, MHD_Connection *connection, const char *url, const char *method,
                   const char *upload, size_t *uploadSize, void **context) {
    auto *ex = static_cast<Exchange *>(*context);
    if (!ex) {
        ex = new Exchange;
        *context = ex;
        ex->url = url;
        ex->method = method;
        if (const ConnectionFacts *facts = factsOf(connection)) {
            ex->client = facts->client;
            ex->local = facts->local;
        } else {
            ex->client = clientAddress(connection);
            ex->local = localAddress(connection);
        }
        ex->overTls = listener.tls;
        const char *host = requestHeader(connection, MHD_HTTP_HEADER_HOST);
        ex->host = host ? host : "";
        ex->deadlines = &deadlines_;
        ex->arrived = Clock::now();
        return begin(connection, *ex);
    }
    if (ex->status) {
        *uploadSize = 0;  // answered early: the rest of the body is not read
        return MHD_YES;
    }
    if (*uploadSize) {
        // A body of unannounced length that grows too large is read to its
        // end and dropped (libmicrohttpd answers only once the request is
        // in), but never without bound.
        ex->received += *uploadSize;
        if (ex->received > kMaxDiscard) return MHD_NO;
        if (ex->received <= routeBodyLimit(ex->route)) ex->body.append(upload, *uploadSize);
        *uploadSize = 0;
        return MHD_YES;
    }
    // The request is in: from here the daemon works on it.
    deadlines_.serversTurn(connection);
    if (ex->received > routeBodyLimit(ex->route)) {
        wipe(ex->body);
        return sendError(connection, *ex, MHD_HTTP_CONTENT_TOO_LARGE, bodyLimitText(ex->route));
    }
    return finish(connection, *ex);
}

void Server::completed(MHD_Connection *connection, void **context) {
    // A kept-alive connection waits for the client's next request.
    deadlines_.clientsTurn(connection);
    auto *ex = static_cast<Exchange *>(*context);
    if (!ex) return;
    // "webcfgd: METHOD URL STATUS CLIENT[ tls]"
    char line[sizeof "webcfgd: " + 3 * kLoggedChars + sizeof " 999  tls\n"];  // method, URL, client
    char *at = line;
    at = std::copy_n("webcfgd: ", 9, at);
    at = appendPrintable(at, ex->method);
    *at++ = ' ';
    at = appendPrintable(at, ex->url);
    *at++ = ' ';
    const unsigned status = std::min(ex->status, 999u);  // 0 when nothing was sent
    for (unsigned unit : {100u, 10u, 1u})
        if (status >= unit || unit == 1) *at++ = static_cast<char>('0' + status / unit % 10);
    *at++ = ' ';
    at = appendPrintable(at, ex->client);
    if (ex->overTls) at = std::copy_n(" tls", 4, at);
    *at++ = '\n';
    accessLog_.add(line, static_cast<size_t>(at - line));
    countRequest(ex->route ? ex->route->path : nullptr, startsWith(ex->url.c_str(), "/api/"), ex->method, ex->status,
                 std::chrono::duration<double>(Clock::now() - ex->arrived).count());
    wipe(ex->body);  // may hold a password
    delete ex;
    *context = nullptr;
}

int Server::begin(MHD_Connection *connection, Exchange &ex) {
    if (!hostAllowed(connection, ex.host, ex.local, settings_.names))
        return sendError(connection, ex, kMisdirected, "this router does not answer to that host name");
    // Beyond loopback, plain HTTP only points to HTTPS: nothing of a
    // session or a password travels in the clear.
    if (!ex.overTls && tls_.daemon && !isLoopbackAddress(ex.client)) return redirectToHttps(connection, ex, tlsPort());
    const char *method = ex.method.c_str();
    if (changesState(ex.method)) {
        const char *origin = requestHeader(connection, "Origin");
        const char *referer = requestHeader(connection, MHD_HTTP_HEADER_REFERER);
        if (!fromOwnPages(origin ? origin : "", referer ? referer : "", ex.overTls, ex.host))
            return sendError(connection, ex, MHD_HTTP_FORBIDDEN, "cross-site request refused");
    }
    // Outside /api/ a row names the whole path (/metrics); what no row
    // names is a page.
    const bool api = startsWith(ex.url.c_str(), "/api/");
    ex.name = api ? ex.url.substr(5) : ex.url;
    RouteParams params;
    bool pathKnown = false;
    ex.route = api && ex.name[0] == '/' ? nullptr : findRoute(method, ex.name, params, &pathKnown);
    if (!api && !pathKnown) {
        if (std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 || std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0)
            return serveStatic(connection, ex.url.c_str(), ex);
        return sendError(connection, ex, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed");
    }
    if (!ex.route)
        return pathKnown ? sendError(connection, ex, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed")
                         : sendError(connection, ex, MHD_HTTP_NOT_FOUND, "not found");
    for (size_t i = 0; i < params.count; ++i) ex.params[i] = std::string(params.values[i]);
    if (ex.route->access != Access::Public) {
        std::string token = bearerToken(connection);
        TokenScope scope = TokenScope::Admin;
        std::string tokenName;
        if (sessions_.touch(token, ex.overTls, password_.current())) ex.by = kSessionAuthor;
        else if (api_.tokens.check(token, scope, &tokenName)) ex.by = tokenAuthor(tokenName);
        else return sendError(connection, ex, MHD_HTTP_UNAUTHORIZED, "login required");
        if (scope == TokenScope::Read && !readsOnly(*ex.route, ex.name))
            return sendError(connection, ex, MHD_HTTP_FORBIDDEN, "this token may only read");
        ex.token = std::move(token);
        const std::string refused = changeRefusal(*ex.route, ex.name, ex.token);
        if (!refused.empty()) return sendError(connection, ex, MHD_HTTP_CONFLICT, refused);
    }
    const char *length = requestHeader(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (length && std::strtoull(length, nullptr, 10) > routeBodyLimit(ex.route))
        return sendError(connection, ex, MHD_HTTP_CONTENT_TOO_LARGE, bodyLimitText(ex.route));
    return MHD_YES;
}

// A JSON body that gives a key twice means one thing to one reader and
// another to the next: it is refused, pointing at the second.
static bool repeatsAKey(MHD_Connection *connection, const std::string &body, std::string &pointer) {
    const char *type = requestHeader(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
    if (!type || strncasecmp(type, "application/json", 16) != 0 || body.empty()) return false;
    pointer = config::duplicateKeyPointer(body);
    return !pointer.empty();
}

int Server::finish(MHD_Connection *connection, Exchange &ex) {
    if (std::string at; ex.step == Exchange::Step::Start && repeatsAKey(connection, ex.body, at)) {
        const ApiReply refusal = fieldErrors(MHD_HTTP_BAD_REQUEST, {{at, "the key is given twice"}}, "a key is given twice");
        return sendJson(connection, ex, refusal.status, refusal.body);
    }
    switch (ex.route->kind) {
    case RouteKind::Login: return login(connection, ex);
    case RouteKind::Logout: return logout(connection, ex);
    case RouteKind::Password: return changePassword(connection, ex);
    case RouteKind::Hook: return callHook(connection, ex);
    case RouteKind::Api:
    case RouteKind::ApiAside:
    case RouteKind::ApiRead: return callApi(connection, ex);
    }
    return MHD_NO;
}

int Server::callApi(MHD_Connection *connection, Exchange &ex) {
    if (ex.step == Exchange::Step::ApiDone)
        return sendJson(connection, ex, ex.apiReply.status, ex.apiReply.body, ex.apiReply.etag, ex.apiReply.location,
                        ex.apiReply.type);
    ApiRequest request;
    request.method = ex.method;
    request.path = ex.name;
    for (size_t i = 0; i < kMaxRouteParams; ++i) request.params[i] = ex.params[i];
    const char *ifMatch = requestHeader(connection, MHD_HTTP_HEADER_IF_MATCH);
    request.ifMatch = ifMatch ? ifMatch : "";
    const char *accept = requestHeader(connection, MHD_HTTP_HEADER_ACCEPT);
    request.accept = accept ? accept : "";
    request.client = ex.client;
    request.token = ex.token;
    request.by = ex.by;
    request.overTls = ex.overTls;
    const char *type = requestHeader(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
    request.contentType = type ? type : "";
    const char *origin = requestHeader(connection, "Origin");
    request.origin = origin ? origin : "";
    request.body = std::move(ex.body);
    MHD_get_connection_values(
        connection, MHD_GET_ARGUMENT_KIND,
        [](void *into, MHD_ValueKind, const char *key, const char *value) -> MHD_Result {
            auto &query = *static_cast<std::vector<std::pair<std::string, std::string>> *>(into);
            if (query.size() < kMaxQueryArguments) query.emplace_back(key ? key : "", value ? value : "");
            return MHD_YES;
        },
        &request.query);
    const bool writes = !readsOnly(*ex.route, ex.name);
    const bool document = ex.route->handler == getConfig;
    // The document as last read, while nothing was committed since.
    if (document)
        if (const auto kept = replies_.find(ReplyCache::kDocument, {})) {
            if (!kept->response) return sendJson(connection, ex, MHD_HTTP_OK, kept->text, kept->etag);
            return queued(connection, ex, MHD_HTTP_OK, MHD_queue_response(connection, MHD_HTTP_OK, kept->response));
        }
    ex.step = Exchange::Step::ApiDone;
    MHD_suspend_connection(connection);
    const RouteKind kind = ex.route->kind;
    if (kind == RouteKind::ApiRead) {
        readJobs_.post([this, connection, &ex, document, request = std::move(request)] {
            const uint64_t state = replies_.stateBeforeRun();
            unsigned version = 0;
            if (HookRunner::readsAside()) {
                // One read: the tag is the version the handler read.
                api_.hooks.exclusive([&] {
                    version = apmib_version();
                    ex.apiReply = ex.route->handler(api_, request);
                });
            } else {
                api_.hooks.exclusive([&] { version = apmib_version(); });
                ex.apiReply = ex.route->handler(api_, request);
            }
            if (ex.apiReply.etag.empty() && ex.apiReply.status < 300 && !ex.apiReply.type)
                ex.apiReply.etag = etagOf(version);
            if (document && ex.apiReply.status == MHD_HTTP_OK)
                replies_.keepText(ReplyCache::kDocument, {}, state, ex.apiReply.body, ex.apiReply.etag);
            MHD_resume_connection(connection);
        });
        return MHD_YES;
    }
    const bool aside = kind == RouteKind::ApiAside;
    JobQueue &jobs = aside ? asideJobs_ : hookJobs_;
    jobs.post([this, connection, &ex, writes, aside, request = std::move(request)] {
        // What runs aside (counts, metrics, resets of counts) is no reading
        // or writing of a version of the configuration: no tag, no If-Match.
        if (aside) {
            ex.apiReply = ex.route->handler(api_, request);
            MHD_resume_connection(connection);
            return;
        }
        // Handlers and hooks run one at a time on the hook thread, so no
        // write comes between this look at the version and the handler's
        // own.
        unsigned version = 0;
        api_.hooks.exclusive([&] { version = apmib_version(); });
        if (writes && !request.ifMatch.empty() && !ifMatchAllows(request.ifMatch, version)) {
            ex.apiReply = apiError(MHD_HTTP_PRECONDITION_FAILED,
                                   "the configuration changed since it was read (now version " +
                                       std::to_string(version) + "): read it again");
            ex.apiReply.etag = etagOf(version);
        } else {
            ex.apiReply = ex.route->handler(api_, request);
            // The description is no reading of the configuration: no tag.
            if (ex.apiReply.etag.empty() && ex.apiReply.status < 300 && ex.route->access != Access::Public &&
                !ex.apiReply.type) {
                if (writes) api_.hooks.exclusive([&] { version = apmib_version(); });
                ex.apiReply.etag = etagOf(version);
            }
        }
        resumeWhenApplied(connection);
    });
    return MHD_YES;
}

void Server::resumeWhenApplied(MHD_Connection *connection) {
    // The next write goes on meanwhile; this one answers once what it
    // committed has been applied, as before.
    whenApplied(takeApplyTicket(), [connection] { MHD_resume_connection(connection); });
}

namespace {

// The module answers a list in at most 4096 bytes and cuts what is longer
// mid-item: such a reply is not JSON and is never passed on. The table to
// read instead, when the reply of a list hook is cut; nullptr otherwise.
// Only a reply near the bound is parsed, so short ones cost nothing.
const char *cutListTable(const std::string &hook, const std::string &text) {
    static constexpr struct {
        const char *hook, *table;
    } kLists[] = {
        {"getPortForwardRules", "port_forward"}, {"getIpPortFilterRules", "ip_port_filter"},
        {"getMacFilterRules", "mac_filter"},     {"getUrlFilterRules", "url_filter"},
        {"getParentalRules", "url_filter"},      {"getIpQosRules", "ip_qos"},
        {"getMacQosRules", "mac_qos"},           {"getScheduleRules", "schedule"},
    };
    if (text.size() < 4000) return nullptr;
    for (const auto &list : kLists) {
        if (hook != list.hook) continue;
        cJSON *parsed = cJSON_ParseWithLength(text.data(), text.size());
        const bool whole = parsed != nullptr;
        cJSON_Delete(parsed);
        return whole ? nullptr : list.table;
    }
    return nullptr;
}

}  // namespace

int Server::callHook(MHD_Connection *connection, Exchange &ex) {
    if (ex.step == Exchange::Step::HookDone) return answerHook(connection, ex);
    if (ex.name.empty() || !ruvo_hook_find(ex.name.c_str()))
        return sendJson(connection, ex, MHD_HTTP_NOT_FOUND, jsonObject({{"error", "no such hook"}, {"hook", ex.name}}));
    BodyResult body = parseBody(requestHeader(connection, MHD_HTTP_HEADER_CONTENT_TYPE), ex.body);
    if (body.status != 200) return sendError(connection, ex, static_cast<unsigned>(body.status), body.error);
    if (FieldRefusal refusal; refuseField(ex.name, body.fields, refusal))
        return sendJson(connection, ex, MHD_HTTP_UNPROCESSABLE_CONTENT, refusalJson(refusal));
    const char *ifMatch = requestHeader(connection, MHD_HTTP_HEADER_IF_MATCH);
    if (const auto kept = replies_.find(ex.name, body.fields)) {
        if (!kept->response) return sendJson(connection, ex, MHD_HTTP_OK, kept->text, kept->etag);
        return queued(connection, ex, MHD_HTTP_OK, MHD_queue_response(connection, MHD_HTTP_OK, kept->response));
    }
    ex.step = Exchange::Step::HookDone;
    MHD_suspend_connection(connection);
    if (readsOnly(*ex.route, ex.name)) {
        // A get hook only reads: beside the writes. Identical calls that
        // missed together find the reply the first of them kept.
        readJobs_.post([this, connection, &ex, fields = std::move(body.fields)] {
            ex.kept = replies_.find(ex.name, fields);
            if (ex.kept) {
                ex.hookFound = true;
            } else {
                const uint64_t state = replies_.stateBeforeRun();
                ex.hookFound = hooks_.run(ex.name, fields, ex.outcome);
                // A cut list is refused (answerHook): kept, it would go out as 200.
                if (!cutListTable(ex.name, ex.outcome.text)) replies_.keep(ex.name, fields, state, ex.outcome);
            }
            MHD_resume_connection(connection);
        });
        return MHD_YES;
    }
    std::string condition = ifMatch ? ifMatch : "";
    hookJobs_.post([this, connection, &ex, fields = std::move(body.fields), condition = std::move(condition)] {
        ex.hookFound = hooks_.run(ex.name, fields, ex.outcome, condition, ex.by);
        resumeWhenApplied(connection);
    });
    return MHD_YES;
}

int Server::answerHook(MHD_Connection *connection, Exchange &ex) {
    if (!ex.hookFound)
        return sendJson(connection, ex, MHD_HTTP_NOT_FOUND, jsonObject({{"error", "no such hook"}, {"hook", ex.name}}));
    if (const auto &kept = ex.kept) {
        if (!kept->response) return sendJson(connection, ex, MHD_HTTP_OK, kept->text, kept->etag);
        return queued(connection, ex, MHD_HTTP_OK, MHD_queue_response(connection, MHD_HTTP_OK, kept->response));
    }
    const HookOutcome &outcome = ex.outcome;
    const std::string etag = etagOf(outcome.version);
    if (outcome.stale)
        return sendJson(connection, ex, MHD_HTTP_PRECONDITION_FAILED,
                        jsonObject({{"error", "the configuration changed since it was read: read it again"},
                                    {"hook", ex.name}}),
                        etag);
    switch (outcome.kind) {
    case RUVO_REPLY_GET:
        if (const char *table = cutListTable(ex.name, outcome.text))
            return sendJson(connection, ex, MHD_HTTP_INTERNAL_SERVER_ERROR,
                            jsonObject({{"error", std::string("the list is longer than this call can answer: read "
                                                              "GET /api/v1/tables/") += table},
                                        {"hook", ex.name}}));
        return sendJson(connection, ex, MHD_HTTP_OK, outcome.text, etag);
    case RUVO_REPLY_SET:
        return sendJson(connection, ex, MHD_HTTP_OK,
                        jsonObject({{"first", outcome.first}, {"second", outcome.second}}), etag);
    default:
        return sendJson(connection, ex, MHD_HTTP_UNPROCESSABLE_CONTENT,
                        jsonObject({{"error", "no answer"}, {"hook", ex.name}}, "result", outcome.result));
    }
}

int Server::serveStatic(MHD_Connection *connection, const char *url, Exchange &ex) {
    const StaticFile file = web_.find(url);
    if (file.fd < 0) return sendError(connection, ex, MHD_HTTP_NOT_FOUND, "not found");
    if (file.compressed) return serveCompressed(connection, file, ex);
    MHD_Response *response = MHD_create_response_from_fd(file.size, file.fd);
    if (!response) {
        close(file.fd);
        return MHD_NO;
    }
    return queue(connection, ex, MHD_HTTP_OK, response, file.type, "no-cache");
}

// The whole file is checked before anything is sent, so a damaged one is
// refused rather than sent in part.
int Server::serveCompressed(MHD_Connection *connection, const StaticFile &file, Exchange &ex) {
    std::string compressed, inflated;
    if (!readCompressedPage(file.fd, compressed, inflated)) {
        char url[201];
        *appendPrintable(url, ex.url) = '\0';
        std::fprintf(stderr, "webcfgd: %s: damaged compressed page\n", url);
        return sendError(connection, ex, MHD_HTTP_INTERNAL_SERVER_ERROR, "damaged page");
    }
    const bool gzip = acceptsGzip(requestHeader(connection, MHD_HTTP_HEADER_ACCEPT_ENCODING));
    const std::string &body = gzip ? compressed : inflated;
    MHD_Response *response =
        MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    if (gzip) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
    MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    return queue(connection, ex, MHD_HTTP_OK, response, file.type, "no-cache");
}

}  // namespace webcfgd
