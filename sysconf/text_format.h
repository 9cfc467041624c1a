// Texts of stored values as sysconf writes them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

namespace sysconfig {

// Text is built by appending parts to one string, through these out-of-line
// helpers, as in append(out, {"port=", port, "\n"}): each chain of `a + b + c`
// temporaries would otherwise be inlined and destroyed in place at every
// call site, which is most of this program's code on the device.
void append(std::string &out, std::initializer_list<std::string_view> parts);
std::string concat(std::initializer_list<std::string_view> parts);

inline std::string ipv4Text(const uint8_t address[4]) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
    return text;
}

inline bool isZeroAddress(const uint8_t address[4]) {
    return (address[0] | address[1] | address[2] | address[3]) == 0;
}

inline std::string macText(const uint8_t mac[6]) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
    return text;
}

// A stored text made safe for one line of a readable file: printable ASCII
// but the backslash stays as it is, everything else becomes \xNN.
inline std::string printableText(const char *text, size_t size) {
    std::string out;
    for (size_t i = 0; i < size && text[i]; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

}  // namespace sysconfig
