// Replacing a file so that a power cut leaves the old text or the new one,
// never a mix and never nothing: the text goes into a fresh file beside it,
// which is synced, renamed over the old one, and the folder synced so that
// the rename itself is on the disk before anyone is told it happened.
#pragma once

#include <sys/types.h>

#include <string>

namespace config {

// False, with why naming the file and the call that failed, when the file
// could not be replaced; the old one then stays as it was.
bool replaceFileDurably(const std::string &path, const std::string &text, mode_t mode, std::string &why);

}  // namespace config
