// The HTTP side of webcfgd: /api/<hook> calls, login and logout, and the
// management pages. libmicrohttpd's one polling thread reads requests and
// writes answers; a connection whose answer takes time (a hook call, a
// password check, a paced login) is suspended meanwhile and resumed when the
// answer is ready, so the polling thread never waits.
#pragma once

#include "daemon/api.h"
#include "daemon/hook_runner.h"
#include "daemon/job_queue.h"
#include "daemon/sessions.h"
#include "daemon/web_root.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

struct MHD_Daemon;
struct MHD_Connection;

namespace webcfgd {

// Resumes suspended connections at their time: a paced login waits without
// holding a server thread.
class Waker {
public:
    void start();
    void wakeAt(Clock::time_point when, MHD_Connection *connection);
    // Resumes everything still waiting.
    void stop();

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::multimap<Clock::time_point, MHD_Connection *> waiting_;
    bool stopping_ = false;
    std::thread thread_;
};

class Server {
public:
    Server(HookRunner &hooks, Sessions &sessions, LoginPacer &pacer, const WebRoot &web,
           std::string passwordFile, ApiContext &api)
        : hooks_(hooks), sessions_(sessions), pacer_(pacer), web_(web), passwordFile_(std::move(passwordFile)),
          api_(api) {}
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // listen is HOST:PORT ([HOST]:PORT for IPv6); port 0 picks a free one.
    bool start(const std::string &listen, std::string &error);
    uint16_t port() const;
    void stop();

    struct Exchange;
    int handle(MHD_Connection *connection, const char *url, const char *method, const char *upload,
               size_t *uploadSize, void **context);
    void completed(MHD_Connection *connection, void **context);

private:
    int begin(MHD_Connection *connection, const char *url, const char *method, Exchange &ex);
    int finish(MHD_Connection *connection, Exchange &ex);
    int login(MHD_Connection *connection, Exchange &ex);
    int logout(MHD_Connection *connection, Exchange &ex);
    int callHook(MHD_Connection *connection, Exchange &ex);
    int callApi(MHD_Connection *connection, Exchange &ex);
    int answerHook(MHD_Connection *connection, Exchange &ex);
    int serveStatic(MHD_Connection *connection, const char *url, Exchange &ex);

    HookRunner &hooks_;
    Sessions &sessions_;
    LoginPacer &pacer_;
    const WebRoot &web_;
    const std::string passwordFile_;
    ApiContext &api_;
    Waker waker_;
    JobQueue hookJobs_;
    JobQueue passwordJobs_;
    MHD_Daemon *daemon_ = nullptr;
};

}  // namespace webcfgd
