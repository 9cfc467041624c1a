/*
 * Reads and writes small files for sysconf, and holds a lock that keeps two runs apart. The
 * functions that write, log or lock first check that the folder can be changed only by its owner,
 * then go on to the durable replace, the unsynced rename, the append or the lock. Comparing before
 * writing goes through the bounded read, and the threaded writer runs that same comparison.
 * Failures come back as a false result with a reason text, except in the log, which reports to
 * stderr, and the plain whole-file read.
 */
#include "sysconf/files.h"

#include "config/durable_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace sysconfig {

namespace {

// What sysconf keeps holds the configuration in force: only its owner reads
// it, and only in a folder that nobody else can write (who could replace a
// file there could change what is loaded).
constexpr mode_t kFileMode = 0600;

// The folder part of a path: "a/b" gives "a", "/b" gives "/", and a bare "b" gives "." so that
// stat still has a folder to look at.
std::string folderOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool folderIsPrivate(const std::string &path, std::string &why) {
    const std::string folder = folderOf(path);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        why = "cannot read " + folder + ": " + std::strerror(errno);
        return false;
    }
    // Mode 0755 passes and 0775 does not, since its group write bit is set. Root is accepted as
    // owner besides the effective user, because root could change the files anyway.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) || (st.st_uid != ::geteuid() && st.st_uid != 0)) {
        why = "refusing to write in " + folder + ": others can write it";
        return false;
    }
    return true;
}

// A file of ours from before that others could read becomes private.
void makePrivate(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) && st.st_uid == ::geteuid()) ::fchmod(fd, kFileMode);
}

}  // namespace

bool writeFileAtomically(const std::string &path, const std::string &text, std::string &why) {
    return folderIsPrivate(path, why) && config::replaceFileDurably(path, text, kFileMode, why);
}

// A file with any group or other permission bit counts as changed even when its text is equal, so
// the rewrite replaces it with a private one.
bool writeFileIfChanged(const std::string &path, const std::string &text, std::string &why) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == text.size() &&
        (st.st_mode & 077) == 0) {
        std::string held, ignored;
        // The limit is the new text's size, so a file that grew after the stat fails the read and
        // is written again.
        if (readBoundedFile(path, text.size(), held, ignored) && held == text) return true;
    }
    return writeFileAtomically(path, text, why);
}

// The thread works on this object's own members through a plain pointer, so the object must stay
// where it is until the join. Until then written_ and why_ belong to the thread.
WriteAside::WriteAside(std::string path, std::string text, bool aside) : path_(std::move(path)), text_(std::move(text)) {
    auto write = [](void *self) -> void * {
        auto *aside = static_cast<WriteAside *>(self);
        aside->written_ = writeFileIfChanged(aside->path_, aside->text_, aside->why_);
        return nullptr;
    };
    running_ = aside && pthread_create(&thread_, nullptr, write, this) == 0;
    if (!running_) written_ = writeFileIfChanged(path_, text_, why_);  // no thread asked for or to be had
}

WriteAside::~WriteAside() {
    std::string ignored;
    finish(ignored);
}

// The join comes before written_ and why_ are read. Clearing running_ lets the destructor call
// this again without a second join, and a repeated call gives the same result.
bool WriteAside::finish(std::string &why) {
    if (running_) pthread_join(thread_, nullptr);
    running_ = false;
    if (!written_) why = why_;
    return written_;
}

bool writeFileUnsynced(const std::string &path, const std::string &text, std::string &why) {
    if (!folderIsPrivate(path, why)) return false;
    const std::string temporary = path + ".tmp";
    ::unlink(temporary.c_str());
    // The mode counts only when open creates the file, so the old temporary is removed first and
    // O_EXCL insists on a new one.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        why = "cannot create " + temporary + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // The close stands first in the condition so that the descriptor is released even after a
    // short write.
    const bool written = ::close(fd) == 0 && done == text.size();
    // Renamed over an old file, ext4 starts writing the new one out at
    // once (as if to sync it); with the old one gone first it does not.
    if (written) ::unlink(path.c_str());
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        why = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::string readWholeFile(const std::string &path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

bool readBoundedFile(const std::string &path, size_t limit, std::string &text, std::string &why) {
    text.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    char buffer[4096];
    bool whole = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) why = std::strerror(errno), whole = false;
        if (n <= 0) break;
        // Checked before appending, so text never exceeds the limit. With a limit of 4096, a file
        // of 5000 bytes passes the first read of 4096 and is refused at the next 904; one of
        // exactly 4096 is accepted.
        if (text.size() + static_cast<size_t>(n) > limit) {
            why = "larger than ";
            why += std::to_string(limit);
            why += " bytes";
            whole = false;
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // A caller never gets part of a file: after a failure the text is empty.
    if (!whole) text.clear();
    return whole;
}

void appendLog(const std::string &path, const std::string &line) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    const std::string text = std::string(stamp) + " " + line + "\n";
    std::string why;
    if (!folderIsPrivate(path, why)) {
        std::fprintf(stderr, "sysconf: %s\n", why.c_str());
        return;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        std::fprintf(stderr, "sysconf: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return;
    }
    makePrivate(fd);
    // One write with O_APPEND keeps the line whole beside other writers.
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        std::fprintf(stderr, "sysconf: cannot append to %s\n", path.c_str());
    ::close(fd);
}

RunLock::RunLock(const std::string &path, int timeoutMilliseconds) {
    if (!folderIsPrivate(path, why_)) return;
    // O_CLOEXEC matters for the lock too: a program started from here would otherwise inherit the
    // descriptor and keep the lock after this run ends.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd_ < 0) {
        why_ = "cannot open " + path + ": " + std::strerror(errno);
        return;
    }
    makePrivate(fd_);
    constexpr int kPollMilliseconds = 20;
    // Tries first and sleeps after, so a timeout of 0 still makes one attempt, and 100 makes six,
    // at 0, 20, 40, 60, 80 and 100 ms. Only the sleeps are counted, not the time the calls take.
    for (int waited = 0; waited <= timeoutMilliseconds; waited += kPollMilliseconds) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            held_ = true;
            return;
        }
        // Only a lock held elsewhere or an interrupted call is worth another try; other errors end
        // the wait at once.
        if (errno != EWOULDBLOCK && errno != EINTR) {
            why_ = "cannot lock " + path + ": " + std::strerror(errno);
            return;
        }
        ::usleep(kPollMilliseconds * 1000);
    }
    why_ = "cannot lock " + path + " within " + std::to_string(timeoutMilliseconds / 1000) +
           " s: another run holds it";
}

// Closing the descriptor gives up the lock. The file itself stays, so that later runs lock the
// same one.
RunLock::~RunLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace sysconfig
