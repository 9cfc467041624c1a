/*
 * Lets a process learn cheaply whether the password file has changed. Writers bump a 32-bit
 * counter in a shared mapping, and an inotify thread bumps a private one for changes seen in the
 * folder; current() joins both into one generation and stats the file again when it differs from
 * the remembered one. The flag everyCheck_ is the fallback: while it is set, current() ignores the
 * counters and stats the file each time. start() must precede the cheap path, and stop() unmaps
 * the counter, so no check may still be running then.
 */
#include "daemon/accounts/password_watch.h"

#include "daemon/operations/state_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace webcfgd {
namespace {

// An atomic that is not lock-free relies on a lock private to each process, which would not
// exclude the others.
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free, "the counter is shared between processes");
constexpr size_t kCounterBytes = sizeof(uint32_t);

std::string generationFileOf(const std::string &passwordFile) { return passwordFile + ".generation"; }

// The counter of that password file, mapped shared; null when it cannot be.
uint32_t *mapCounter(const std::string &passwordFile) {
    // Writer and watcher both create the file if needed, so either may come first. Growing an
    // empty file fills it with zeros, so the count starts at 0, while an existing count is kept.
    const int fd = open(generationFileOf(passwordFile).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat st {};
    // The file only ever grows: a mapping past its end would fault.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_size < static_cast<off_t>(kCounterBytes) && ftruncate(fd, kCounterBytes) != 0)) {
        close(fd);
        return nullptr;
    }
    void *at = mmap(nullptr, kCounterBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping outlives the descriptor.
    close(fd);
    return at == MAP_FAILED ? nullptr : static_cast<uint32_t *>(at);
}

}  // namespace

void advancePasswordGeneration(const std::string &passwordFile) {
    uint32_t *counter = mapCounter(passwordFile);
    if (!counter) return;  // a daemon without the counter looks at the file on every check
    // Wrapping from 4294967295 to 0 does no harm, as readers test for a different value, not a
    // larger one.
    std::atomic_ref<uint32_t>(*counter).fetch_add(1, std::memory_order_seq_cst);
    munmap(counter, kCounterBytes);
}

bool PasswordWatch::start() {
    // Mapped before the folder is watched: creating the counter file later would raise an
    // IN_CREATE that watch() takes for a replacement of it.
    uint32_t *counter = mapCounter(file_);
    mapping_ = counter;
    if (!watchFolder_) {
        everyCheck_.store(!counter);
        return counter != nullptr;
    }
    inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    const std::string folder = parentFolder(file_);
    const bool watching =
        inotify_ >= 0 &&
        inotify_add_watch(inotify_, folder.empty() ? "." : folder.c_str(),
                          IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE |
                              IN_DELETE_SELF | IN_MOVE_SELF) >= 0 &&
        pipe2(stopPipe_, O_CLOEXEC) == 0;
    if (!counter || !watching) {
        // Releases whichever of the mapping, the inotify descriptor and the pipe were obtained,
        // and leaves everyCheck_ set.
        stop();
        return false;
    }
    thread_ = std::thread([this] { watch(); });
    everyCheck_.store(false);
    return true;
}

void PasswordWatch::stop() {
    // Set first, so that a later current() no longer reaches for the mapping. A second stop(), as
    // from the destructor, finds nothing left to release.
    everyCheck_.store(true);
    if (thread_.joinable()) {
        const char byte = 1;
        if (write(stopPipe_[1], &byte, 1) < 0) {
        }
        // The thread polls these descriptors, so it must have ended before they are closed.
        thread_.join();
    }
    for (int *fd : {&inotify_, &stopPipe_[0], &stopPipe_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    if (mapping_) munmap(mapping_, kCounterBytes);
    mapping_ = nullptr;
}

// The shared counter fills the upper 32 bits and the private one the lower: 3 and 5 give
// 12884901893. A move of either changes the result. The mapping must be present.
uint64_t PasswordWatch::generation() const {
    const uint32_t shared = std::atomic_ref<uint32_t>(*static_cast<uint32_t *>(mapping_)).load(std::memory_order_acquire);
    return static_cast<uint64_t>(shared) << 32 | seenChanges_.load(std::memory_order_acquire);
}

PasswordStamp PasswordWatch::current() {
    if (everyCheck_.load(std::memory_order_acquire)) {
        looks_.fetch_add(1, std::memory_order_relaxed);
        return stampOf(file_);
    }
    // The counter is read before the file is looked at: a change that lands
    // in between moves it again, and the next check looks once more.
    const uint64_t now = generation();
    std::lock_guard<std::mutex> hold(lock_);
    // A thread that read an older generation may store it after a newer one; the next check then
    // sees a difference and merely looks once more.
    if (!known_ || now != knownGeneration_) {
        stamp_ = stampOf(file_);
        looks_.fetch_add(1, std::memory_order_relaxed);
        knownGeneration_ = now;
        known_ = true;
    }
    return stamp_;
}

void PasswordWatch::watch() {
    const std::string name = lastPart(file_);
    const std::string counterName = lastPart(generationFileOf(file_));
    // Holds at least 16 events with names of the greatest length, aligned because the events are
    // read in place.
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
        pollfd wait[2] = {{inotify_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (poll(wait, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Tested before the events, so a stop is not delayed by a busy folder.
        if (wait[1].revents) return;
        const ssize_t got = read(inotify_, buffer, sizeof buffer);
        if (got <= 0) {
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            break;
        }
        for (ssize_t at = 0; at < got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            // len includes the padding after the name, so this lands on the next event: a 16-byte
            // header with len 16 advances by 32.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW)) {
                // The folder's watch is gone or events were lost: nothing
                // is assumed from here on.
                everyCheck_.store(true, std::memory_order_release);
                return;
            }
            if (event->len == 0) continue;
            // Writers open and close the counter file at each change; the IN_CLOSE_WRITE from that
            // is no replacement and is passed over.
            if (counterName == event->name && (event->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO))) {
                // The counter file was replaced: the mapped one no longer
                // hears from the writers.
                everyCheck_.store(true, std::memory_order_release);
                return;
            }
            // One replacement may raise several events; each extra step costs at most another
            // look.
            if (name == event->name) seenChanges_.fetch_add(1, std::memory_order_release);
        }
    }
    // Reached when poll or read failed: without a watch, only a look per check notices foreign
    // changes.
    everyCheck_.store(true, std::memory_order_release);
}

}  // namespace webcfgd
