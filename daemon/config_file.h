// webcfgd --export FILE and --import FILE: the configuration document
// written to or read from a file, with the daemon stopped. The store is
// open; import also needs the hooks' environment for its apply.
#pragma once

#include <string>

namespace webcfgd {

// 0 written; 2 the store or the file failed (a message on stderr).
int exportConfigurationFile(const std::string &file);
// 0 imported (and applied when something changed); 1 the document was
// refused (each bad item on stderr), nothing written; 2 the file or the
// store failed; 3 imported but the apply failed.
int importConfigurationFile(const std::string &file);

}  // namespace webcfgd
