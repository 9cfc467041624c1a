/*
 * Turns a URL path into an open descriptor for a page below one folder. WebRoot::open must succeed
 * first, because find joins and compares paths against the resolved root it stores. find checks
 * the spelling of the path before touching the disk, opens the name or its compressed twin, then
 * asks the kernel where that descriptor lives and repeats the checks on the answer. The second
 * pass catches symbolic links, which the spelling cannot show.
 */
#include "daemon/transport/web_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace webcfgd {
namespace {

constexpr char kCompressedSuffix[] = ".gz";

struct TypeRow {
    const char *extension;
    const char *type;
};

constexpr TypeRow kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".json", "application/json"},
};

// The last dot must come after the last slash: "app.min.js" gives ".js", while "a.d/readme" has no
// extension and gives nullptr. The match is case-sensitive.
const char *typeOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return nullptr;
    const std::string extension = path.substr(dot);
    for (const TypeRow &row : kTypes)
        if (extension == row.extension) return row.type;
    return nullptr;
}

// Every segment must be a plain name: not empty, no leading dot, no
// backslash or control character.
bool plainPath(const std::string &relative) {
    size_t start = 0;
    // With <= a trailing slash still yields a last, empty segment: for "a/" start reaches 2,
    // equals end, and the path is refused.
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        if (end == start || relative[start] == '.') return false;
        for (size_t i = start; i < end; ++i) {
            const unsigned char c = static_cast<unsigned char>(relative[i]);
            if (c < 0x20 || c == 0x7f || c == '\\') return false;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace

bool WebRoot::open(const std::string &folder) {
    char resolved[PATH_MAX];
    // Links are resolved here because find compares this root with a path from /proc, which has
    // none left.
    if (!realpath(folder.c_str(), resolved)) return false;
    struct stat st {};
    if (stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    root_ = resolved;
    // Cleared so that root_ + "/" + relative has one slash and the separator test in find holds
    // for "/" too.
    if (root_ == "/") root_.clear();
    return true;
}

StaticFile WebRoot::find(const char *url) const {
    StaticFile none;
    if (!url || url[0] != '/') return none;
    std::string relative(url + 1);
    if (relative.empty() || relative.back() == '/') relative += "index.html";
    if (!plainPath(relative)) return none;
    if (!typeOf(relative)) return none;

    // O_NONBLOCK keeps a FIFO from blocking the open before fstat can refuse it.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    const std::string full = root_ + "/" + relative;
    int fd = ::open(full.c_str(), flags);
    // Only a missing name falls back to the suffix; another error, such as denied permission, ends
    // the search.
    const bool compressed = fd < 0 && errno == ENOENT;
    if (compressed) fd = ::open((full + kCompressedSuffix).c_str(), flags);
    if (fd < 0) return none;
    // Judge the file actually opened, not the name: where it really lives,
    // and what it is.
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char real[PATH_MAX];
    const ssize_t n = readlink(link, real, sizeof real - 1);
    struct stat st {};
    const char *type = nullptr;
    if (n > 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        real[n] = '\0';
        std::string actual(real);
        // A compressed file has the type of its name without the suffix.
        const size_t suffix = sizeof kCompressedSuffix - 1;
        const bool named = !compressed || (actual.size() > suffix &&
                                           actual.compare(actual.size() - suffix, suffix, kCompressedSuffix) == 0);
        if (compressed && named) actual.resize(actual.size() - suffix);
        // The slash test stops sibling folders: with root "/www", "/www-old/a.js" has '-' at index
        // 4.
        if (named && actual.size() > root_.size() + 1 && actual.compare(0, root_.size(), root_) == 0 &&
            actual[root_.size()] == '/' && plainPath(actual.substr(root_.size() + 1)))
            type = typeOf(actual);
    }
    if (!type) {
        ::close(fd);
        return none;
    }
    StaticFile file;
    file.fd = fd;
    file.size = static_cast<uint64_t>(st.st_size);
    file.type = type;
    file.compressed = compressed;
    return file;
}

}  // namespace webcfgd
