/*
 * Keeps login sessions in memory and decides when a password guess may be checked. open() hands
 * out a random token and stores its digest; touch() finds the session by that digest and renews
 * its idle time. Both pass the current password stamp to adopt(), which ends sessions when the
 * file changed, except around a replacement announced through passwordReplacing() and
 * passwordReplaced(). In the pacer, an admit() that returns zero marks the address as being
 * checked until finished() reports the result. Each class guards its state with its own mutex, and
 * the private helpers expect it to be held.
 */
#include "daemon/accounts/sessions.h"

#include "daemon/accounts/tokens.h"

#include <sodium.h>

#include <algorithm>

namespace webcfgd {
namespace {

// The result is the raw 32 bytes, not hex; idOf() and alive() convert between the two forms.
std::string digest(const std::string &token) {
    unsigned char out[crypto_generichash_BYTES];
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char *>(token.data()),
                       token.size(), nullptr, 0);
    return std::string(reinterpret_cast<const char *>(out), sizeof out);
}

// Accepts exactly the form open() produces, lowercase hex only, so other input is turned away
// before it is hashed.
bool wellFormed(const std::string &token) {
    return token.size() == 32 &&
           std::all_of(token.begin(), token.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Failures older than this are forgotten.
constexpr auto kFailureMemory = std::chrono::minutes(15);
// Keeps the count from growing without end; the delay has reached its cap long before, at 7
// failures.
constexpr unsigned kMaxCountedFailures = 64;

}  // namespace

// ---- Sessions ---------------------------------------------------------------

bool Sessions::live(const Session &s, Clock::time_point now) const {
    // Both limits are exclusive: with a 30-minute idle limit, a session unused for exactly 30
    // minutes is over.
    return now - s.lastUse < idleLimit_ && now - s.opened < lifetime_;
}

void Sessions::adopt(const PasswordStamp &password) {
    // The present test matters: retired_ starts as the default stamp, which is also what a missing
    // file gives, so without it the removal of the file could go unnoticed and sessions would
    // stay.
    if (password == password_ || (retired_.present && password == retired_)) return;
    if (replacing_) {
        // The daemon's own new file, seen before its writer said so.
        if (!replacingKeepsAll_)
            for (auto it = sessions_.begin(); it != sessions_.end();)
                it = it->first == survivor_ ? std::next(it) : sessions_.erase(it);
        retired_ = password_;
    } else {
        // Somebody else replaced the file. The retired stamp is forgotten too, as it belongs to a
        // password before that.
        sessions_.clear();
        retired_ = PasswordStamp{};
    }
    password_ = password;
}

std::string Sessions::open(bool overTls, const PasswordStamp &password) {
    unsigned char raw[16];
    randombytes_buf(raw, sizeof raw);
    char hex[sizeof raw * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    // Both buffers are wiped, so the token's copy on the stack does not outlive the call.
    sodium_memzero(raw, sizeof raw);
    std::string token(hex);
    sodium_memzero(hex, sizeof hex);

    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> hold(lock_);
    adopt(password);
    // Expired sessions go first, so that a live one is not pushed out while dead ones take up
    // room. If it is still full, the least recently used makes way.
    dropExpired(now);
    if (sessions_.size() >= capacity_) {
        auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto &a, const auto &b) {
            return a.second.lastUse < b.second.lastUse;
        });
        sessions_.erase(oldest);
    }
    sessions_[digest(token)] = Session{now, now, overTls};
    return token;
}

bool Sessions::touch(const std::string &token, bool overTls, const PasswordStamp &password) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> hold(lock_);
    // Comes before the token is examined, so even a request with a malformed token makes a changed
    // password file take effect.
    adopt(password);
    if (!wellFormed(token)) return false;
    auto it = sessions_.find(digest(token));
    if (it == sessions_.end()) return false;
    if (!live(it->second, now)) {
        sessions_.erase(it);
        return false;
    }
    // The wrong transport is refused without ending the session or renewing its idle time.
    if (it->second.overTls != overTls) return false;
    it->second.lastUse = now;
    return true;
}

bool Sessions::close(const std::string &token) {
    if (!wellFormed(token)) return false;
    std::lock_guard<std::mutex> hold(lock_);
    return sessions_.erase(digest(token)) > 0;
}

std::string Sessions::idOf(const std::string &token) {
    // An API token's id is made the same way: safe mode ties a window to
    // either kind of credential by its id.
    if (!wellFormed(token) && !looksLikeToken(token)) return "";
    const std::string raw = digest(token);
    char hex[crypto_generichash_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, reinterpret_cast<const unsigned char *>(raw.data()), raw.size());
    return hex;
}

// Decodes the id back to the digest that keys the map. An expired session counts as gone but is
// not erased here, and no password stamp is looked at.
bool Sessions::alive(const std::string &id) {
    unsigned char raw[crypto_generichash_BYTES];
    size_t length = 0;
    if (id.size() != 2 * sizeof raw ||
        sodium_hex2bin(raw, sizeof raw, id.c_str(), id.size(), nullptr, &length, nullptr) != 0 || length != sizeof raw)
        return false;
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = sessions_.find(std::string(reinterpret_cast<const char *>(raw), sizeof raw));
    return it != sessions_.end() && live(it->second, Clock::now());
}

void Sessions::passwordChanged(const PasswordStamp &password, const std::string &keep) {
    // The lock is released between the two steps; a check that comes in between with the new stamp
    // is handled by adopt() as the announced replacement.
    passwordReplacing(false, keep);
    passwordReplaced(&password);
}

void Sessions::passwordRewritten(const PasswordStamp &before, const PasswordStamp &after) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        // If the sessions live under another file than the one rewritten, this rewrite says
        // nothing about them. The block ends first because the calls below take the same mutex,
        // which is not recursive.
        if (!(password_ == before)) return;
    }
    passwordReplacing(true, "");
    passwordReplaced(&after);
}

void Sessions::passwordReplacing(bool samePassword, const std::string &keep) {
    std::lock_guard<std::mutex> hold(lock_);
    replacing_ = true;
    replacingKeepsAll_ = samePassword;
    // Without a valid token to keep, the survivor is empty and matches no session, since the keys
    // are 32 bytes long.
    survivor_ = wellFormed(keep) ? digest(keep) : std::string();
}

void Sessions::passwordReplaced(const PasswordStamp *now) {
    std::lock_guard<std::mutex> hold(lock_);
    // Null means the file was not written, so sessions and stamps are left as they are and just
    // the announcement is withdrawn.
    if (now && replacing_) {
        if (!replacingKeepsAll_)
            for (auto it = sessions_.begin(); it != sessions_.end();)
                it = it->first == survivor_ ? std::next(it) : sessions_.erase(it);
        // adopt() may have moved to the new stamp already. With A replaced by B, retired_ is then
        // A; setting it again would make it B, and a late check still carrying A would end all
        // sessions.
        if (!(password_ == *now)) {
            retired_ = password_;
            password_ = *now;
        }
    }
    replacing_ = false;
    survivor_.clear();
}

size_t Sessions::count() {
    std::lock_guard<std::mutex> hold(lock_);
    dropExpired(Clock::now());
    return sessions_.size();
}

void Sessions::dropExpired(Clock::time_point now) {
    for (auto it = sessions_.begin(); it != sessions_.end();)
        it = live(it->second, now) ? std::next(it) : sessions_.erase(it);
}

// ---- LoginPacer -------------------------------------------------------------

Clock::duration LoginPacer::delayAfter(unsigned failures) {
    if (failures == 0) return Clock::duration::zero();
    const auto cap = std::chrono::milliseconds(16000);
    // 250 ms doubles with each failure: 1 gives 250, 3 gives 1000, 7 gives 16000. Returning here
    // also keeps the shift small for large counts.
    if (failures > 7) return cap;
    return std::min<Clock::duration>(std::chrono::milliseconds(250) * (1u << (failures - 1)), cap);
}

LoginPacer::Client &LoginPacer::find(const std::string &client, Clock::time_point now) {
    auto it = clients_.find(client);
    if (it != clients_.end()) {
        Client &c = it->second;
        // An entry whose last failure is over 15 minutes old starts afresh, but not during a
        // check, whose count and mark finished() still needs.
        if (!c.checking && c.failures && now - c.lastFailure > kFailureMemory && c.next < now) c = Client{};
        return c;
    }
    if (clients_.size() >= limits_.clients) {
        const auto forgettable = [&](const Client &c) {
            return !c.checking && c.next < now && now - c.lastFailure > kFailureMemory;
        };
        // Entries with nothing left to remember go first; only if that frees no room is the one
        // with the oldest failure dropped. Entries under check are spared in both passes.
        for (auto i = clients_.begin(); i != clients_.end();)
            i = forgettable(i->second) ? clients_.erase(i) : std::next(i);
        if (clients_.size() >= limits_.clients) {
            // Forgetting the least recent failure costs an attacker more
            // than it gains: the global budget still holds.
            auto oldest = clients_.end();
            for (auto i = clients_.begin(); i != clients_.end(); ++i)
                if (!i->second.checking && (oldest == clients_.end() || i->second.lastFailure < oldest->second.lastFailure))
                    oldest = i;
            if (oldest != clients_.end()) clients_.erase(oldest);
        }
    }
    return clients_[client];
}

void LoginPacer::refill(Clock::time_point now) {
    // Time is consumed in whole steps and the remainder carries over: at 2 s per attempt, 5 s add
    // two attempts and leave 1 s towards the next.
    while (budget_ < limits_.burst && now - refilled_ >= limits_.refill) {
        ++budget_;
        refilled_ += limits_.refill;
    }
    // A full budget saves up no time, so a quiet hour does not allow more than one burst.
    if (budget_ >= limits_.burst) refilled_ = now;
}

bool LoginPacer::trusted(const std::string &client) const {
    return trusted_.count(client) > 0;
}

bool LoginPacer::known(const std::string &client) {
    std::lock_guard<std::mutex> hold(lock_);
    return trusted(client);
}

Clock::duration LoginPacer::admit(const std::string &client) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> hold(lock_);
    refill(now);
    Client &c = find(client, now);
    // This and the next test come before the budget, so an address that must wait anyway does not
    // use up attempts of others.
    if (c.checking) return std::max<Clock::duration>(delayAfter(c.failures), std::chrono::milliseconds(250));
    if (now < c.next) return c.next - now;
    if (!trusted(client)) {
        // At least 1 ms, because zero would tell the caller that the attempt was taken. If the
        // last refill was 1.5 s ago at 2 s per attempt, this gives 500 ms.
        if (budget_ == 0) return std::max<Clock::duration>(refilled_ + limits_.refill - now, std::chrono::milliseconds(1));
        --budget_;
    }
    c.checking = true;
    // Counted before the check and cleared by a match, so finished() adds nothing on a mismatch.
    if (c.failures < kMaxCountedFailures) ++c.failures;
    return Clock::duration::zero();
}

void LoginPacer::finished(const std::string &client, bool matched) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> hold(lock_);
    if (matched) {
        // Gives back what admit() took, so it must run before the address is entered as trusted
        // below, after which the test would fail.
        if (!trusted(client) && budget_ < limits_.burst) ++budget_;  // a right password costs nobody a guess
        clients_.erase(client);
        if (!trusted(client) && trusted_.size() >= limits_.trusted) {
            auto oldest = std::min_element(trusted_.begin(), trusted_.end(),
                                           [](const auto &a, const auto &b) { return a.second < b.second; });
            // The address whose last good login is oldest makes room, and from then on draws on
            // the shared budget again.
            trusted_.erase(oldest);
        }
        trusted_[client] = now;
        return;
    }
    Client &c = find(client, now);
    c.checking = false;
    c.lastFailure = now;
    // The wait runs from the end of the check: after a third failure in a row the next attempt is
    // taken 1 s from now.
    c.next = now + delayAfter(c.failures);
}

}  // namespace webcfgd
