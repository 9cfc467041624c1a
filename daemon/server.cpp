/*
 * Serves the HTTP API under /api/ and the static pages through libmicrohttpd, whose single polling
 * thread calls handle() several times for a request: first with the headers, then with pieces of
 * the body, then once the body is in. begin() refuses what it can before the body, and finish()
 * passes the rest on by route kind. Work that would block the polling thread goes to a job queue
 * while the connection is suspended; resuming it leads through handle() and finish() again, and
 * Exchange::step tells where to go on.
 */
#include "daemon/server.h"

#include "daemon/body.h"
#include "daemon/field_checks.h"
#include "daemon/password.h"
#include "daemon/routes.h"
#include "host/ruvo_host.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <microhttpd.h>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace webcfgd {

// The state of one request, made by the first handle() call and deleted in completed(). Jobs hold
// a reference to it and write to it without a lock: the polling thread leaves it alone between
// suspend and resume, and completed() does not come for a suspended connection. Once begin() has
// returned MHD_YES, at least one of status and route is set, so the body code in handle() may use
// route.
struct Server::Exchange {
    std::string url;
    std::string method;
    std::string client;
    std::string name;      // after /api/
    const Route *route = nullptr;
    std::string param;     // what the route's '*' matched
    ApiReply apiReply;     // of an Api route, once its handler ran
    std::string token;     // bearer token of the call, when it had a live one
    std::string body;
    size_t received = 0;   // body bytes that arrived
    unsigned status = 0;   // once answered
    // Steps of a call that waits, suspended, for its answer.
    enum class Step { Start, Paced, Checked, HookDone, ApiDone } step = Step::Start;
    PasswordCheck check = PasswordCheck::Mismatch;
    bool hookFound = false;
    HookOutcome outcome;
};

namespace {

constexpr unsigned kConnectionLimit = 128;
// Four clients at this limit use up kConnectionLimit. Suspended connections count towards both.
constexpr unsigned kPerClientLimit = 32;
constexpr size_t kConnectionMemory = 32 * 1024;
constexpr unsigned kIdleSeconds = 30;
// The most bytes of one body that are read at all; past it the connection is closed without an
// answer.
constexpr size_t kMaxDiscard = 1024 * 1024;


bool startsWith(const char *text, const char *prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The address comes without the port, so all connections from one address share a pace in login().
// It stays "?" when it is neither IPv4 nor IPv6.
std::string clientAddress(MHD_Connection *connection) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    char text[INET6_ADDRSTRLEN] = "?";
    if (info && info->client_addr) {
        const sockaddr *sa = info->client_addr;
        if (sa->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, text, sizeof text);
        else if (sa->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, text, sizeof text);
    }
    return text;
}

const char *header(MHD_Connection *connection, const char *name) {
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

// The token of "Authorization: Bearer <token>", or "".
std::string bearerToken(MHD_Connection *connection) {
    const char *value = header(connection, MHD_HTTP_HEADER_AUTHORIZATION);
    // The scheme matches in either case. Spaces around the token go: "Bearer  abc " leaves " abc "
    // behind the first 7 characters, and start 1 and end 3 cut out "abc".
    if (!value || strncasecmp(value, "Bearer ", 7) != 0) return "";
    std::string token(value + 7);
    const size_t start = token.find_first_not_of(' ');
    const size_t end = token.find_last_not_of(" \t");
    return start == std::string::npos ? "" : token.substr(start, end - start + 1);
}

// Printable form of outside text for the log.
std::string printable(const std::string &text) {
    std::string out;
    // Control characters become '?', so a request cannot start a log line of its own. The cast is
    // needed because isprint() is undefined for negative values other than EOF.
    for (char c : text.substr(0, 200)) out.push_back(std::isprint(static_cast<unsigned char>(c)) ? c : '?');
    return out;
}

// Queues the response with the headers every answer carries, and releases
// it.
int queue(MHD_Connection *connection, Server::Exchange &ex, unsigned status, MHD_Response *response,
          const char *type, const char *caching) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, caching);
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    // This drops only the local reference; a queued response lives on until it is sent. For a
    // response made from a file, the last release also closes the descriptor.
    MHD_destroy_response(response);
    if (queued == MHD_YES) ex.status = status;
    return queued;
}

std::string bodyLimitText(const Route *route) {
    return "request body over " + std::to_string(routeBodyLimit(route) / 1024) + " KiB";
}

int send(MHD_Connection *connection, Server::Exchange &ex, unsigned status, const std::string &body) {
    // The copy is needed because callers pass temporaries, and the bytes are sent after those are
    // gone.
    MHD_Response *response =
        MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    return queue(connection, ex, status, response, "application/json", "no-store");
}

// A JSON object of the given string members, then optional extras.
std::string jsonObject(std::initializer_list<std::pair<const char *, std::string>> members,
                       const char *numberName = nullptr, int number = 0) {
    cJSON *root = cJSON_CreateObject();
    for (const auto &[name, value] : members) cJSON_AddItemToObject(root, name, cJSON_CreateString(value.c_str()));
    if (numberName) cJSON_AddItemToObject(root, numberName, cJSON_CreateNumber(number));
    char *text = cJSON_PrintUnformatted(root);
    // cJSON returns null when memory runs out; an empty object then stands in, so the answer is
    // still JSON.
    std::string out = text ? text : "{}";
    std::free(text);
    cJSON_Delete(root);
    return out;
}

int sendError(MHD_Connection *connection, Server::Exchange &ex, unsigned status, const std::string &message) {
    return send(connection, ex, status, jsonObject({{"error", message}}));
}

bool parseListen(const std::string &listen, sockaddr_storage &addr, std::string &error) {
    std::string host, port;
    if (!listen.empty() && listen[0] == '[') {
        // [::1]:8080 has its "]:" at index 4, which gives the host ::1 and the port 8080.
        const size_t close = listen.find("]:");
        if (close == std::string::npos) {
            error = "--listen wants HOST:PORT or [ADDRESS]:PORT";
            return false;
        }
        host = listen.substr(1, close - 1);
        port = listen.substr(close + 2);
    } else {
        const size_t colon = listen.rfind(':');
        if (colon == std::string::npos) {
            error = "--listen wants HOST:PORT";
            return false;
        }
        host = listen.substr(0, colon);
        port = listen.substr(colon + 1);
    }
    // Serving every address must be asked for by name (0.0.0.0).
    if (host.empty() || port.empty()) {
        error = "--listen wants both a host and a port";
        return false;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Only a port number passes, no service name. Of the addresses a name resolves to, the first
    // is used.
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
    return static_cast<Server *>(cls)->handle(connection, url, method, upload, uploadSize, context) == MHD_YES
               ? MHD_YES
               : MHD_NO;
}

void onCompleted(void *cls, MHD_Connection *connection, void **context, MHD_RequestTerminationCode) {
    static_cast<Server *>(cls)->completed(connection, context);
}

}  // namespace

// ---- Waker ------------------------------------------------------------------

void Waker::start() {
    stopping_ = false;
    thread_ = std::thread([this] {
        std::unique_lock<std::mutex> hold(lock_);
        // Each wake-up goes back to the top and looks at the first entry again, since wakeAt() may
        // have added an earlier one and a condition variable may wake without cause.
        while (!stopping_) {
            if (waiting_.empty()) {
                changed_.wait(hold);
                continue;
            }
            const auto first = waiting_.begin();
            if (first->first > Clock::now()) {
                changed_.wait_until(hold, first->first);
                continue;
            }
            MHD_resume_connection(first->second);
            waiting_.erase(first);
        }
        // Stopping cuts the waits short: a connection left suspended would never be answered.
        for (auto &[when, connection] : waiting_) MHD_resume_connection(connection);
        waiting_.clear();
    });
}

void Waker::wakeAt(Clock::time_point when, MHD_Connection *connection) {
    {
        // stop() sets stopping_ under this same lock, so an entry is either added in time for the
        // thread's last sweep or resumed right here.
        std::lock_guard<std::mutex> hold(lock_);
        // While stopping, nothing may stay suspended.
        if (stopping_) {
            MHD_resume_connection(connection);
            return;
        }
        waiting_.emplace(when, connection);
    }
    changed_.notify_all();
}

void Waker::stop() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// ---- Server -----------------------------------------------------------------

bool Server::start(const std::string &listen, std::string &error) {
    sockaddr_storage addr{};
    if (!parseListen(listen, addr, error)) return false;
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG | MHD_USE_AUTO | MHD_ALLOW_SUSPEND_RESUME;
    if (addr.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
    // The workers start first, as a request can come in as soon as the daemon listens.
    waker_.start();
    hookJobs_.start();
    passwordJobs_.start();
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &onAccess, this,
                               MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr *>(&addr),
                               MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit,
                               MHD_OPTION_PER_IP_CONNECTION_LIMIT, kPerClientLimit,
                               MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
                               MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
                               MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, this,
                               MHD_OPTION_END);
    if (!daemon_) {
        waker_.stop();
        hookJobs_.stop();
        passwordJobs_.stop();
        error = "cannot listen on " + listen;
        return false;
    }
    return true;
}

// The port really in use, which matters when the listen address asked for port 0 and the system
// chose one; 0 while the server is not running.
uint16_t Server::port() const {
    const MHD_DaemonInfo *info = daemon_ ? MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT) : nullptr;
    return info ? info->port : 0;
}

void Server::stop() {
    if (!daemon_) return;
    // New connections end here, then the workers stop in the order work flows: a login the waker
    // lets go may still post a password check. MHD_stop_daemon() comes last because libmicrohttpd
    // wants no connection suspended by then.
    MHD_quiesce_daemon(daemon_);
    // Calls under way get their answers; what comes after runs at once.
    waker_.stop();
    hookJobs_.stop();
    passwordJobs_.stop();
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

int Server::handle(MHD_Connection *connection, const char *url, const char *method, const char *upload,
                   size_t *uploadSize, void **context) {
    auto *ex = static_cast<Exchange *>(*context);
    if (!ex) {
        ex = new Exchange;
        *context = ex;
        ex->url = url;
        ex->method = method;
        ex->client = clientAddress(connection);
        return begin(connection, url, method, *ex);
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
        // Bytes past the route's limit are counted but not kept, so the stored body stays within
        // the limit while the check after the last piece still sees the excess.
        if (ex->received <= routeBodyLimit(ex->route)) ex->body.append(upload, *uploadSize);
        *uploadSize = 0;
        return MHD_YES;
    }
    if (ex->received > routeBodyLimit(ex->route)) {
        wipe(ex->body);
        return sendError(connection, *ex, MHD_HTTP_CONTENT_TOO_LARGE, bodyLimitText(ex->route));
    }
    // Reached when the body is in and again after a resume, with received unchanged.
    return finish(connection, *ex);
}

void Server::completed(MHD_Connection *, void **context) {
    auto *ex = static_cast<Exchange *>(*context);
    if (!ex) return;
    std::fprintf(stderr, "webcfgd: %s %s %u %s\n", printable(ex->method).c_str(), printable(ex->url).c_str(),
                 ex->status, ex->client.c_str());
    wipe(ex->body);  // may hold a password
    delete ex;
    *context = nullptr;
}

int Server::begin(MHD_Connection *connection, const char *url, const char *method, Exchange &ex) {
    if (!startsWith(url, "/api/")) {
        // HEAD takes the same path as GET; libmicrohttpd leaves the body out of the answer.
        if (std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 || std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0)
            return serveStatic(connection, url, ex);
        return sendError(connection, ex, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed");
    }
    ex.name = url + 5;
    std::string_view param;
    bool pathKnown = false;
    ex.route = findRoute(method, ex.name, param, &pathKnown);
    if (!ex.route)
        return pathKnown ? sendError(connection, ex, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed")
                         : sendError(connection, ex, MHD_HTTP_NOT_FOUND, "not found");
    ex.param = param;
    // The session is checked before the body is read, so a call without one has no body stored for
    // it. ex.token stays empty on a route that needs no session.
    if (ex.route->needsSession) {
        std::string token = bearerToken(connection);
        if (!sessions_.touch(token)) return sendError(connection, ex, MHD_HTTP_UNAUTHORIZED, "login required");
        ex.token = std::move(token);
    }
    // An announced length over the limit is refused before the body comes. A chunked body
    // announces none and passes here; handle() counts its bytes.
    const char *length = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (length && std::strtoull(length, nullptr, 10) > routeBodyLimit(ex.route))
        return sendError(connection, ex, MHD_HTTP_CONTENT_TOO_LARGE, bodyLimitText(ex.route));
    return MHD_YES;
}

int Server::finish(MHD_Connection *connection, Exchange &ex) {
    switch (ex.route->kind) {
    case RouteKind::Login: return login(connection, ex);
    case RouteKind::Logout: return logout(connection, ex);
    case RouteKind::Hook: return callHook(connection, ex);
    case RouteKind::Api: return callApi(connection, ex);
    }
    return MHD_NO;
}

int Server::callApi(MHD_Connection *connection, Exchange &ex) {
    if (ex.step == Exchange::Step::ApiDone) return send(connection, ex, ex.apiReply.status, ex.apiReply.body);
    ApiRequest request;
    request.method = ex.method;
    request.path = ex.name;
    request.param = ex.param;
    request.client = ex.client;
    request.token = ex.token;
    // The header text belongs to the connection, so it is copied into the request for the
    // handler's thread. A header that was not sent becomes an empty string.
    const char *type = header(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
    request.contentType = type ? type : "";
    const char *origin = header(connection, "Origin");
    request.origin = origin ? origin : "";
    request.body = std::move(ex.body);
    // The step is set and the connection suspended before the job is posted, as the job may finish
    // and resume it before post() returns. For the same reason ex must not be touched after
    // post().
    ex.step = Exchange::Step::ApiDone;
    MHD_suspend_connection(connection);
    hookJobs_.post([this, connection, &ex, request = std::move(request)] {
        ex.apiReply = ex.route->handler(api_, request);
        MHD_resume_connection(connection);
    });
    return MHD_YES;
}

int Server::login(MHD_Connection *connection, Exchange &ex) {
    if (ex.step == Exchange::Step::Start) {
        // Set before the wait, so that the call the waker resumes goes on to the check and does
        // not reserve a second turn.
        ex.step = Exchange::Step::Paced;
        const Clock::time_point turn = pacer_.reserve(ex.client);
        if (turn > Clock::now()) {
            MHD_suspend_connection(connection);
            waker_.wakeAt(turn, connection);
            return MHD_YES;
        }
    }
    if (ex.step == Exchange::Step::Paced) {
        ex.step = Exchange::Step::Checked;
        BodyResult body = parseBody(header(connection, MHD_HTTP_HEADER_CONTENT_TYPE), ex.body);
        wipe(ex.body);
        std::string attempt;
        // Without a password field, attempt stays empty and the job reports Mismatch without
        // hashing. With several, the last one counts. The values are wiped whatever their names.
        for (auto &[name, value] : body.fields) {
            if (name == "password") attempt = value;
            wipe(value);
        }
        MHD_suspend_connection(connection);
        // Hashing is slow by design, so it has a queue of its own and does not hold up hooks and
        // API calls.
        passwordJobs_.post([this, connection, &ex, attempt = std::move(attempt)]() mutable {
            ex.check = attempt.empty() ? PasswordCheck::Mismatch : checkPassword(passwordFile_, attempt);
            wipe(attempt);
            MHD_resume_connection(connection);
        });
        return MHD_YES;
    }
    if (ex.check != PasswordCheck::Match) {
        // An unset password takes the same path as a wrong one: it is paced as a failure and
        // answered alike, and only the log tells them apart.
        pacer_.failed(ex.client);
        std::fprintf(stderr, "webcfgd: failed login from %s%s\n", ex.client.c_str(),
                     ex.check == PasswordCheck::Unset ? " (no admin password is set)" : "");
        return sendError(connection, ex, MHD_HTTP_UNAUTHORIZED, "wrong password");
    }
    pacer_.succeeded(ex.client);
    std::string token = sessions_.open();
    const int queued = send(connection, ex, MHD_HTTP_OK, jsonObject({{"token", token}}));
    wipe(token);
    return queued;
}

int Server::logout(MHD_Connection *connection, Exchange &ex) {
    sessions_.close(ex.token);
    return send(connection, ex, MHD_HTTP_OK, jsonObject({{"result", "logged out"}}));
}

int Server::callHook(MHD_Connection *connection, Exchange &ex) {
    if (ex.step == Exchange::Step::HookDone) return answerHook(connection, ex);
    // Looked up here so that an unknown name is answered without a job. run() may still report the
    // hook missing, which answerHook() answers the same way.
    if (ex.name.empty() || !ruvo_hook_find(ex.name.c_str()))
        return send(connection, ex, MHD_HTTP_NOT_FOUND, jsonObject({{"error", "no such hook"}, {"hook", ex.name}}));
    BodyResult body = parseBody(header(connection, MHD_HTTP_HEADER_CONTENT_TYPE), ex.body);
    if (body.status != 200) return sendError(connection, ex, static_cast<unsigned>(body.status), body.error);
    // Fields are checked before the job is posted, so a refused call never reaches the hook.
    if (FieldRefusal refusal; refuseField(ex.name, body.fields, refusal))
        return send(connection, ex, MHD_HTTP_UNPROCESSABLE_CONTENT, refusalJson(refusal));
    ex.step = Exchange::Step::HookDone;
    MHD_suspend_connection(connection);
    hookJobs_.post([this, connection, &ex, fields = std::move(body.fields)] {
        ex.hookFound = hooks_.run(ex.name, fields, ex.outcome);
        MHD_resume_connection(connection);
    });
    return MHD_YES;
}

int Server::answerHook(MHD_Connection *connection, Exchange &ex) {
    if (!ex.hookFound)
        return send(connection, ex, MHD_HTTP_NOT_FOUND, jsonObject({{"error", "no such hook"}, {"hook", ex.name}}));
    const HookOutcome &outcome = ex.outcome;
    // The text of a get reply is passed on unchanged under a JSON content type, so the hook has to
    // supply JSON. A set reply becomes an object of its two strings. Any other kind is answered
    // with 422 and the numeric result.
    switch (outcome.kind) {
    case RUVO_REPLY_GET:
        return send(connection, ex, MHD_HTTP_OK, outcome.text);
    case RUVO_REPLY_SET:
        return send(connection, ex, MHD_HTTP_OK, jsonObject({{"first", outcome.first}, {"second", outcome.second}}));
    default:
        return send(connection, ex, MHD_HTTP_UNPROCESSABLE_CONTENT,
                    jsonObject({{"error", "no answer"}, {"hook", ex.name}}, "result", outcome.result));
    }
}

int Server::serveStatic(MHD_Connection *connection, const char *url, Exchange &ex) {
    const StaticFile file = web_.find(url);
    if (file.fd < 0) return sendError(connection, ex, MHD_HTTP_NOT_FOUND, "not found");
    MHD_Response *response = MHD_create_response_from_fd(file.size, file.fd);
    if (!response) {
        // Until a response exists, the descriptor has to be closed here; afterwards the response
        // owns it, and queue() releases that.
        close(file.fd);
        return MHD_NO;
    }
    // no-cache lets a browser keep the page but makes it ask again before use, unlike the no-store
    // of API answers.
    return queue(connection, ex, MHD_HTTP_OK, response, file.type, "no-cache");
}

}  // namespace webcfgd
