// The management pages: regular files below one folder, nothing else.
#pragma once

#include <cstdint>
#include <string>

namespace webcfgd {

struct StaticFile {
    int fd = -1;             // open file, owned by the caller; -1 when not served
    uint64_t size = 0;
    const char *type = nullptr;
    bool compressed = false;  // fd is name.gz, the name itself being absent
};

class WebRoot {
public:
    // False when the folder does not exist.
    bool open(const std::string &folder);
    const std::string &path() const { return root_; }

    // Opens the file for a URL path ("/" is index.html). Refused: names
    // starting with a dot, "..", anything resolving outside the root
    // (symbolic links included), anything but regular files, and unknown
    // file types. Where the name is absent, name.gz is opened instead.
    StaticFile find(const char *url) const;

private:
    std::string root_;  // resolved, without a trailing slash
};

}  // namespace webcfgd
