// Text helpers of the host framework. Every one is bounded by the sizes its
// caller gives, whatever the input.
#include "platform/ruvo.h"

#include <cstring>
#include <ctime>

namespace {

// Cuts delimited text into fields, decodes hex digits into bytes and formats the local time. Both
// splitters find a field's end with strchr and pass its length to copyBounded, which cuts it to
// fit and terminates it. No state is shared between calls.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void copyBounded(char *out, size_t size, const char *from, size_t length) {
    if (size == 0) return;
    // One byte is held back for the NUL: size 4 and length 10 copy 3 characters.
    const size_t n = length < size - 1 ? length : size - 1;
    std::memcpy(out, from, n);
    out[n] = '\0';
}

}  // namespace

extern "C" {

int getNthValueSafe(int index, const char *text, char delimiter, char *out, int outSize) {
    if (!text || !out || outSize <= 0 || index < 0) return -1;
    const char *start = text;
    for (int field = 0; field < index; ++field) {
        start = std::strchr(start, delimiter);
        // A NUL delimiter must stop here, since strchr would find the terminator and ++start would
        // step past it.
        if (!start || delimiter == '\0') return -1;
        ++start;
    }
    const char *end = std::strchr(start, delimiter);
    const size_t length = end && delimiter != '\0' ? static_cast<size_t>(end - start) : std::strlen(start);
    copyBounded(out, static_cast<size_t>(outSize), start, length);
    return 0;
}

// Returns the pieces stored, each at a multiple of slotWidth. With two slots, "a,b,c" gives "a"
// and "b" and drops the rest; "a," gives "a" and an empty piece.
int splitString2Arr_v2(const char *text, char *slots, int slotCount, int slotWidth, char delimiter) {
    if (!text || !slots || slotCount <= 0 || slotWidth <= 0 || *text == '\0') return 0;
    int pieces = 0;
    const char *start = text;
    while (pieces < slotCount) {
        const char *end = delimiter ? std::strchr(start, delimiter) : nullptr;
        const size_t length = end ? static_cast<size_t>(end - start) : std::strlen(start);
        copyBounded(slots + static_cast<size_t>(pieces) * static_cast<size_t>(slotWidth),
                    static_cast<size_t>(slotWidth), start, length);
        ++pieces;
        if (!end) break;
        start = end + 1;
    }
    return pieces;
}

int string_to_hex(const char *hexText, unsigned char *out, int digits) {
    if (!hexText || !out || digits <= 0) return 0;
    // A text shorter than digits counts as padded with zero digits; a
    // character that is not a hex digit counts as 0 and makes the result 0.
    int valid = 1;
    bool ended = false;
    for (int i = 0; i < digits / 2; ++i) {
        int byte = 0;
        for (int k = 0; k < 2; ++k) {
            // Once the NUL is seen nothing further is read: "A" with 4 digits writes 0xA0 and
            // 0x00, and returns 0.
            const char c = ended ? '\0' : hexText[2 * i + k];
            if (c == '\0') ended = true;
            const int v = hexValue(c);
            if (v < 0) valid = 0;
            byte = byte * 16 + (v < 0 ? 0 : v);
        }
        out[i] = static_cast<unsigned char>(byte);
    }
    return valid;
}

int get_Create_Time(char *buf32) {
    const time_t now = time(nullptr);
    struct tm local {};
    // Needs 32 bytes at buf32; a four-digit year takes 19 characters and the NUL.
    if (!localtime_r(&now, &local) || strftime(buf32, 32, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        buf32[0] = '\0';
        return -1;
    }
    return 0;
}

}  // extern "C"
