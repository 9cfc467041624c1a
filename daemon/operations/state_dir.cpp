/*
 * Checks or creates the folder that holds the daemon's private files, narrows the modes of state
 * files already there, and supplies file and path helpers. Both functions that read a file by path
 * go through one bounded loop, readUpTo, and differ in whether a failed or oversized read counts
 * as an error. The path functions work on text, with "" standing for the working folder; only
 * absolutePath asks the system where that is.
 */
#include "daemon/operations/state_dir.h"

#include "config/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace webcfgd {
namespace {

// "<doing> <file>: <the system's reason>", read from errno before anything else runs.
std::string callFailed(const char *doing, const std::string &file) {
    const char *reason = std::strerror(errno);
    std::string text = doing;
    text += ' ';
    text += file;
    text += ": ";
    text += reason;
    return text;
}

// The owner counts as well as the mode, since an owner can grant himself write permission. Mode
// 0775 is refused for its group bit; 0755 passes when root or the effective user owns the folder.
bool othersCanWrite(const struct stat &st) {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != geteuid() && st.st_uid != 0);
}

// Every missing folder of the path, as mkdir -p makes them; what cannot be
// made shows when the folder itself is made.
void makeFolders(const std::string &path) {
    if (path.empty()) return;
    // Starting at 1 passes over a leading slash, and the second of two adjacent slashes is
    // skipped: "/a//b/c" makes "/a", "/a//b" and, after the loop, the whole path.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (path[slash - 1] != '/') mkdir(path.substr(0, slash).c_str(), 0777);
    mkdir(path.c_str(), 0777);
}

}  // namespace

bool preparePrivateFolder(const std::string &dir, std::string &error) {
    const std::string folder = dir.empty() ? "." : dir;
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) {
        makeFolders(parentFolder(folder));
        // EEXIST is accepted because another process may have made the folder since the first
        // stat. The stat below then reads what is really there for the checks that follow.
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            error = callFailed("cannot create", folder);
            return false;
        }
        if (stat(folder.c_str(), &st) != 0) {
            error = callFailed("cannot read", folder);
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
    const std::string dir = parentFolder(storePath);
    const std::string name = lastPart(storePath);
    for (const std::string &file : {name, name + "-wal", name + "-shm", name + "-journal", std::string("admin.pwhash"), std::string("admin.pwhash.generation"),
                                    std::string("tls.key"), std::string("tls.crt"), std::string("api-tokens")}) {
        const std::string path = inFolder(dir, file);
        struct stat st {};
        // lstat reports a link as a link, so links are passed over. 0644 & 077 is 044, so that
        // file changes; 0400 gives 0 and stays.
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077)) chmod(path.c_str(), 0600);
    }
}

bool writePrivateFile(const std::string &path, const std::string &text, std::string &error) {
    return config::replaceFileDurably(path, text, 0600, error);
}

bool readSmallFile(const std::string &path, std::string &text, size_t limit) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text.clear();
    // The extra byte reveals a file that is too long: with a limit of 65536 it yields 65537 bytes
    // and false, while exactly 65536 bytes pass.
    const bool read = readUpTo(fd, text, limit + 1);
    close(fd);
    return read && text.size() <= limit;
}

bool readUpTo(int fd, std::string &text, size_t limit) {
    char buffer[16384];
    // Capping by the room left in the string keeps the sum from wrapping for a huge limit.
    const size_t end = text.size() + std::min(limit, text.max_size() - text.size());
    while (text.size() < end) {
        const ssize_t n = read(fd, buffer, std::min(sizeof buffer, end - text.size()));
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the file, a success; after an error the bytes already appended stay
        // in text.
        if (n <= 0) return n == 0;
        text.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

bool readFileUpTo(const std::string &path, std::string &text, size_t limit) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text.clear();
    readUpTo(fd, text, limit);
    close(fd);
    return true;
}

std::string parentFolder(const std::string &path) {
    const size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return path;                   // "" or the root
    if (end + 1 < path.size()) return path.substr(0, end + 1);  // "a/b/": the folder is "a/b"
    const size_t slash = path.rfind('/', end);
    if (slash == std::string::npos) return "";
    // Drops a run of slashes before the last part: in "a//b" slash is 2 and keep is 0, giving "a".
    // In "/a" only slashes precede it, so one is kept as the root.
    const size_t keep = path.find_last_not_of('/', slash);
    return keep == std::string::npos ? path.substr(0, 1) : path.substr(0, keep + 1);
}

std::string lastPart(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string inFolder(const std::string &folder, const std::string &name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool absolutePath(const std::string &path, std::string &absolute) {
    if (path.empty()) return false;
    if (path[0] == '/') {
        absolute = path;
        return true;
    }
    char here[PATH_MAX];
    if (!getcwd(here, sizeof here)) return false;
    absolute = inFolder(here, path);
    return true;
}

}  // namespace webcfgd
