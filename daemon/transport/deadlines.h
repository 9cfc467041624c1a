// Deadlines of connections while it is the client's turn: a request's
// headers and body must be in within the limit of the moment the server
// waits for them (the connection opened, or the last reply was taken),
// however slowly they trickle, and a reply must be taken within it. A
// connection past its deadline is shut down, which the server then sees
// as closed. While the daemon works on a request there is no deadline.
// When the connections of all listeners together pass a high-water mark, each
// new one sheds one that waits on its client, of the address that holds the
// most: many addresses that hold all they may still leave room for others.
#pragma once

#include "daemon/accounts/sessions.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

struct MHD_Connection;

namespace webcfgd {

class ConnectionDeadlines {
public:
    ConnectionDeadlines(Clock::duration limit, size_t highWater) : limit_(limit), highWater_(highWater) {}
    ConnectionDeadlines(const ConnectionDeadlines &) = delete;
    ConnectionDeadlines &operator=(const ConnectionDeadlines &) = delete;
    ~ConnectionDeadlines() { stop(); }

    void start();
    void stop();

    void opened(MHD_Connection *connection, int fd, const std::string &client);
    // The server must see closed() before the socket is closed, so that no
    // later connection on the same descriptor is shut down.
    void closed(MHD_Connection *connection);
    void clientsTurn(MHD_Connection *connection);
    void serversTurn(MHD_Connection *connection);

private:
    struct Entry {
        int fd = -1;
        bool timed = true;  // the client's turn, and not shut down yet
        Clock::time_point deadline;
        std::string client;
    };
    void shedOne();

    const Clock::duration limit_;
    const size_t highWater_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::unordered_map<MHD_Connection *, Entry> entries_;
    std::thread thread_;
};

}  // namespace webcfgd
