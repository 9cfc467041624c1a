// fleet keygen FILE: the signing key in FILE, its public half in FILE.pub.
#include "cli/fleet.h"
#include "cli/output.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace webcfg {
namespace {

// Created, never replaced: an existing key may be the only one the routers
// trust. 0600 for both files, the public one too, as the key's owner is the
// only one who needs either.
bool writeNewFile(const std::string &file, const std::string &text, std::string &error) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot create " + file + ": " + std::strerror(errno);
        return false;
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int saved = errno;
    if (::fsync(fd) != 0 || ::close(fd) != 0 || !written) {
        error = "cannot write " + file + ": " + std::strerror(written ? errno : saved);
        ::unlink(file.c_str());
        return false;
    }
    return true;
}

}  // namespace

int fleetKeygen(const Arguments &args) {
    const std::string &file = args[0];
    const std::string publicFile = file + ".pub";
    unsigned char publicKey[fleet::kPublicKeyBytes], secretKey[fleet::kSecretKeyBytes];
    if (!fleet::makeKeyPair(publicKey, secretKey)) return complain("cannot make a key pair"), kUsage;
    std::string secretText = fleet::keyText(secretKey, sizeof secretKey);
    sodium_memzero(secretKey, sizeof secretKey);
    std::string error;
    // The public file is checked first, so a refusal leaves no lone secret.
    if (::access(publicFile.c_str(), F_OK) == 0) error = "cannot create " + publicFile + ": it exists";
    const bool done = error.empty() && writeNewFile(file, secretText, error) &&
                      (writeNewFile(publicFile, fleet::keyText(publicKey, sizeof publicKey), error) ||
                       (::unlink(file.c_str()), false));
    sodium_memzero(secretText.data(), secretText.size());
    if (!done) return complain(error), kUsage;
    std::printf("signing key: %s\npublic key (for the routers): %s\n", file.c_str(), publicFile.c_str());
    return kDone;
}

}  // namespace webcfg
