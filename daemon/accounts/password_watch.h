// Which version of the password file sessions live under, known without a
// system call per request.
//
// Every writer of the password file (the daemon's own change and re-hash,
// and --set-password of another process) moves a shared counter in
// <password file>.generation once the new file is in place and before it
// returns, under the writer lock. The daemon maps that counter and reads it
// with each session check: a plain memory read. Only when it moved is the
// file looked at again. So a password set from another process has ended
// every session by the time that command returns: there is no moment after
// it in which an old session still works.
//
// Anything else that replaces or removes the file (a restore, an editor) is
// seen by an inotify watch of the folder, read by a thread of its own,
// which moves a second, private counter. Should either the mapping or the
// watch be unavailable, the file is looked at on every check, as before.
#pragma once

#include "daemon/accounts/password.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace webcfgd {

// Moves the shared counter of that password file. Called by the writers
// with the writer lock held, after the new file is in place.
void advancePasswordGeneration(const std::string &passwordFile);

class PasswordWatch {
public:
    // watchFolder false leaves the counter alone to tell of changes (the
    // tests use it to show that the counter suffices for our writers).
    explicit PasswordWatch(std::string passwordFile, bool watchFolder = true)
        : file_(std::move(passwordFile)), watchFolder_(watchFolder) {}
    ~PasswordWatch() { stop(); }
    PasswordWatch(const PasswordWatch &) = delete;
    PasswordWatch &operator=(const PasswordWatch &) = delete;

    // Maps the counter and starts the watch; false when either could not be
    // had (the file is then looked at on every check).
    bool start();
    // Once no check runs any more (the listeners are stopped): the mapping
    // goes.
    void stop();

    // The stamp of the password file now.
    PasswordStamp current();
    // How often the file was looked at: what the tests count.
    uint64_t looks() const { return looks_.load(std::memory_order_relaxed); }

private:
    uint64_t generation() const;
    void watch();

    const std::string file_;
    const bool watchFolder_;
    const std::atomic<uint32_t> *shared_ = nullptr;  // in the mapping of the .generation file
    void *mapping_ = nullptr;
    std::atomic<uint32_t> seenChanges_{0};  // moved by the watch thread
    int inotify_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> everyCheck_{true};  // until both the counter and the watch are in place

    std::mutex lock_;
    bool known_ = false;
    uint64_t knownGeneration_ = 0;
    PasswordStamp stamp_;
    std::atomic<uint64_t> looks_{0};
};

}  // namespace webcfgd
