/*
 * Turns addresses, protocol words, hex and URL rules from text into stored values and back, and
 * checks numbers and free text. The parsers must consume the whole text, and they write into the
 * caller's array as they go, so its contents count only after true. For URL rules, urlRuleFault
 * first decides whether the text has the parental shape; either way blockedName cuts the name out
 * and validName judges it, an empty name meaning that nothing is blocked.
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

// Takes at most three digits a part, so in "1234.1.1.1" the 4 stands where a dot is due and the
// text is refused. Leading zeros stay decimal: "010" is 10. Only four bytes are written, even into
// the eight-byte array.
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

bool parseIpv4(std::string_view text, uint8_t (&out)[8]) { return parseIpv4Bytes(text, out); }
bool parseIpv4(std::string_view text, uint8_t (&out)[4]) { return parseIpv4Bytes(text, out); }

// The length alone picks the form, 17 characters with colons or 12 without, and so keeps every
// index below inside the text. The last two bytes of out are left untouched.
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
// The index is the stored code, so the order must not change.
constexpr const char *kProtocolWords[] = {"", "TCP", "UDP", "TCP+UDP"};
}

int protocolCode(std::string_view word) {
    for (int code = 0; code < 4; ++code)
        if (word == kProtocolWords[code]) return code;
    return -1;
}

const char *protocolWord(unsigned code) { return code < 4 ? kProtocolWords[code] : nullptr; }

const char *notADeviceMac(const uint8_t *m) {
    if (!(m[0] | m[1] | m[2] | m[3] | m[4] | m[5])) return "00:00:00:00:00:00 is no device's address.";
    // Tested before the group bit, which broadcast has set as well and which would give the vaguer
    // reason.
    if ((m[0] & m[1] & m[2] & m[3] & m[4] & m[5]) == 0xff)
        return "FF:FF:FF:FF:FF:FF is the broadcast address, not a device's.";
    if (m[0] & 1) return "This is a group (multicast) address, not a device's.";
    return nullptr;
}

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Runs one step past the end with a made-up dot, so that the last label is checked like the
// others. At a dot, label is the length just counted: 1 to 63, with no hyphen at either end.
// "a..b" fails on an empty label, "a.-b" on its hyphen.
bool validName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    size_t label = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        const char c = i < name.size() ? name[i] : '.';
        if (c == '.') {
            if (label == 0 || label > 63 || name[i - 1] == '-' || name[i - label] == '-') return false;
            label = 0;
        } else if (((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            ++label;
        } else {
            return false;
        }
    }
    return true;
}

bool allDigits(std::string_view text) { return text.find_first_not_of("0123456789") == std::string_view::npos; }

// The length is tested first, as the indexing relies on it. "2359" passes; "2400" fails on the
// hour and "2360" on the minute's first digit.
bool isClockText(std::string_view hhmm) {
    return hhmm.size() == 4 && allDigits(hhmm) && (hhmm[0] - '0') * 10 + (hhmm[1] - '0') < 24 && hhmm[2] < '6';
}

}  // namespace

BlockedName blockedName(std::string_view t) {
    // The characters cut at are the same in any case.
    if (const size_t scheme = t.find("://"); scheme != std::string_view::npos) t.remove_prefix(scheme + 3);
    t = t.substr(0, t.find_first_of("/?#"));
    if (const size_t at = t.rfind('@'); at != std::string_view::npos) t.remove_prefix(at + 1);
    t = t.substr(0, t.find(':'));
    if (!t.empty() && t.back() == '.') t.remove_suffix(1);
    if (t.size() > 4 && (t[0] | 0x20) == 'w' && (t[1] | 0x20) == 'w' && (t[2] | 0x20) == 'w' && t[3] == '.' &&
        t.find('.', 4) != std::string_view::npos)
        t.remove_prefix(4);
    if (!validName(t)) return {};
    BlockedName out{std::string(t), t.find('.') == std::string_view::npos};
    for (char &c : out.name) c = lower(c);
    return out;
}

bool isMacText(std::string_view t) {
    if (t.size() != 17) return false;
    for (size_t i = 0; i < 17; ++i)
        if (i % 3 == 2 ? t[i] != ':' && t[i] != '-' : hexDigit(t[i]) < 0) return false;
    return true;
}

// Read from the end, as the keyword's length varies: 17 characters of device and 3 + 4 + 4 digits
// make the last 28. More than 28 leaves at least one for the keyword.
bool isParentalText(std::string_view t) {
    const size_t n = t.size();
    return n > 28 && isMacText(t.substr(n - 28, 17)) && allDigits(t.substr(n - 11));
}

const char *const kBlocksNothing =
    "This blocks no name: give a domain such as ads.example.com, or one word of letters, digits, - or _.";

std::string urlRuleFault(std::string_view t) {
    if (!isParentalText(t)) return blockedName(t).name.empty() ? kBlocksNothing : "";
    const size_t n = t.size();
    if (blockedName(t.substr(0, n - 28)).name.empty()) return kBlocksNothing;
    uint8_t mac[6];
    // Pairs start every three characters, which skips the separator whether it is ':' or '-';
    // parseMac takes only ':'.
    for (size_t i = 0; i < 6; ++i)
        mac[i] = static_cast<uint8_t>(hexDigit(t[n - 28 + 3 * i]) << 4 | hexDigit(t[n - 27 + 3 * i]));
    if (const char *why = notADeviceMac(mac)) return why;
    // Only the low seven bits count as days, so "128" is refused just like "000", while "127" has
    // all seven set.
    if (!(((t[n - 11] - '0') * 100 + (t[n - 10] - '0') * 10 + (t[n - 9] - '0')) & 0x7f)) return "This parental rule has no day.";
    if (!isClockText(t.substr(n - 8, 4)) || !isClockText(t.substr(n - 4)))
        return "Give the times as HHMM, from 0000 to 2359.";
    return "";
}

bool checkNumberText(std::string_view text, int64_t min, int64_t max, std::string &why) {
    const std::string copy(text);
    char *end = nullptr;
    const long long value = copy.empty() ? 0 : std::strtoll(copy.c_str(), &end, 10);
    // The empty test comes first because end is still null then. A leftover character, as in
    // "80x", stops short of the NUL. Eleven characters hold "-2147483648" and are far too few to
    // overflow a long long.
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

// The limit counts bytes, so a letter of two bytes in UTF-8 uses up two.
bool checkTextLength(std::string_view text, size_t longest, std::string &why) {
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
        // The lead byte tells how many bytes follow, and 9 marks one that cannot lead. 0xc3 gives
        // 1, so "é" (c3 a9) passes.
        size_t extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xe ? 2 : (c >> 3) == 0x1e ? 3 : 9;
        // 0xc0 and 0xc1 would spell plain ASCII in two bytes and are refused. The last test
        // catches a sequence cut off by the end of the text, before the loop below reads past it.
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

// The text must fill exactly size bytes; either case of digit is taken, though hexText writes
// lower case.
bool parseHex(std::string_view text, uint8_t *out, size_t size) {
    if (text.size() != 2 * size) return false;
    for (size_t i = 0; i < size; ++i) {
        const int high = hexDigit(text[2 * i]), low = hexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

}  // namespace config
