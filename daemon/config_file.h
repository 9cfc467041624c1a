// webcfgd --export FILE and --import FILE: the configuration document
// written to or read from a file, with the daemon stopped. The store is
// open; import also needs the hooks' environment for its apply.
#pragma once

#include <cstdio>
#include <string>

namespace webcfgd {

// 0 written; 2 the store or the file failed (a message on stderr). The
// stream was opened by the caller (before it gave up root, say); it is
// closed here unless it is stdout.
int exportConfiguration(std::FILE *out, const std::string &file);
// The text of file, read by the caller. 0 imported (and applied when
// something changed); 1 the document was refused (each bad item on
// stderr), nothing written; 2 the store failed; 3 imported but the apply
// failed.
int importConfiguration(const std::string &text, const std::string &file);

}  // namespace webcfgd
