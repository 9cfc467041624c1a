// Pages kept gzip-compressed in the web root (name.gz for name): sent as they
// are to clients that take gzip, inflated for the others. A damaged file is
// refused whole, never sent in part.
#pragma once

#include <cstddef>
#include <string>

namespace webcfgd {

// What a compressed page may hold, compressed and inflated: far above the
// pages' own size, low enough that a damaged or foreign file cannot take the
// daemon's memory.
constexpr size_t kCompressedPageLimit = 1024 * 1024;
constexpr size_t kInflatedPageLimit = 4 * 1024 * 1024;

// Whether an Accept-Encoding header value takes gzip: named with a q-value
// above zero, or "*" above zero where gzip is not named. nullptr: no header.
bool acceptsGzip(const char *acceptEncoding);

// Reads one whole gzip stream from fd (which it closes) into compressed and
// inflates it into inflated, checking its length and checksum; false, with
// nothing kept, when the file cannot be read, is over a limit, or is not
// one sound gzip stream with nothing after it.
bool readCompressedPage(int fd, std::string &compressed, std::string &inflated);

}  // namespace webcfgd
