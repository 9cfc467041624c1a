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

bool checkNumberText(std::string_view text, int64_t min, int64_t max, std::string &why);
bool checkTextLength(std::string_view text, size_t longest, std::string &why);
bool validUtf8(std::string_view text);

std::string hexText(const uint8_t *bytes, size_t size);
bool parseHex(std::string_view text, uint8_t *out, size_t size);

}  // namespace config
