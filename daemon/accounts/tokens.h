// API tokens for scripts: long-lived bearer credentials with a scope, kept
// apart from login sessions. Only a digest of each token is stored (in a
// file of mode 0600 in the state folder); a token is shown once, when it is
// made. A password change leaves tokens alone; revoking ends one at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace webcfgd {

enum class TokenScope : unsigned char { Read, Admin };

const char *scopeName(TokenScope scope);
// False for any other text than "read" or "admin".
bool parseScope(std::string_view text, TokenScope &scope);

struct TokenInfo {
    std::string name;
    TokenScope scope = TokenScope::Read;
    int64_t created = 0;   // seconds since the epoch
    int64_t lastUsed = 0;  // 0: never
};

inline constexpr std::string_view kTokenPrefix = "wct_";
// The prefix and 32 random bytes in unpadded base64url.
inline constexpr size_t kTokenChars = 4 + 43;
inline constexpr size_t kMaxTokenNameChars = 32;
inline constexpr size_t kMaxTokens = 32;

// Whether text has the form of an API token (not whether one is live).
bool looksLikeToken(std::string_view text);
// 1 to 32 of A-Z a-z 0-9 . _ -, but not "." or "..": a name travels as a
// path segment, and clients resolve those two away.
bool goodTokenName(std::string_view name);
// Overwrites with '*' the secret that follows each token prefix in text,
// so that no log line can carry a token, whatever field it came in.
void maskTokens(char *text, size_t length);

// <folder of the store>/api-tokens
std::string tokensFileFor(const std::string &storePath);

class Tokens {
public:
    using WallClock = int64_t (*)();  // seconds since the epoch

    // file "" keeps tokens in memory only (tests, a daemon without a state
    // folder). clock null: the system's.
    explicit Tokens(std::string file = "", WallClock clock = nullptr);

    // Reads the file; a missing file is no tokens. False, with why, when it
    // cannot be read or is damaged: then no token is good and nothing is
    // written, so the file stays as it was for its owner to look at.
    bool load(std::string &why);

    // Whether secret is a live token, and its scope (and name, for the
    // history's "by"); notes its use.
    bool check(const std::string &secret, TokenScope &scope, std::string *name = nullptr);
    // Whether the token whose digest in hex (Sessions::idOf of its secret)
    // is id is live, without noting a use: safe mode asks, to roll back once
    // the window's token is revoked.
    bool alive(const std::string &id);

    enum class Made { Done, BadName, Taken, Full, StoreFailed };
    // A new token named name; secret is its only copy.
    Made make(const std::string &name, TokenScope scope, std::string &secret, TokenInfo &info, std::string &why);
    // NotStored: revoked at once all the same, but the file still holds it
    // (until a later write succeeds).
    enum class Revoked { Done, Unknown, NotStored };
    Revoked revoke(const std::string &name, std::string &why);
    std::vector<TokenInfo> list();

private:
    struct Entry {
        TokenInfo info;
        std::string digest;         // of the secret, raw bytes
        int64_t lastUsedStored = 0;  // the last use the file holds
    };
    bool save(std::string &why);  // lock_ held
    int64_t now() const;

    const std::string file_;
    const WallClock clock_;
    std::mutex lock_;
    bool damaged_ = false;
    std::vector<Entry> entries_;
};

}  // namespace webcfgd
