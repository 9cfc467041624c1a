// Login sessions and the pacing of password guesses.
#pragma once

#include "daemon/accounts/password.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace webcfgd {

using Clock = std::chrono::steady_clock;

// Bearer tokens: 128 random bits as 32 hex digits. Only a digest of each
// token is kept, so lookups reveal nothing about live tokens through timing.
// A session ends after its idle limit, at its lifetime since login whatever
// its use, when the password file is replaced (by anyone), and is only good
// over the kind of transport (TLS or not) it was opened on.
class Sessions {
public:
    explicit Sessions(Clock::duration idleLimit = std::chrono::minutes(30),
                      Clock::duration lifetime = std::chrono::hours(12), size_t capacity = 64)
        : idleLimit_(idleLimit), lifetime_(lifetime), capacity_(capacity) {}

    // password is the stamp of the file the login's check read.
    std::string open(bool overTls, const PasswordStamp &password = {});
    // True, and the session's idle time restarted, when the token is live.
    // password is the stamp of the file now: another than the sessions were
    // opened under ends them all.
    bool touch(const std::string &token, bool overTls = false, const PasswordStamp &password = {});
    bool close(const std::string &token);
    // A session's id: a hex digest of its token, safe to keep and log.
    static std::string idOf(const std::string &token);
    // Whether the session of that id is live, without restarting its idle
    // time: safe mode asks, to roll back once its owner's session has ended
    // (logout, expiry, a password change, room made for another).
    bool alive(const std::string &id);
    // The password was changed through the daemon: every session but keep
    // ends, and the new file is the one sessions live under.
    void passwordChanged(const PasswordStamp &password, const std::string &keep);
    // The same password was written again (a re-hash): sessions stay.
    void passwordRewritten(const PasswordStamp &before, const PasswordStamp &after);
    // The daemon's own replacement of the file, told by its writer with the
    // writer lock held (no other writer can come in between): from
    // passwordReplacing() to passwordReplaced(), a new file that a check
    // sees is that one, which keeps keep's session (a change) or every
    // session (samePassword: a re-hash). Once replaced, the file before is
    // retired: a check that read its stamp just before is not taken for a
    // replacement.
    void passwordReplacing(bool samePassword, const std::string &keep);
    void passwordReplaced(const PasswordStamp *now);
    size_t count();

private:
    struct Session {
        Clock::time_point opened;
        Clock::time_point lastUse;
        bool overTls = false;
    };
    bool live(const Session &s, Clock::time_point now) const;
    void dropExpired(Clock::time_point now);
    void adopt(const PasswordStamp &password);

    const Clock::duration idleLimit_;
    const Clock::duration lifetime_;
    const size_t capacity_;
    std::mutex lock_;
    PasswordStamp password_;
    PasswordStamp retired_;      // the file the daemon's last own replacement replaced
    bool replacing_ = false;     // the daemon's own replacement is under way
    bool replacingKeepsAll_ = false;
    std::string survivor_;       // digest of the session a change keeps
    std::unordered_map<std::string, Session> sessions_;  // by token digest
};

// Password guesses are paced. Each attempt is counted as a failure before
// its check runs, and an address has one check under way at a time; after f
// failures in a row its next attempt is taken no sooner than 250 ms *
// 2^(f-1) after the last one ended (at most 16 s), a right password clears
// them. Attempts from all addresses together draw on one budget (a burst,
// refilled at a steady rate), except from addresses that have logged in
// with the right password: the administrator's own address is never held
// back by guesses from others. An attempt that is not taken is not counted
// and waits for nothing: its caller answers at once with the time to wait.
class LoginPacer {
public:
    struct Limits {
        size_t clients = 1024;        // addresses remembered
        size_t trusted = 16;          // addresses that logged in
        unsigned burst = 10;          // attempts all addresses may make at once
        Clock::duration refill = std::chrono::seconds(2);  // one more attempt per
    };
    LoginPacer() : LoginPacer(Limits{}) {}
    explicit LoginPacer(const Limits &limits) : limits_(limits), budget_(limits.burst) {}

    // Zero when the attempt is taken (its check must be followed by
    // finished()); else how long the client should wait.
    Clock::duration admit(const std::string &client);
    void finished(const std::string &client, bool matched);
    // Whether the address has logged in with the right password: its
    // checks go ahead of others'.
    bool known(const std::string &client);

    static Clock::duration delayAfter(unsigned failures);

private:
    struct Client {
        unsigned failures = 0;
        bool checking = false;
        Clock::time_point next{};
        Clock::time_point lastFailure{};
    };
    Client &find(const std::string &client, Clock::time_point now);
    void refill(Clock::time_point now);
    bool trusted(const std::string &client) const;

    const Limits limits_;
    std::mutex lock_;
    std::unordered_map<std::string, Client> clients_;
    std::unordered_map<std::string, Clock::time_point> trusted_;  // address: last good login
    unsigned budget_;
    Clock::time_point refilled_ = Clock::now();
};

}  // namespace webcfgd
