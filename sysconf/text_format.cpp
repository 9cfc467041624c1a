/*
 * Joins text parts in order, onto a given string or into a new one.
 */
#include "sysconf/text_format.h"

namespace sysconfig {

// No part may point into out, whose storage can move as it grows.
void append(std::string &out, std::initializer_list<std::string_view> parts) {
    for (std::string_view part : parts) out.append(part);
}

std::string concat(std::initializer_list<std::string_view> parts) {
    std::string out;
    append(out, parts);
    return out;
}

}  // namespace sysconfig
