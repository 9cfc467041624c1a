// The texts of schedule items: reading the time and port ranges, addresses,
// MAC addresses and protocol words that schedule editing and the switching
// signal carry alike, and joining day digits or names into one text.
#pragma once

#include "module/frame.h"
#include "platform/ruvo.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace item_text {

// One run of characters other than '-' in a range text.
struct Piece {
    const char *start;
    size_t length;
};

// Splits "08:00-18:00" or "80-90" into its runs of characters other than
// '-'. Empty runs do not count ("80--90" is two runs), as the front end's
// texts have always been read. Keeps the first two runs and returns how many
// there are in all, so a caller can tell one piece, two, or more.
inline int rangePieces(const char *text, Piece (&out)[2]) {
    int runs = 0;
    for (const char *p = text; *p;) {
        if (*p == '-') {
            ++p;
            continue;
        }
        const char *start = p;
        while (*p && *p != '-') ++p;
        if (runs < 2) out[runs] = Piece{start, static_cast<size_t>(p - start)};
        ++runs;
    }
    return runs;
}

// A port as the records keep it: the decimal value of the piece alone, cut
// to its low 16 bits.
inline uint16_t portOf(const Piece &piece) {
    char digits[24];
    const size_t n = piece.length < sizeof digits - 1 ? piece.length : sizeof digits - 1;
    std::memcpy(digits, piece.start, n);
    digits[n] = '\0';
    return static_cast<uint16_t>(std::atoi(digits));
}

// Dotted IPv4 text, in any form inet_aton takes; false when it does not parse.
inline bool parseIpv4(const char *text, uint8_t out[4]) {
    in_addr addr{};
    if (!inet_aton(text, &addr)) return false;
    std::memcpy(out, &addr.s_addr, 4);
    return true;
}

// MAC text: colons anywhere are dropped, and what is left must be exactly 12
// hex digits; anything else would leave bytes that no rule carries.
inline bool parseMac(const char *text, uint8_t out[6]) {
    char digits[13] = {};
    size_t n = 0;
    for (const char *p = text; *p; ++p) {
        if (*p == ':') continue;
        if (n == 12 || !std::isxdigit(static_cast<unsigned char>(*p))) return false;
        digits[n++] = *p;
    }
    if (n != 12) return false;
    string_to_hex(digits, out, 12);
    return true;
}

// Protocol code of a request word: only the exact words name TCP and both;
// every other text, the empty one included, means UDP.
inline uint8_t protocolCode(const char *word) {
    static constexpr frame::WordCode kWords[] = {{"TCP+UDP", 3}, {"TCP", 1}};
    const int code = frame::codeOf(kWords, word);
    return static_cast<uint8_t>(code ? code : 2);
}

}  // namespace item_text
