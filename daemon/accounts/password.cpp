/*
 * Hashes the admin password into a one-line file, checks attempts against it and reads a new
 * password from standard input. storePassword() validates and hashes first, then under a file lock
 * compares the stamp, replaces the file, tells the listener and moves the generation counter, in
 * that order. checkPassword() returns its verdict with the stamp of the file it read;
 * rehashPassword() passes that stamp back as the expected version. Both of these hash under one
 * process-wide mutex, while storePassword() itself does not take it.
 */
#include "daemon/accounts/password.h"

#include "daemon/accounts/password_watch.h"
#include "daemon/operations/state_dir.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace webcfgd {
namespace {

// Hashing cost: Argon2id with 12 MiB, 3 passes and one lane (libsodium
// always uses one), one of the commonly recommended settings of equal
// strength (as 19 MiB with 2 passes), the one that keeps the daemon's peak
// through a login under 24 MB: it serves in about 9 MB.
constexpr unsigned long long kOpsLimit = 3;
// In bytes, 12582912. checkPassword() compares stored hashes with both limits, so changing either
// one marks existing hashes as outdated at their next matching check.
constexpr size_t kMemLimit = 12u * 1024 * 1024;

// Not recursive: rehashPassword() takes it again after a check, so it must not be called with the
// mutex held.
std::mutex gCheckLock;

PasswordStamp stampOfStat(const struct stat &st) {
    PasswordStamp s;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    s.present = true;
    return s;
}

// The stamp comes from the open descriptor, so it describes the very file whose bytes are read
// even if the path is replaced meanwhile. It may be filled in although the result is false, as for
// an empty file.
bool readHash(const std::string &file, char (&hash)[crypto_pwhash_STRBYTES], PasswordStamp &stamp) {
    const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) == 0) stamp = stampOfStat(st);
    std::memset(hash, 0, sizeof hash);
    size_t got = 0;
    // One byte is left unread, so the zeroed buffer stays NUL-terminated whatever the file holds.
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

// Held by every writer of the password file, the daemon's re-hash and
// --set-password of another process alike.
class WriterLock {
public:
    explicit WriterLock(const std::string &file) {
        // A separate file is locked because the password file is replaced: a lock on it would stay
        // with the old inode, and a writer opening the new one would not wait.
        fd_ = open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        while (flock(fd_, LOCK_EX) != 0)
            if (errno != EINTR) return;
        held_ = true;
    }
    ~WriterLock() {
        // Closing the descriptor also releases the flock.
        if (fd_ >= 0) close(fd_);
    }
    WriterLock(const WriterLock &) = delete;
    WriterLock &operator=(const WriterLock &) = delete;
    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

size_t characters(const std::string &utf8) {
    size_t count = 0;
    // Counts the bytes that are not UTF-8 continuation bytes: "é" is C3 A9, of which only C3
    // counts, giving 1.
    for (unsigned char c : utf8) count += (c & 0xC0) != 0x80;
    return count;
}

}  // namespace

std::string passwordFileFor(const std::string &storePath) {
    const std::string dir = parentFolder(storePath);
    return inFolder(dir.empty() ? "." : dir, "admin.pwhash");
}

std::string passwordProblem(const std::string &password) {
    // The upper limit is in bytes and the lower one in characters: four two-byte letters fill 8
    // bytes but are still too short.
    if (password.size() > kMaxPasswordBytes) return "the password is longer than 1024 bytes";
    // No form or terminal can type it, and C strings would end there.
    if (password.find('\0') != std::string::npos) return "the password must not hold a NUL character";
    if (characters(password) < kMinPasswordChars) return "the password must have at least 8 characters";
    return "";
}

PasswordStamp stampOf(const std::string &file) {
    struct stat st {};
    // A file that cannot be looked at gives the default stamp, so two absent files compare equal.
    // lstat describes a symbolic link itself, not its target.
    if (lstat(file.c_str(), &st) != 0) return PasswordStamp{};
    return stampOfStat(st);
}

void wipe(std::string &secret) {
    // clear() alone would leave the bytes in the buffer, and a plain memset may be optimized away.
    if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
    secret.clear();
}

bool storePassword(const std::string &file, const std::string &password, std::string &error,
                   const PasswordStamp *expected, PasswordStamp *written, PasswordReplacement *told) {
    error = passwordProblem(password);
    if (!error.empty()) return false;
    char hash[crypto_pwhash_STRBYTES];
    // Done before the lock is taken, so other writers do not wait for the slow hashing.
    if (crypto_pwhash_argon2id_str(hash, password.data(), password.size(), kOpsLimit, kMemLimit) != 0) {
        error = "cannot hash the password (out of memory)";
        return false;
    }
    WriterLock lock(file);
    if (!lock.held()) {
        error = "cannot lock " + file + ".lock: " + std::strerror(errno);
        return false;
    }
    // Compared under the lock, so no other writer that takes it can slip in between this check and
    // the replacement.
    if (expected && !(stampOf(file) == *expected)) {
        error = "the password was replaced meanwhile";
        return false;
    }
    std::string line = std::string(hash) + "\n";
    sodium_memzero(hash, sizeof hash);
    // From here each path calls replaced() once, with null on failure, so the listener is not left
    // waiting.
    if (told) told->replacing();
    if (!writePrivateFile(file, line, error)) {
        if (told) told->replaced(nullptr);
        return false;
    }
    const PasswordStamp now = stampOf(file);
    if (told) told->replaced(&now);
    // Before the lock is let go and before the caller hears it is done: a
    // running daemon ends the old sessions at its next check.
    advancePasswordGeneration(file);
    if (written) *written = now;
    return true;
}

bool readPassword(std::string &password, std::string &error, const char *prompt) {
    password.clear();
    termios saved{};
    const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        // TCSAFLUSH also discards input typed before echo went off.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        fputs(prompt, stderr);
    }
    bool tooLong = false;
    for (;;) {
        char c = 0;
        // Read byte by byte, so whatever follows the newline stays unread on standard input. End
        // of input ends the password too.
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        // The rest of an overlong line is still consumed, up to its newline.
        if (password.size() >= kMaxPasswordBytes) tooLong = true;
        else password.push_back(c);
    }
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        fputs("\n", stderr);
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (tooLong) {
        wipe(password);
        error = "the password is longer than 1024 bytes";
        return false;
    }
    if (password.empty()) {
        error = "no password on standard input";
        return false;
    }
    return true;
}

CheckResult checkPassword(const std::string &file, const std::string &attempt) {
    CheckResult result;
    char hash[crypto_pwhash_STRBYTES];
    // Without a readable hash the verdict stays Unset, which callers can tell from Mismatch.
    if (!readHash(file, hash, result.stamp)) return result;
    std::lock_guard<std::mutex> hold(gCheckLock);
    result.verdict = crypto_pwhash_str_verify(hash, attempt.data(), attempt.size()) == 0 ? PasswordCheck::Match
                                                                                        : PasswordCheck::Mismatch;
    if (result.verdict == PasswordCheck::Match)
        result.outdatedHash = crypto_pwhash_str_needs_rehash(hash, kOpsLimit, kMemLimit) != 0;
    return result;
}

PasswordStamp rehashPassword(const std::string &file, const std::string &password, const PasswordStamp &checked,
                             PasswordReplacement *told) {
    std::string error;
    PasswordStamp written;
    std::lock_guard<std::mutex> hold(gCheckLock);  // one hashing at a time, as for checks
    // A failure, including a password replaced since the check, is not reported further: the old
    // hash still works and the old stamp is returned.
    if (!storePassword(file, password, error, &checked, &written, told)) return checked;
    return written;
}

}  // namespace webcfgd
