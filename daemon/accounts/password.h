// The admin password: only its Argon2id hash is kept, in a file beside the
// store that its owner alone can read.
#pragma once

#include <cstdint>
#include <string>

namespace webcfgd {

// <folder of the store>/admin.pwhash
std::string passwordFileFor(const std::string &storePath);

constexpr size_t kMinPasswordChars = 8;
constexpr size_t kMaxPasswordBytes = 1024;

// "" when the password may be set, else why not (too short or too long).
std::string passwordProblem(const std::string &password);

// Which version of the password file is in place: any replacement (ours,
// or another process's --set-password) gives another stamp.
struct PasswordStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t changedNs = 0;  // status change time
    bool present = false;
    bool operator==(const PasswordStamp &) const = default;
};
PasswordStamp stampOf(const std::string &file);

// Told by a writer, under the writer lock, around its replacement of the
// file: no other writer can come in between, so a new file seen meanwhile
// is that writer's.
class PasswordReplacement {
public:
    virtual void replacing() = 0;
    // now: the new file's stamp, or null when it could not be written.
    virtual void replaced(const PasswordStamp *now) = 0;

protected:
    ~PasswordReplacement() = default;
};

// Hashes the password and replaces the file atomically (mode 0600), under a
// lock that every writer takes. With expected given, the file is replaced
// only while it is still that version (a re-hash never undoes a password
// set meanwhile). written is the new file's stamp.
bool storePassword(const std::string &file, const std::string &password, std::string &error,
                   const PasswordStamp *expected = nullptr, PasswordStamp *written = nullptr,
                   PasswordReplacement *told = nullptr);

// Reads one password from standard input: up to the first newline, without
// echo when it is a terminal.
bool readPassword(std::string &password, std::string &error, const char *prompt = "admin password: ");

enum class PasswordCheck { Match, Mismatch, Unset };
struct CheckResult {
    PasswordCheck verdict = PasswordCheck::Unset;
    PasswordStamp stamp;         // of the file the hash was read from
    bool outdatedHash = false;   // made with other costs than today's
};
// Checks one attempt; one check at a time, as each takes megabytes.
CheckResult checkPassword(const std::string &file, const std::string &attempt);

// After a matching check of an outdated hash: the same password hashed at
// today's costs, unless the file was replaced meanwhile. The new stamp, or
// the old one when nothing was written.
PasswordStamp rehashPassword(const std::string &file, const std::string &password, const PasswordStamp &checked,
                             PasswordReplacement *told = nullptr);

// Erases a secret held in a string before it is released.
void wipe(std::string &secret);

}  // namespace webcfgd
