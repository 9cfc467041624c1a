// Runs nft directly (no shell) and collects what it printed.
#pragma once

#include <string>

namespace sysconfig {

// "-c" checks the file without loading it; anything else loads it.
// Returns nft's exit status (127 when it could not be started); message
// receives its standard output and error.
int runNft(const std::string &nft, bool checkOnly, const std::string &file, std::string &message);

}  // namespace sysconfig
