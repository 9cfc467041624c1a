/*
 * Keeps the admin password as one line of hash in a file and checks login attempts against it.
 * storePassword() writes the line to a temporary file and renames it into place, so
 * checkPassword(), which opens the file anew at each call, finds either the old hash or the new
 * one. readPassword() only collects the clear text and stores nothing.
 */
#include "daemon/password.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace webcfgd {
namespace {

// Hashing cost: what libsodium calls interactive, about 64 MiB and a tenth
// of a second, affordable for a login on a small device.
constexpr unsigned long long kOpsLimit = crypto_pwhash_OPSLIMIT_INTERACTIVE;
constexpr size_t kMemLimit = crypto_pwhash_MEMLIMIT_INTERACTIVE;
// readPassword() spells this number out in its error text, so change both together.
constexpr size_t kMaxPassword = 1024;

std::mutex gCheckLock;

bool writeAll(int fd, const char *data, size_t size) {
    while (size) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads at most one byte less than the zeroed buffer holds, so the text ends in a null byte. A
// missing, unreadable or empty file gives false, which checkPassword() reports as Unset.
// O_NOFOLLOW refuses a symbolic link in the file's place.
bool readHash(const std::string &file, char (&hash)[crypto_pwhash_STRBYTES]) {
    const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    std::memset(hash, 0, sizeof hash);
    size_t got = 0;
    while (got < sizeof hash - 1) {
        const ssize_t n = read(fd, hash + got, sizeof hash - 1 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    hash[std::strcspn(hash, "\r\n")] = '\0';
    return hash[0] != '\0';
}

}  // namespace

std::string passwordFileFor(const std::string &storePath) {
    std::filesystem::path dir = std::filesystem::path(storePath).parent_path();
    if (dir.empty()) dir = ".";
    return (dir / "admin.pwhash").string();
}

void wipe(std::string &secret) {
    // The compiler may drop a plain memset() of memory about to be released; sodium_memzero() is
    // made to stay.
    if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
    secret.clear();
}

bool storePassword(const std::string &file, const std::string &password, std::string &error) {
    if (password.empty()) {
        error = "the password is empty";
        return false;
    }
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, password.data(), password.size(), kOpsLimit, kMemLimit) != 0) {
        error = "cannot hash the password (out of memory)";
        return false;
    }
    const std::string temp = file + ".new";
    // A leftover from an interrupted run would make O_EXCL fail. The temporary file sits in the
    // target's folder because rename() is atomic only within one file system.
    unlink(temp.c_str());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + temp + ": " + std::strerror(errno);
        return false;
    }
    std::string line = std::string(hash) + "\n";
    // The data must reach the disk before the rename, or a power cut could leave the final name on
    // an empty file.
    const bool ok = fchmod(fd, 0600) == 0 && writeAll(fd, line.data(), line.size()) && fsync(fd) == 0;
    close(fd);
    if (!ok || rename(temp.c_str(), file.c_str()) != 0) {
        error = "cannot write " + file + ": " + std::strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    const std::string dir = std::filesystem::path(file).parent_path().string();
    // Syncing the folder makes the rename itself last through a power cut. A failure is not
    // reported, as the new hash is already in place.
    const int dirFd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return true;
}

bool readPassword(std::string &password, std::string &error) {
    password.clear();
    termios saved{};
    const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        fputs("admin password: ", stderr);
    }
    bool tooLong = false;
    for (;;) {
        char c = 0;
        // One byte per read, so that input after the newline stays unread for whoever reads
        // standard input next. An overlong line is still read to its end, but the excess is not
        // stored.
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        if (password.size() >= kMaxPassword) tooLong = true;
        else password.push_back(c);
    }
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        fputs("\n", stderr);
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (tooLong) {
        wipe(password);
        error = "the password is longer than 1024 characters";
        return false;
    }
    if (password.empty()) {
        error = "no password on standard input";
        return false;
    }
    return true;
}

PasswordCheck checkPassword(const std::string &file, const std::string &attempt) {
    char hash[crypto_pwhash_STRBYTES];
    if (!readHash(file, hash)) return PasswordCheck::Unset;
    std::lock_guard<std::mutex> hold(gCheckLock);
    // The hash string carries its own salt and cost, so a hash made under other limits still
    // verifies. A check that fails for lack of memory also counts as Mismatch.
    return crypto_pwhash_str_verify(hash, attempt.data(), attempt.size()) == 0 ? PasswordCheck::Match
                                                                              : PasswordCheck::Mismatch;
}

}  // namespace webcfgd
