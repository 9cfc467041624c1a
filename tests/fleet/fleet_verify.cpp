// A fake router's check of a push in the controller's tests:
// fleet_verify PUBLIC_KEY_FILE < MESSAGE prints the signed text when the
// signature verifies under that key, else why not, with status 1.
#include "fleet/protocol.h"

#include <cstdio>
#include <string>

int main(int argc, char **argv) {
    if (argc != 2) return std::fputs("usage: fleet_verify PUBLIC_KEY_FILE < MESSAGE\n", stderr), 2;
    std::string key, message, why, text;
    char buffer[65536];
    std::FILE *in = std::fopen(argv[1], "rb");
    if (!in) return std::perror(argv[1]), 2;
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;) key.append(buffer, got);
    std::fclose(in);
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) message.append(buffer, got);
    unsigned char publicKey[fleet::kPublicKeyBytes];
    if (!fleet::parseKey(key, publicKey, sizeof publicKey, why)) return std::fprintf(stderr, "%s\n", why.c_str()), 2;
    if (fleet::open(message, publicKey, text, why) != fleet::Opened::Ok)
        return std::fprintf(stderr, "%s\n", why.c_str()), 1;
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}
