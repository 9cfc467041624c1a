// The tests' signer: makes the fleet's key pair and seals pushes with it,
// through the same code the controller uses.
//   fleet_sign keys PUBLIC SECRET   writes a new pair, one base64 line each
//   fleet_sign seal SECRET          seals standard input, prints the envelope
#include "fleet/protocol.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool writeText(const char *file, const std::string &text) {
    std::FILE *out = std::fopen(file, "w");
    if (!out) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    return std::fclose(out) == 0 && ok;
}

bool readAll(std::FILE *in, std::string &text) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
    return !std::ferror(in);
}

}  // namespace

int main(int argc, char **argv) {
    if (sodium_init() < 0) return 1;
    if (argc == 4 && std::strcmp(argv[1], "keys") == 0) {
        unsigned char pub[fleet::kPublicKeyBytes], sec[fleet::kSecretKeyBytes];
        if (!fleet::makeKeyPair(pub, sec) || !writeText(argv[2], fleet::keyText(pub, sizeof pub)) ||
            !writeText(argv[3], fleet::keyText(sec, sizeof sec)))
            return 1;
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "seal") == 0) {
        std::FILE *in = std::fopen(argv[2], "r");
        std::string keyText, text, why;
        unsigned char sec[fleet::kSecretKeyBytes];
        const bool read = in && readAll(in, keyText);
        if (in) std::fclose(in);
        if (!read || !fleet::parseKey(keyText, sec, sizeof sec, why) || !readAll(stdin, text)) {
            std::fprintf(stderr, "fleet_sign: %s\n", why.empty() ? "cannot read" : why.c_str());
            return 1;
        }
        const std::string sealed = fleet::seal(text, sec);
        std::fwrite(sealed.data(), 1, sealed.size(), stdout);
        return 0;
    }
    std::fprintf(stderr, "usage: fleet_sign keys PUBLIC SECRET | fleet_sign seal SECRET < TEXT\n");
    return 2;
}
