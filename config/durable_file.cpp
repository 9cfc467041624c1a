/*
 * Puts a new text in place of a file by way of a temporary one in the same folder, as a rename
 * cannot cross file systems. Creating, setting the mode, writing, syncing, closing, renaming and
 * syncing the folder form a chain, and the first step that fails ends it with false. The reason
 * comes from errno, so it has to be read before another call changes it.
 */
#include "config/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace config {
namespace {

bool failed(std::string &why, const char *what, const std::string &path) {
    why = std::string(what) + " " + path + ": " + std::strerror(errno);
    return false;
}

// write may take only part of the text, so done keeps the place; a call cut off by a signal is
// repeated.
bool writeAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool replaceFileDurably(const std::string &path, const std::string &text, mode_t mode, std::string &why) {
    const std::string temporary = path + ".tmp";
    // A fresh file every time: one left behind keeps no mode or owner of its own.
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return failed(why, "cannot create", temporary);
    // The mode asked for, whatever the umask took away.
    const bool written = ::fchmod(fd, mode) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    // close can set errno too, so the failed step's value is kept for the message.
    const int writeErrno = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        if (!written) errno = writeErrno;
        failed(why, "cannot write", temporary);
        ::unlink(temporary.c_str());
        return false;
    }
    // The text is synced by now; renamed earlier, the name could reach the disk before its
    // contents.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        failed(why, "cannot replace", path);
        ::unlink(temporary.c_str());
        return false;
    }
    // "/etc/a" gives "/etc", "/a" gives "/" and a bare "a" gives ".".
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) return failed(why, "cannot open the folder of", path);
    const bool synced = ::fsync(folderFd) == 0;
    ::close(folderFd);
    if (!synced) return failed(why, "cannot sync the folder of", path);
    return true;
}

}  // namespace config
