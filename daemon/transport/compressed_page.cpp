#include "daemon/transport/compressed_page.h"

#include "daemon/operations/state_dir.h"

#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <strings.h>

namespace webcfgd {
namespace {

// The q-value of one element ("gzip;q=0.5"), 1 when it has none; false when
// its q-value is zero ("0", "0.0", "0.00", "0.000").
bool weightAboveZero(const char *params, const char *end) {
    for (const char *p = params; p < end; ++p) {
        if (*p != ';') continue;
        const char *q = p + 1;
        while (q < end && (*q == ' ' || *q == '\t')) ++q;
        if (q + 1 < end && (q[0] == 'q' || q[0] == 'Q') && q[1] == '=') {
            q += 2;
            if (q < end && *q == '0') {
                ++q;
                if (q < end && *q == '.') ++q;
                while (q < end && *q == '0') ++q;
                while (q < end && (*q == ' ' || *q == '\t')) ++q;
                return !(q == end || *q == ';');
            }
            return true;
        }
    }
    return true;
}

bool sameName(const char *start, const char *end, const char *name) {
    const size_t length = std::strlen(name);
    return static_cast<size_t>(end - start) == length && strncasecmp(start, name, length) == 0;
}

}  // namespace

bool acceptsGzip(const char *acceptEncoding) {
    if (!acceptEncoding) return false;
    int gzip = -1;  // -1 not named, else whether taken
    bool any = false;
    const char *p = acceptEncoding;
    while (*p) {
        const char *element = p;
        while (*p && *p != ',') ++p;
        const char *elementEnd = p;
        if (*p == ',') ++p;
        while (element < elementEnd && (*element == ' ' || *element == '\t')) ++element;
        const char *nameEnd = element;
        while (nameEnd < elementEnd && *nameEnd != ';' && *nameEnd != ' ' && *nameEnd != '\t') ++nameEnd;
        const bool taken = weightAboveZero(nameEnd, elementEnd);
        if (sameName(element, nameEnd, "gzip") || sameName(element, nameEnd, "x-gzip"))
            gzip = gzip == 1 ? 1 : taken;
        else if (sameName(element, nameEnd, "*"))
            any = any || taken;
    }
    return gzip == -1 ? any : gzip == 1;
}

bool readCompressedPage(int fd, std::string &compressed, std::string &inflated) {
    compressed.clear();
    inflated.clear();
    const bool read = readUpTo(fd, compressed, kCompressedPageLimit + 1);
    ::close(fd);
    if (!read || compressed.size() > kCompressedPageLimit) {
        compressed.clear();
        return false;
    }

    char chunk[16384];
    z_stream stream{};
    // 16 + the largest window: a gzip wrapper, and only that.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
        compressed.clear();
        return false;
    }
    stream.next_in = reinterpret_cast<Bytef *>(compressed.data());
    stream.avail_in = static_cast<uInt>(compressed.size());
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(chunk);
        stream.avail_out = sizeof chunk;
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) break;
        inflated.append(chunk, sizeof chunk - stream.avail_out);
        if (inflated.size() > kInflatedPageLimit) status = Z_MEM_ERROR;
        // Input all used and nothing more to come out: a stream cut short.
        else if (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) status = Z_BUF_ERROR;
    }
    const bool sound = status == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!sound) {
        compressed.clear();
        inflated.clear();
    }
    return sound;
}

}  // namespace webcfgd
