/*
 * Keeps login sessions and login pacing in two in-memory maps, each guarded by its own mutex. A
 * token leaves open once as text and stays behind only as a digest, so touch and close hash what
 * they are given to find it again. For pacing, reserve hands out a time without waiting itself;
 * the caller holds the attempt until then and reports the result through failed or succeeded,
 * which sets the spacing of later attempts.
 */
#include "daemon/sessions.h"

#include <sodium.h>

#include <algorithm>

namespace webcfgd {
namespace {

std::string digest(const std::string &token) {
    unsigned char out[crypto_generichash_BYTES];
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char *>(token.data()),
                       token.size(), nullptr, 0);
    return std::string(reinterpret_cast<const char *>(out), sizeof out);
}

// sodium_bin2hex writes lower-case digits, so upper-case hex is turned away here, before hashing
// or locking.
bool wellFormed(const std::string &token) {
    return token.size() == 32 &&
           std::all_of(token.begin(), token.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Failures older than this are forgotten.
constexpr auto kFailureMemory = std::chrono::minutes(15);

}  // namespace

std::string Sessions::open() {
    unsigned char raw[16];
    randombytes_buf(raw, sizeof raw);
    char hex[sizeof raw * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    sodium_memzero(raw, sizeof raw);
    std::string token(hex);
    sodium_memzero(hex, sizeof hex);

    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> hold(lock_);
    dropExpired(now);
    // A full table gives up the session unused for longest, so a new login still gets in.
    if (lastUse_.size() >= capacity_) {
        auto oldest = std::min_element(lastUse_.begin(), lastUse_.end(),
                                       [](const auto &a, const auto &b) { return a.second < b.second; });
        lastUse_.erase(oldest);
    }
    lastUse_[digest(token)] = now;
    return token;
}

bool Sessions::touch(const std::string &token) {
    if (!wellFormed(token)) return false;
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> hold(lock_);
    auto it = lastUse_.find(digest(token));
    if (it == lastUse_.end()) return false;
    if (now - it->second >= idleLimit_) {
        lastUse_.erase(it);
        return false;
    }
    it->second = now;
    return true;
}

bool Sessions::close(const std::string &token) {
    if (!wellFormed(token)) return false;
    std::lock_guard<std::mutex> hold(lock_);
    return lastUse_.erase(digest(token)) > 0;
}

// Call with lock_ held.
void Sessions::dropExpired(Clock::time_point now) {
    for (auto it = lastUse_.begin(); it != lastUse_.end();)
        it = now - it->second >= idleLimit_ ? lastUse_.erase(it) : std::next(it);
}

Clock::duration LoginPacer::delayAfter(unsigned failures) {
    if (failures == 0) return Clock::duration::zero();
    const auto cap = std::chrono::milliseconds(16000);
    // Seven failures give 250 ms * 64 = 16 s, the cap itself; returning early beyond that keeps
    // the shift within the width of unsigned.
    if (failures > 7) return cap;
    return std::min<Clock::duration>(std::chrono::milliseconds(250) * (1u << (failures - 1)), cap);
}

// Call with lock_ held, and use the reference only under that lock, since a later call may erase
// the entry.
LoginPacer::Client &LoginPacer::find(const std::string &client, Clock::time_point now) {
    auto it = clients_.find(client);
    if (it != clients_.end()) {
        if (it->second.failures && now - it->second.lastFailure > kFailureMemory && it->second.next < now)
            it->second = Client{};
        return it->second;
    }
    if (clients_.size() >= capacity_) {
        for (auto i = clients_.begin(); i != clients_.end();)
            i = (i->second.next < now && now - i->second.lastFailure > kFailureMemory) ? clients_.erase(i)
                                                                                        : std::next(i);
        // Every remembered client is still recent, so the one whose last failure lies furthest
        // back makes room.
        if (clients_.size() >= capacity_) {
            auto oldest = std::min_element(clients_.begin(), clients_.end(), [](const auto &a, const auto &b) {
                return a.second.lastFailure < b.second.lastFailure;
            });
            clients_.erase(oldest);
        }
    }
    return clients_[client];
}

Clock::time_point LoginPacer::reserve(const std::string &client) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> hold(lock_);
    Client &c = find(client, now);
    // After 2 failures, three attempts arriving together at time t get t, t + 500 ms and t + 1 s.
    const Clock::time_point slot = std::max(now, c.next);
    c.next = slot + delayAfter(c.failures);
    return slot;
}

void LoginPacer::failed(const std::string &client) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> hold(lock_);
    Client &c = find(client, now);
    if (c.failures < 64) ++c.failures;
    c.lastFailure = now;
    // Taking the later time keeps slots already promised to queued attempts.
    c.next = std::max(c.next, now + delayAfter(c.failures));
}

void LoginPacer::succeeded(const std::string &client) {
    std::lock_guard<std::mutex> hold(lock_);
    clients_.erase(client);
}

}  // namespace webcfgd
