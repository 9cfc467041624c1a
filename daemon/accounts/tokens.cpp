/*
 * Makes, stores, checks and revokes API tokens. make hands out the clear text, while memory and
 * file keep a digest; check hashes what a caller presents and looks for that digest among the
 * entries. load fills the entries from a text file with a header line and one line per token, and
 * save rewrites that whole file from memory, so load has to come before the first make or revoke
 * or the stored tokens are lost. One mutex guards the entries and the damaged flag; save relies on
 * its caller holding it.
 */
#include "daemon/accounts/tokens.h"

#include "daemon/accounts/password.h"
#include "daemon/operations/state_dir.h"

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace webcfgd {
namespace {

// The first line of the file; a later layout gets another number.
constexpr std::string_view kFileHeader = "webcfgd-api-tokens 1\n";
// A use is written to the file only once it is an hour or more after the
// use the file holds: the last use is exact in memory, but writing the
// file at every call would wear the router's flash. After a restart the
// last use shown may be up to an hour early.
constexpr int64_t kLastUseWriteSeconds = 3600;
constexpr size_t kRandomBytes = 32;

// Indexed by the value of TokenScope, so the order must follow the enum. The words also stand in
// the file: after a renaming, lines stored with the old word no longer parse and load reports
// damage.
constexpr const char *kScopeNames[] = {"read", "admin"};

// Lets neither a space nor a line break through, since those separate the fields and lines of the
// file.
bool nameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// The name alphabet less the dot is just the 64 characters of base64url.
bool base64UrlChar(char c) { return nameChar(c) && c != '.'; }

// No key or salt goes in, so one secret gives one digest, and check can find an entry by it. The
// result is raw bytes and may hold NULs.
std::string digestOf(const std::string &secret) {
    unsigned char out[crypto_generichash_BYTES];
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char *>(secret.data()), secret.size(),
                       nullptr, 0);
    return std::string(reinterpret_cast<const char *>(out), sizeof out);
}

bool sameDigest(const std::string &a, const std::string &b) {
    // The sizes are compared first because sodium_memcmp reads a.size() bytes from both. It takes
    // the same time wherever the bytes differ.
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

int64_t systemNow() { return static_cast<int64_t>(std::time(nullptr)); }

// A whole, non-negative number that fills the field.
bool parseSeconds(const std::string &text, int64_t &value) {
    // Eighteen digits stay below the largest int64_t, which has nineteen, so strtoll cannot
    // overflow. Signs and spaces are refused too.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

std::string lineOf(const std::string &entryName, TokenScope scope, int64_t created, int64_t lastUsed,
                   const std::string &digest) {
    char hex[crypto_generichash_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, reinterpret_cast<const unsigned char *>(digest.data()), digest.size());
    // Two 64-bit numbers of up to 20 characters, three spaces and the NUL take 44 at most.
    char numbers[48];
    std::snprintf(numbers, sizeof numbers, " %lld %lld ", static_cast<long long>(created),
                  static_cast<long long>(lastUsed));
    std::string line = entryName;
    line += ' ';
    line += scopeName(scope);
    line += numbers;
    line += hex;
    line += '\n';
    return line;
}

// "<name> <scope> <created> <last use> <digest in hex>"
bool parseLine(const std::string &line, TokenInfo &info, std::string &digest) {
    std::string fields[5];
    size_t count = 0, at = 0;
    // After the last field, at is line.size() + 1. With "a read 1 0 ff" (13 characters) the fifth
    // field ends at 13 and at becomes 14, past the end; one trailing space makes the size 14, so
    // the line is refused below.
    while (at <= line.size() && count < 5) {
        const size_t space = std::min(line.find(' ', at), line.size());
        fields[count++] = line.substr(at, space - at);
        at = space + 1;
    }
    if (count != 5 || at <= line.size()) return false;
    unsigned char raw[crypto_generichash_BYTES];
    size_t length = 0;
    // The name must pass the same test as in make. On false, info may already be partly filled, so
    // the caller has to drop it.
    if (!goodTokenName(fields[0]) || !parseScope(fields[1], info.scope) || !parseSeconds(fields[2], info.created) ||
        !parseSeconds(fields[3], info.lastUsed) || fields[4].size() != 2 * sizeof raw ||
        sodium_hex2bin(raw, sizeof raw, fields[4].c_str(), fields[4].size(), nullptr, &length, nullptr) != 0 ||
        length != sizeof raw)
        return false;
    info.name = fields[0];
    digest.assign(reinterpret_cast<const char *>(raw), sizeof raw);
    return true;
}

}  // namespace

const char *scopeName(TokenScope scope) { return kScopeNames[static_cast<size_t>(scope)]; }

bool parseScope(std::string_view text, TokenScope &scope) {
    for (size_t i = 0; i < std::size(kScopeNames); ++i)
        if (text == kScopeNames[i]) {
            scope = static_cast<TokenScope>(i);
            return true;
        }
    return false;
}

bool looksLikeToken(std::string_view text) {
    if (text.size() != kTokenChars || text.substr(0, kTokenPrefix.size()) != kTokenPrefix) return false;
    for (char c : text.substr(kTokenPrefix.size()))
        if (!base64UrlChar(c)) return false;
    return true;
}

bool goodTokenName(std::string_view name) {
    if (name.empty() || name.size() > kMaxTokenNameChars || name == "." || name == "..") return false;
    for (char c : name)
        if (!nameChar(c)) return false;
    return true;
}

void maskTokens(char *text, size_t length) {
    const size_t prefix = kTokenPrefix.size();
    for (size_t i = 0; i + prefix <= length; ++i) {
        if (std::memcmp(text + i, kTokenPrefix.data(), prefix) != 0) continue;
        // The inner loop moves the outer index past the secret, and the step back makes up for the
        // outer ++i, so the character that ended the secret is looked at too. "wct_ab wct_c"
        // becomes "wct_** wct_*".
        for (i += prefix; i < length && base64UrlChar(text[i]); ++i) text[i] = '*';
        --i;
    }
}

std::string tokensFileFor(const std::string &storePath) {
    const std::string dir = parentFolder(storePath);
    return inFolder(dir.empty() ? "." : dir, "api-tokens");
}

// A null clock is replaced here, so now() can call clock_ without a test.
Tokens::Tokens(std::string file, WallClock clock) : file_(std::move(file)), clock_(clock ? clock : systemNow) {}

int64_t Tokens::now() const { return clock_(); }

bool Tokens::load(std::string &why) {
    std::lock_guard<std::mutex> hold(lock_);
    entries_.clear();
    damaged_ = false;
    if (file_.empty()) return true;
    std::string text;
    // Cleared first, because a failure that leaves errno at 0 is told apart below as a file that
    // is too large.
    errno = 0;
    if (!readSmallFile(file_, text)) {
        if (errno == ENOENT) return true;
        damaged_ = true;
        why = "cannot read " + file_ + (errno ? std::string(": ") + std::strerror(errno) : std::string(": too large"));
        return false;
    }
    // back() is reached only once the header matched, so text is not empty. The final newline
    // guarantees that the find in the loop has an end for each line.
    bool good = text.compare(0, kFileHeader.size(), kFileHeader) == 0 && text.back() == '\n';
    for (size_t at = kFileHeader.size(); good && at < text.size();) {
        const size_t end = text.find('\n', at);
        Entry entry;
        // The size is tested before the push, so 32 tokens load and a 33rd counts as damage.
        good = parseLine(text.substr(at, end - at), entry.info, entry.digest) && entries_.size() < kMaxTokens;
        // Names must be unique: revoke erases the first match and would leave a second one live.
        for (const Entry &other : entries_) good = good && other.info.name != entry.info.name;
        entry.lastUsedStored = entry.info.lastUsed;
        entries_.push_back(std::move(entry));
        at = end + 1;
    }
    if (good) return true;
    entries_.clear();
    // With no entries, check and revoke find nothing, and make refuses on this flag, so no save
    // overwrites the damaged file.
    damaged_ = true;
    why = file_ + " is damaged: no API token is good until it is mended or removed";
    return false;
}

bool Tokens::save(std::string &why) {
    if (file_.empty()) return true;
    std::string text(kFileHeader);
    for (const Entry &e : entries_)
        text += lineOf(e.info.name, e.info.scope, e.info.created, e.info.lastUsed, e.digest);
    if (!writePrivateFile(file_, text, why)) return false;
    // Updated only after the write succeeded; after a failure the old values stay, and check tries
    // again at the next use.
    for (Entry &e : entries_) e.lastUsedStored = e.info.lastUsed;
    return true;
}

bool Tokens::check(const std::string &secret, TokenScope &scope, std::string *name) {
    if (!looksLikeToken(secret)) return false;
    const std::string digest = digestOf(secret);
    std::lock_guard<std::mutex> hold(lock_);
    Entry *found = nullptr;
    // Every digest is compared, so the time taken tells nothing of which
    // entry (if any) matched.
    for (Entry &e : entries_)
        if (sameDigest(e.digest, digest)) found = &e;
    if (!found) return false;
    scope = found->info.scope;
    if (name) *name = found->info.name;
    found->info.lastUsed = now();
    // If the file holds 10000, a use at 13599 stays in memory and one at 13600 is written. A new
    // token has 0 stored, so its first use is written at once. A failed write does not refuse the
    // caller.
    if (found->info.lastUsed - found->lastUsedStored >= kLastUseWriteSeconds) {
        std::string why;
        if (!save(why)) std::fprintf(stderr, "webcfgd: api tokens: the last use is not stored: %s\n", why.c_str());
    }
    return true;
}

bool Tokens::alive(const std::string &id) {
    unsigned char raw[crypto_generichash_BYTES];
    size_t length = 0;
    if (id.size() != 2 * sizeof raw ||
        sodium_hex2bin(raw, sizeof raw, id.c_str(), id.size(), nullptr, &length, nullptr) != 0 || length != sizeof raw)
        return false;
    const std::string digest(reinterpret_cast<const char *>(raw), sizeof raw);
    std::lock_guard<std::mutex> hold(lock_);
    bool found = false;
    // sameDigest stands left of the || so that it runs for each entry; the other way round, the
    // comparing would stop at the first match.
    for (const Entry &e : entries_) found = sameDigest(e.digest, digest) || found;
    return found;
}

Tokens::Made Tokens::make(const std::string &name, TokenScope scope, std::string &secret, TokenInfo &info,
                          std::string &why) {
    if (!goodTokenName(name)) return Made::BadName;
    std::lock_guard<std::mutex> hold(lock_);
    if (damaged_) {
        why = file_ + " is damaged: mend or remove it first";
        return Made::StoreFailed;
    }
    for (const Entry &e : entries_)
        if (e.info.name == name) return Made::Taken;
    if (entries_.size() >= kMaxTokens) return Made::Full;
    unsigned char random[kRandomBytes];
    randombytes_buf(random, sizeof random);
    char encoded[sodium_base64_ENCODED_LEN(kRandomBytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    sodium_bin2base64(encoded, sizeof encoded, random, sizeof random, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    // sodium_memzero is used because a compiler may drop a plain memset of a buffer that is not
    // read again.
    sodium_memzero(random, sizeof random);
    std::string made(kTokenPrefix);
    made += encoded;
    sodium_memzero(encoded, sizeof encoded);
    Entry entry;
    entry.info.name = name;
    entry.info.scope = scope;
    entry.info.created = now();
    entry.digest = digestOf(made);
    entries_.push_back(entry);
    // The entry goes in first because save writes what entries_ holds. On failure it is taken out
    // again, so no token is live that nobody was given.
    if (!save(why)) {
        entries_.pop_back();
        wipe(made);
        return Made::StoreFailed;
    }
    secret = std::move(made);
    info = entry.info;
    return Made::Done;
}

Tokens::Revoked Tokens::revoke(const std::string &name, std::string &why) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->info.name != name) continue;
        // Gone from memory first: a revoked token must stop at once, even
        // when the file cannot be written.
        entries_.erase(it);
        // erase has made the iterator invalid, so the loop must end here; names being unique,
        // nothing is left to find.
        return save(why) ? Revoked::Done : Revoked::NotStored;
    }
    return Revoked::Unknown;
}

std::vector<TokenInfo> Tokens::list() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<TokenInfo> out;
    out.reserve(entries_.size());
    // Copies the info without the digest, so the caller can use the result after the lock is gone.
    for (const Entry &e : entries_) out.push_back(e.info);
    return out;
}

}  // namespace webcfgd
