/*
 * Turns the texts of stored values into bytes and back, and checks numbers, lengths and encodings
 * without storing anything. Parsers return false on bad input, and those that fill a caller's
 * array write it as they go, so after a false its contents must not be used. The number and length
 * checks instead put a reason into why and leave it alone on success. None of these functions
 * keeps state between calls.
 */
#include "config/field_text.h"

#include <cstdio>
#include <cstdlib>

namespace config {
namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads four decimal parts of one to three digits, so "010" is 10 and not octal. In "1.2.3.1234"
// the last part stops at 123 and the leftover 4 fails the end test.
bool parseIpv4Bytes(std::string_view text, uint8_t *out) {
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part && (at >= text.size() || text[at++] != '.')) return false;
        unsigned value = 0;
        size_t digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 3) {
            value = value * 10 + static_cast<unsigned>(text[at++] - '0');
            ++digits;
        }
        if (digits == 0 || value > 255) return false;
        out[part] = static_cast<uint8_t>(value);
    }
    return at == text.size();
}

}  // namespace

// Fills only the first four of the eight bytes; the rest keep what they held.
bool parseIpv4(std::string_view text, uint8_t (&out)[8]) { return parseIpv4Bytes(text, out); }
bool parseIpv4(std::string_view text, uint8_t (&out)[4]) { return parseIpv4Bytes(text, out); }

// The two accepted lengths, 12 and 17, keep every index below inside the text. Only the first six
// bytes of out are written.
bool parseMac(std::string_view text, uint8_t (&out)[8]) {
    const bool colons = text.size() == 17;
    if (!colons && text.size() != 12) return false;
    size_t at = 0;
    for (int i = 0; i < 6; ++i) {
        if (colons && i && text[at++] != ':') return false;
        const int high = hexDigit(text[at]), low = hexDigit(text[at + 1]);
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<uint8_t>(high << 4 | low);
        at += 2;
    }
    return true;
}

std::string ipv4Text(const uint8_t *a) {
    // 15 characters for the longest address, and the NUL.
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return text;
}

std::string macText(const uint8_t *m) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return text;
}

namespace {
// The index is the protocol code, so the order is fixed, and both functions below count on exactly
// four words.
constexpr const char *kProtocolWords[] = {"", "TCP", "UDP", "TCP+UDP"};
}

int protocolCode(std::string_view word) {
    for (int code = 0; code < 4; ++code)
        if (word == kProtocolWords[code]) return code;
    return -1;
}

const char *protocolWord(unsigned code) { return code < 4 ? kProtocolWords[code] : nullptr; }

bool checkNumberText(std::string_view text, int64_t min, int64_t max, std::string &why) {
    const std::string copy(text);
    char *end = nullptr;
    const long long value = copy.empty() ? 0 : std::strtoll(copy.c_str(), &end, 10);
    // Empty text must be tested first, because end is still null then. Eleven characters are just
    // enough for "-2147483648".
    if (copy.empty() || *end != '\0' || copy.size() > 11) {
        why = "not a whole number";
        return false;
    }
    if (value < min || value > max) {
        why = "not in " + std::to_string(min) + ".." + std::to_string(max);
        return false;
    }
    return true;
}

bool checkTextLength(std::string_view text, size_t longest, std::string &why) {
    // A stored text ends at its first NUL, so one inside would cut off the rest.
    if (text.find('\0') != std::string_view::npos) {
        why = "holds a NUL character";
        return false;
    }
    if (text.size() > longest) {
        why = "longer than " + std::to_string(longest) + " bytes";
        return false;
    }
    return true;
}

bool validUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte tells how many bytes follow: 0xe2 starts with the bits 1110, so two. 9
        // marks a byte that cannot lead.
        size_t extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xe ? 2 : (c >> 3) == 0x1e ? 3 : 9;
        // Lead bytes 0xc0 and 0xc1 would spell ASCII in two bytes and are refused, as is a
        // sequence that runs past the end.
        if (extra == 9 || (extra && c < 0xc2 && extra == 1) || i + extra >= text.size() + (extra ? 0 : 1))
            return false;
        for (size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
        i += extra + 1;
    }
    return true;
}

std::string hexText(const uint8_t *bytes, size_t size) {
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += "0123456789abcdef"[bytes[i] >> 4];
        out += "0123456789abcdef"[bytes[i] & 0xf];
    }
    return out;
}

bool parseHex(std::string_view text, uint8_t *out, size_t size) {
    // Demands the exact length, so a short record is never padded nor a long one cut.
    if (text.size() != 2 * size) return false;
    for (size_t i = 0; i < size; ++i) {
        const int high = hexDigit(text[2 * i]), low = hexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

}  // namespace config
