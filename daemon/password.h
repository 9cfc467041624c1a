// The admin password: only its Argon2id hash is kept, in a file beside the
// store that its owner alone can read.
#pragma once

#include <string>

namespace webcfgd {

// <folder of the store>/admin.pwhash
std::string passwordFileFor(const std::string &storePath);

// Hashes the password and replaces the file atomically (mode 0600).
bool storePassword(const std::string &file, const std::string &password, std::string &error);

// Reads one password from standard input: up to the first newline, without
// echo when it is a terminal.
bool readPassword(std::string &password, std::string &error);

enum class PasswordCheck { Match, Mismatch, Unset };
// Checks one attempt; one check at a time, as each takes tens of megabytes.
PasswordCheck checkPassword(const std::string &file, const std::string &attempt);

// Erases a secret held in a string before it is released.
void wipe(std::string &secret);

}  // namespace webcfgd
