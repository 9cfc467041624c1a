// The HTTP side of webcfgd: /api/ calls through the route table, login and
// logout, and the management pages, over plain HTTP and HTTPS.
// libmicrohttpd's polling threads read requests and write answers; a
// connection whose answer takes time (a hook call, a password check) is
// suspended meanwhile and resumed when the answer is ready, so they never
// wait. No connection waits for a login's pacing: a paced attempt is
// answered at once with 429 and the time to wait.
#pragma once

#include "daemon/accounts/password.h"
#include "daemon/accounts/password_watch.h"
#include "daemon/accounts/sessions.h"
#include "daemon/api/api.h"
#include "daemon/api/hook_runner.h"
#include "daemon/operations/job_queue.h"
#include "daemon/transport/access_log.h"
#include "daemon/transport/deadlines.h"
#include "daemon/transport/reply_cache.h"
#include "daemon/transport/web_root.h"

#include <cstdint>
#include <string>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;
struct MHD_Response;

namespace webcfgd {

struct ServeSettings {
    std::string listen;                 // HOST:PORT ([HOST]:PORT for IPv6); port 0 picks a free one
    std::string listenTls;              // "" for no HTTPS
    std::string tlsKeyPem, tlsCertPem;  // when listenTls is given
    std::vector<std::string> names;     // the router's own names, beside localhost and its addresses
};

// A 200 JSON reply with the headers every reply carries, to queue again and
// again (a kept reply).
MHD_Response *prepareJsonReply(const std::string &body);

class Server {
public:
    Server(HookRunner &hooks, Sessions &sessions, LoginPacer &pacer, const WebRoot &web,
           std::string passwordFile, ApiContext &api)
        : hooks_(hooks), sessions_(sessions), pacer_(pacer), web_(web), passwordFile_(std::move(passwordFile)),
          api_(api), password_(passwordFile_), accessLog_(2), deadlines_(kClientTurnLimit, kSheddingMark) {}

    // How long a client has for its turn (a request in, a reply taken), and
    // how many connections of all listeners together start the shedding.
    static constexpr Clock::duration kClientTurnLimit = std::chrono::seconds(10);
    static constexpr size_t kSheddingMark = 320;
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    bool start(const ServeSettings &settings, std::string &error);
    uint16_t port() const;
    uint16_t tlsPort() const;  // 0 without HTTPS
    void stop();

    struct Exchange;
    struct Listener {
        Server *server = nullptr;
        bool tls = false;
        MHD_Daemon *daemon = nullptr;
    };
    int handle(const Listener &listener, MHD_Connection *connection, const char *url, const char *method,
               const char *upload, size_t *uploadSize, void **context);
    void completed(MHD_Connection *connection, void **context);
    ConnectionDeadlines &deadlines() { return deadlines_; }

private:
    int begin(MHD_Connection *connection, Exchange &ex);
    int finish(MHD_Connection *connection, Exchange &ex);
    int login(MHD_Connection *connection, Exchange &ex);
    int logout(MHD_Connection *connection, Exchange &ex);
    int changePassword(MHD_Connection *connection, Exchange &ex);
    int callHook(MHD_Connection *connection, Exchange &ex);
    int callApi(MHD_Connection *connection, Exchange &ex);
    int answerHook(MHD_Connection *connection, Exchange &ex);
    // The end of a job: the connection goes on once the apply the job asked
    // for (if any) has ended.
    static void resumeWhenApplied(MHD_Connection *connection);
    int serveStatic(MHD_Connection *connection, const char *url, Exchange &ex);
    int serveCompressed(MHD_Connection *connection, const StaticFile &file, Exchange &ex);
    bool startListener(Listener &listener, const std::string &listen, bool tls, std::string &error);

    HookRunner &hooks_;
    Sessions &sessions_;
    LoginPacer &pacer_;
    const WebRoot &web_;
    const std::string passwordFile_;
    ApiContext &api_;
    PasswordWatch password_;  // the password file's version, for session checks
    AccessLog accessLog_;     // standard error
    ServeSettings settings_;
    ConnectionDeadlines deadlines_;
    JobQueue hookJobs_;
    JobQueue asideJobs_;  // ApiAside routes
    // Get hooks and ApiRead routes, through a store connection of their own:
    // they never wait for the writes, which stay in order on hookJobs_.
    JobQueue readJobs_;
    ReplyCache replies_{prepareJsonReply};  // get replies answered without the hook thread
    JobQueue passwordJobs_;
    Listener plain_, tls_;
};

}  // namespace webcfgd
