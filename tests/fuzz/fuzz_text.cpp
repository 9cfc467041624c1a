// The text helpers, called directly with the sizes their callers use, every
// output in a heap block of exactly that size so a write past it is caught:
// getNthValueSafe, splitString2Arr_v2, string_to_hex from libruvolib and the
// module's format_trans. The first byte picks the helper and its sizes, the
// second a field number or delimiter, the rest is the text.
#include "bench/host.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct Block {
    explicit Block(size_t size) : bytes(static_cast<char *>(std::calloc(size ? size : 1, 1))), size(size) {}
    ~Block() { std::free(bytes); }
    char *bytes;
    size_t size;
};

[[noreturn]] void broken(const char *what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

void terminatedWithin(const char *out, size_t size, const char *what) {
    if (size && strnlen(out, size) == size) broken(what);
}

void nthValue(uint8_t pick, uint8_t arg, const char *text) {
    static constexpr int kSizes[] = {8, 20, 40, 256};
    static constexpr char kDelimiters[] = {',', ';', '#', '-', ':', '\0'};
    const int size = kSizes[pick % 4];
    Block out(static_cast<size_t>(size));
    const char delimiter = kDelimiters[(pick / 4) % sizeof kDelimiters];
    if (getNthValueSafe(arg % 32, text, delimiter, out.bytes, size) != -1)
        terminatedWithin(out.bytes, out.size, "getNthValueSafe left its output unterminated");
}

void split(uint8_t pick, const char *text) {
    struct Shape {
        int slots, width;
        char delimiter;
    };
    static constexpr Shape kShapes[] = {{10, 24, ';'}, {2, 24, '#'}, {24, 64, ';'}, {4, 24, ','}};
    const Shape &shape = kShapes[pick % 4];
    Block slots(static_cast<size_t>(shape.slots * shape.width));
    const int pieces = splitString2Arr_v2(text, slots.bytes, shape.slots, shape.width, shape.delimiter);
    if (pieces < 0 || pieces > shape.slots) broken("splitString2Arr_v2 counted more pieces than slots");
    for (int i = 0; i < pieces; ++i)
        terminatedWithin(slots.bytes + i * shape.width, static_cast<size_t>(shape.width),
                         "splitString2Arr_v2 left a slot unterminated");
}

void hex(uint8_t arg, const char *text) {
    const int digits = arg % 2 ? 12 : arg % 40;
    Block out(static_cast<size_t>(digits / 2));
    string_to_hex(text, reinterpret_cast<unsigned char *>(out.bytes), digits);
}

// The stored rule text as the parental listing hands it over: writable, at
// most the record's 87 bytes and a NUL.
void formatTrans(const std::string &text) {
    using FormatTrans = void (*)(char *, char *);
    static const auto formatTrans = reinterpret_cast<FormatTrans>(benchhost::moduleSymbol("format_trans"));
    if (!formatTrans) broken("format_trans is not exported");
    const std::string rule = text.substr(0, 87);
    Block in(std::strlen(rule.c_str()) + 1);
    std::memcpy(in.bytes, rule.c_str(), in.size);
    Block out(128);
    formatTrans(in.bytes, out.bytes);
    terminatedWithin(out.bytes, out.size, "format_trans left its output unterminated");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::string error;
    if (!benchhost::loadModule(FIREWALL_MODULE_PATH, error)) broken(error.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint8_t pick = data[0], arg = data[1];
    const std::string text(reinterpret_cast<const char *>(data) + 2, size - 2);
    // The helpers take C texts: an exact-size copy, so reading past the NUL
    // is caught too.
    Block c(std::strlen(text.c_str()) + 1);
    std::memcpy(c.bytes, text.c_str(), c.size);
    switch (pick % 4) {
    case 0: nthValue(pick / 4, arg, c.bytes); break;
    case 1: split(pick / 4, c.bytes); break;
    case 2: hex(arg, c.bytes); break;
    default: formatTrans(text); break;
    }
    return 0;
}
