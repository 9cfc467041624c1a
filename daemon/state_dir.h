// The daemon's state folder (the store's folder): it holds the store, the
// password hash and the TLS key, so it is the daemon's alone. Everything
// the daemon creates is 0600 (its umask is 077).
#pragma once

#include <string>

namespace webcfgd {

// Makes the folder 0700 when it is missing; refuses one that others can
// write (group or world write, or owned by another user than this one or
// root), since they could replace what it holds.
bool preparePrivateFolder(const std::string &dir, std::string &error);

// The state files beside the store (the store and its journal, the
// password hash, the TLS key and certificate), made before by us or
// another program, become 0600.
void tightenStateFiles(const std::string &storePath);

// Writes the whole text through a temporary file and a rename (0600).
bool writePrivateFile(const std::string &path, const std::string &text, std::string &error);

bool readSmallFile(const std::string &path, std::string &text, size_t limit = 64 * 1024);

}  // namespace webcfgd
