#include "daemon/transport/access_log.h"

#include "daemon/accounts/tokens.h"

#include <unistd.h>

#include <cerrno>

namespace webcfgd {

void AccessLog::start() {
    std::lock_guard<std::mutex> hold(lock_);
    if (timer_.joinable()) return;
    stopping_ = false;
    timer_ = std::thread([this] {
        std::unique_lock<std::mutex> held(lock_);
        for (;;) {
            wake_.wait(held, [this] { return stopping_ || !buffer_.empty(); });
            if (stopping_) break;
            // The first line of a block waits at most the interval.
            counting_ = true;
            wake_.wait_for(held, kInterval, [this] { return stopping_; });
            counting_ = false;
            writeOut();
        }
    });
}

void AccessLog::stop() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (timer_.joinable()) timer_.join();
    std::lock_guard<std::mutex> hold(lock_);
    writeOut();
}

void AccessLog::add(const char *line, size_t length) {
    std::lock_guard<std::mutex> hold(lock_);
    if (buffer_.size() + length > kCapacity) writeOut();
    if (length > kCapacity) {
        buffer_.assign(line, length);
        maskTokens(buffer_.data(), length);
        writeOut();
        return;
    }
    const bool wasEmpty = buffer_.empty();
    buffer_.append(line, length);
    // A token pasted into a URL never reaches the log.
    maskTokens(buffer_.data() + buffer_.size() - length, length);
    // Without a timer (before start, after stop) nothing waits.
    if (!timer_.joinable() || stopping_) writeOut();
    else if (wasEmpty && !counting_) wake_.notify_one();
}

void AccessLog::writeOut() {
    size_t done = 0;
    while (done < buffer_.size()) {
        const ssize_t n = write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the log is gone: its lines cannot be kept anywhere else
        done += static_cast<size_t>(n);
    }
    buffer_.clear();
}

}  // namespace webcfgd
