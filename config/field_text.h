// Texts of stored values: how the model parses, checks and writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace config {

bool parseIpv4(std::string_view text, uint8_t (&out)[8]);
bool parseIpv4(std::string_view text, uint8_t (&out)[4]);
// Six pairs of hex digits, with or without ':' between them.
bool parseMac(std::string_view text, uint8_t (&out)[8]);
std::string ipv4Text(const uint8_t *address);
std::string macText(const uint8_t *mac);

// 1 "TCP", 2 "UDP", 3 "TCP+UDP", 0 "" (no protocol); -1 for another text.
int protocolCode(std::string_view word);
// The word of a code, nullptr for a code that has none.
const char *protocolWord(unsigned code);

// Why no device can have this MAC (all zero, broadcast, a group address:
// the first octet's low bit set), or nullptr.
const char *notADeviceMac(const uint8_t *mac);

// What a URL rule's text blocks as the LAN's name service reads it: scheme,
// user, port, path, one trailing dot and a leading "www." of a longer name
// go; what is left, in lower case, is a domain (it and every name below it)
// or, without a dot, a word (every name containing it). Empty name: it
// blocks nothing.
struct BlockedName {
    std::string name;
    bool word = false;
};
BlockedName blockedName(std::string_view text);

// A text of the URL table read as a parental rule: a keyword, the device
// ("AA:BB:CC:DD:EE:FF", ':' or '-'), three week digits and two HHMM times.
bool isParentalText(std::string_view text);
bool isMacText(std::string_view text);  // the 17 characters of such a device

// Why a text of the URL table would block nothing, in the administrator's
// words, or "".
std::string urlRuleFault(std::string_view text);
extern const char *const kBlocksNothing;

bool checkNumberText(std::string_view text, int64_t min, int64_t max, std::string &why);
bool checkTextLength(std::string_view text, size_t longest, std::string &why);
bool validUtf8(std::string_view text);

std::string hexText(const uint8_t *bytes, size_t size);
bool parseHex(std::string_view text, uint8_t *out, size_t size);

}  // namespace config
