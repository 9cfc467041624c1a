// The access log: one line for each answered request, to standard error,
// written in blocks rather than a write per line. Lines wait in a bounded
// buffer that is written out when it is full, by a timer within a second
// of the first line it holds, and at stop (the daemon's SIGTERM and SIGINT
// lead there), so a clean stop loses nothing; a crash loses at most the
// last second. Other messages of the daemon are written at once, so an
// access line may come up to a second after a message logged later.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace webcfgd {

class AccessLog {
public:
    static constexpr size_t kCapacity = 16 * 1024;
    static constexpr std::chrono::milliseconds kInterval{1000};

    explicit AccessLog(int fd) : fd_(fd) { buffer_.reserve(kCapacity); }
    ~AccessLog() { stop(); }
    AccessLog(const AccessLog &) = delete;
    AccessLog &operator=(const AccessLog &) = delete;

    void start();
    // Writes out what is held; nothing is held back after it.
    void stop();
    // One line, newline included; a line longer than the buffer is written
    // on its own.
    void add(const char *line, size_t length);

private:
    void writeOut();  // lock_ held

    const int fd_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::string buffer_;
    bool stopping_ = false;
    bool counting_ = false;  // the timer runs for the lines held
    std::thread timer_;
};

}  // namespace webcfgd
