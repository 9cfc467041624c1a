/*
 * Guards the folder and files that hold the daemon's secrets. The folder is created or checked
 * first, and files left with wider permissions are then narrowed by name. Writing goes through a
 * temporary file beside the target, so a reader sees either the old content or the whole new one.
 * Reading is bounded, so an unexpectedly large file is refused instead of filling memory.
 */
#include "daemon/state_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace webcfgd {
namespace {

// Only write access counts: mode 0750 passes and 0770 does not. Root is accepted as owner because
// it can write anywhere regardless.
bool othersCanWrite(const struct stat &st) {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != geteuid() && st.st_uid != 0);
}

}  // namespace

bool preparePrivateFolder(const std::string &dir, std::string &error) {
    const std::string folder = dir.empty() ? "." : dir;
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) {
        std::error_code ec;
        const std::filesystem::path parent = std::filesystem::path(folder).parent_path();
        // The error code is dropped because the mkdir below fails and reports the reason when a
        // parent is still missing.
        if (!parent.empty()) std::filesystem::create_directories(parent, ec);
        // EEXIST means the folder appeared after the first stat; it then has to pass the same
        // checks as one found at the start.
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot create " + folder + ": " + std::strerror(errno);
            return false;
        }
        if (stat(folder.c_str(), &st) != 0) {
            error = "cannot read " + folder + ": " + std::strerror(errno);
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        error = folder + " is not a folder";
        return false;
    }
    if (othersCanWrite(st)) {
        error = "refusing " + folder + ": others can write it (make it 0700, owned by this user)";
        return false;
    }
    return true;
}

void tightenStateFiles(const std::string &storePath) {
    // By name, not by listing the folder: a 32-bit program cannot list one
    // whose entries' offsets need 64 bits.
    const std::filesystem::path store(storePath);
    const std::filesystem::path dir = store.parent_path();
    const std::string name = store.filename().string();
    for (const std::string &file : {name, name + "-wal", name + "-shm", name + "-journal", std::string("admin.pwhash"),
                                    std::string("tls.key"), std::string("tls.crt")}) {
        const std::string path = (dir / file).string();
        struct stat st {};
        // lstat does not follow links, so a symbolic link is not a regular file here and is left
        // alone. Missing files are skipped too.
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077)) chmod(path.c_str(), 0600);
    }
}

bool writePrivateFile(const std::string &path, const std::string &text, std::string &error) {
    const std::string temp = path + ".new";
    // A temporary file left by an interrupted write would make O_EXCL fail.
    unlink(temp.c_str());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + temp + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    // The umask can take bits away from the mode given to open; fchmod sets exactly 0600.
    bool ok = fchmod(fd, 0600) == 0;
    while (ok && done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    ok = ok && fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even after a failed
    // write.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    // The rename itself is durable once the folder is.
    const std::string dir = std::filesystem::path(path).parent_path().string();
    const int dirFd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return true;
}

bool readSmallFile(const std::string &path, std::string &text, size_t limit) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A file of exactly limit bytes is accepted, as the next read returns 0. One byte more, or
        // a read error, ends with false and text holding what was read so far.
        if (n <= 0 || text.size() + static_cast<size_t>(n) > limit) {
            close(fd);
            return n == 0;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace webcfgd
