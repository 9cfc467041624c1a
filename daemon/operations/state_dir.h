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
// password hash, the TLS key and certificate, the API tokens), made before by us or
// another program, become 0600.
void tightenStateFiles(const std::string &storePath);

// Writes the whole text through a temporary file and a rename (0600).
bool writePrivateFile(const std::string &path, const std::string &text, std::string &error);

bool readSmallFile(const std::string &path, std::string &text, size_t limit = 64 * 1024);

// Reads at most limit bytes of the file into text, as a stream reads it: a
// read that fails ends the text there. False, with errno set, only when the
// file cannot be opened.
bool readFileUpTo(const std::string &path, std::string &text, size_t limit);

// Appends at most limit bytes from fd to text; false when a read failed.
bool readUpTo(int fd, std::string &text, size_t limit);

// Paths as text, the way std::filesystem::path joins and splits them:
// the folder a path names its last part in ("" for a bare name, "/" for one
// in the root, "a/b" for "a/b/"), the part after the last slash, and a name
// in a folder (the name alone for "").
std::string parentFolder(const std::string &path);
std::string lastPart(const std::string &path);
std::string inFolder(const std::string &folder, const std::string &name);
// The path from the root (a relative one from the working folder); false
// for an empty path or when the working folder cannot be read.
bool absolutePath(const std::string &path, std::string &absolute);

}  // namespace webcfgd
