// Deadlines of connections while it is the client's turn: a request's
// headers and body must be in within the limit of the moment the server
// waits for them (the connection opened, or the last reply was taken),
// however slowly they trickle, and a reply must be taken within it. A
// connection past its deadline is shut down, which the server then sees
// as closed. While the daemon works on a request there is no deadline.
#pragma once

#include "daemon/sessions.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

struct MHD_Connection;

namespace webcfgd {

class ConnectionDeadlines {
public:
    explicit ConnectionDeadlines(Clock::duration limit) : limit_(limit) {}
    ConnectionDeadlines(const ConnectionDeadlines &) = delete;
    ConnectionDeadlines &operator=(const ConnectionDeadlines &) = delete;
    ~ConnectionDeadlines() { stop(); }

    void start();
    void stop();

    void opened(MHD_Connection *connection, int fd);
    // The server must see closed() before the socket is closed, so that no
    // later connection on the same descriptor is shut down.
    void closed(MHD_Connection *connection);
    void clientsTurn(MHD_Connection *connection);
    void serversTurn(MHD_Connection *connection);

private:
    struct Entry {
        int fd = -1;
        bool timed = true;
        Clock::time_point deadline;
    };
    const Clock::duration limit_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::unordered_map<MHD_Connection *, Entry> entries_;
    std::thread thread_;
};

}  // namespace webcfgd
