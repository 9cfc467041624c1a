// Login sessions and the pacing of failed logins.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace webcfgd {

using Clock = std::chrono::steady_clock;

// Bearer tokens: 128 random bits as 32 hex digits. Only a digest of each
// token is kept, so lookups reveal nothing about live tokens through timing.
class Sessions {
public:
    explicit Sessions(Clock::duration idleLimit = std::chrono::minutes(30), size_t capacity = 64)
        : idleLimit_(idleLimit), capacity_(capacity) {}

    std::string open();
    // True, and the session's idle time restarted, when the token is live.
    bool touch(const std::string &token);
    bool close(const std::string &token);

private:
    void dropExpired(Clock::time_point now);

    const Clock::duration idleLimit_;
    const size_t capacity_;
    std::mutex lock_;
    std::unordered_map<std::string, Clock::time_point> lastUse_;  // by token digest
};

// Failed logins slow down the client that made them: after f failures in a
// row, attempts from that address are answered no sooner than 250 ms * 2^(f-1)
// apart (at most 16 s, well inside the server's idle timeout, as a waiting
// login is a suspended connection), and parallel attempts queue behind
// each other.
class LoginPacer {
public:
    explicit LoginPacer(size_t capacity = 1024) : capacity_(capacity) {}

    // Reserves the earliest time at which this client's next attempt may be
    // checked.
    Clock::time_point reserve(const std::string &client);
    void failed(const std::string &client);
    void succeeded(const std::string &client);

    static Clock::duration delayAfter(unsigned failures);

private:
    struct Client {
        unsigned failures = 0;
        Clock::time_point next{};
        Clock::time_point lastFailure{};
    };
    Client &find(const std::string &client, Clock::time_point now);

    const size_t capacity_;
    std::mutex lock_;
    std::unordered_map<std::string, Client> clients_;
};

}  // namespace webcfgd
