// The user's part of a filter rule's comment: what follows the state
// character. The schedule page shows it, and the switching signal keeps it
// behind a new state character.
#pragma once

#include <cstddef>
#include <cstring>

namespace rule_comment {

// Reads no further than the field's width, since the store need not keep a
// NUL in it, and cuts the text to fit out; empty when the comment is.
inline void userPart(const char *field, size_t width, char *out, size_t size) {
    if (size == 0) return;
    size_t n = 0;
    if (width > 1 && field[0] != '\0') {
        const size_t limit = width - 1 < size - 1 ? width - 1 : size - 1;
        n = strnlen(field + 1, limit);
        std::memcpy(out, field + 1, n);
    }
    out[n] = '\0';
}

}  // namespace rule_comment
