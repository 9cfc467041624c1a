// API tokens for scripts: long-lived bearer credentials with a scope, kept
// apart from login sessions. Only a digest of each token is stored (in a
// file of mode 0600 in the state folder); a token is shown once, when it is
// made. A password change leaves tokens alone; revoking ends one at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace webcfgd {

enum class TokenScope : unsigned char { Read, Admin };

struct TokenInfo {
    std::string name;
    TokenScope scope = TokenScope::Read;
    int64_t created = 0;   // seconds since the epoch
    int64_t lastUsed = 0;  // 0: never
};

class Tokens {
public:
    // file "" keeps tokens in memory only (tests, a daemon without a state
    // folder).
    explicit Tokens(std::string file = "");

    // Reads the file; a missing file is no tokens. False, with why, when it
    // cannot be read or is damaged (then no token is good).
    bool load(std::string &why);

    // Whether secret is a live token, and its scope; notes its use.
    bool check(const std::string &secret, TokenScope &scope);

    enum class Made { Done, BadName, Taken, Full, StoreFailed };
    // A new token named name; secret is its only copy.
    Made make(const std::string &name, TokenScope scope, std::string &secret, TokenInfo &info, std::string &why);
    // False when no token has that name.
    bool revoke(const std::string &name, std::string &why);
    std::vector<TokenInfo> list();

private:
    struct Entry {
        TokenInfo info;
        std::string digest;  // of the secret
    };
    bool save(std::string &why);

    std::string file_;
    std::mutex lock_;
    std::vector<Entry> entries_;
};

}  // namespace webcfgd
