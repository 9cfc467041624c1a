// Safe mode: a window in which the configuration returns by itself to the
// version from before it, unless the session that opened it keeps the
// changes. The window lives in the store (a note beside the configuration),
// so a daemon that dies or a router that restarts goes on with it: at start
// it rolls back at once when the deadline has passed, else counts on to
// the same deadline. Going back restores the version (origin "rollback")
// and removes the window in one transaction, so it happens once or not at
// all; the apply that follows is marked pending in the same transaction and
// done again at start when the daemon died before it finished.
#pragma once

#include "daemon/api/api.h"

#include <cjson/cJSON.h>

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

namespace webcfgd {

struct SafeWindow {
    unsigned returnsTo = 0;
    int64_t deadline = 0;  // seconds since the epoch (wall clock, so it survives a restart)
    std::string owner;     // the owning session's or API token's id; "" once a session's daemon has restarted
};

// The window as the note keeps it: "<returns_to> <deadline> <owner|->".
std::string windowText(const SafeWindow &window);
bool parseWindow(const std::string &text, SafeWindow &window);

// A window the daemon's fleet agent opened for a push: "fleet:<seq>". It
// lives until its deadline, across restarts, unless the agent keeps or
// undoes it; no session can.
bool fleetOwned(const std::string &owner);

// Called inside the transaction that rolls a fleet window back, so that
// what the agent notes of the push commits with the rollback or not at all.
using FleetWindowClosing = void (*)(void *context, const SafeWindow &window, const char *cause);

inline constexpr int kSafeMinSeconds = 30;
inline constexpr int kSafeMaxSeconds = 600;
inline constexpr int kSafeDefaultSeconds = 120;

class SafeMode {
public:
    // tokens: a window opened with an API token lives while that token does.
    SafeMode(HookRunner &hooks, Sessions &sessions, Tokens *tokens = nullptr)
        : hooks_(hooks), sessions_(sessions), tokens_(tokens) {}
    SafeMode(const SafeMode &) = delete;
    SafeMode &operator=(const SafeMode &) = delete;
    ~SafeMode() { stop(); }

    // Picks up a window left by an earlier run: rolls back at once when it
    // ran out, finishes a pending apply; then watches the clock and the
    // owner's session or token (four times a second: a logout or a
    // revocation rolls back at once).
    void start();
    void stop();

    // "" when the caller may change the configuration; else why not. A
    // window left by the daemon's last run holds every session's changes
    // back until one of them keeps or undoes it.
    std::string refusal(const std::string &token);
    // "" when the caller may keep or undo the window: its owner, or anyone
    // once the owner's daemon has restarted.
    std::string closeRefusal(const std::string &token);

    // A session that logged out: the window it owns rolls back now, before
    // the logout answers (the watcher would find it within a quarter of a
    // second, after the answer). True when there was one. Runs on the hook
    // thread.
    bool ownerLoggedOut(const std::string &token);
    bool ownedBy(const std::string &token);

    // Before start(): who notes a fleet window's rollback.
    void onFleetRollback(FleetWindowClosing closing, void *context) {
        closing_ = closing;
        closingContext_ = context;
    }
    // The agent's side, inside hooks_.exclusive. openOwned commits the
    // window with the note given (name, text) in one transaction; false,
    // with why, when a window is open already ("busy") or the store fails.
    bool openOwned(const std::string &owner, int seconds, const char *note, const std::string &noteText,
                   std::string &why);
    // Closes owner's window keeping the changes, with the note, in one commit.
    bool keepOwned(const std::string &owner, const char *note, const std::string &noteText, std::string &why);
    // Rolls owner's window back now.
    bool undoOwned(const std::string &owner, const char *cause);
    bool isOpen();

    ApiReply begin(const ApiRequest &request);
    ApiReply keep(const ApiRequest &request);
    ApiReply undo(const ApiRequest &request);
    // {"owner", "returns_to", "seconds_left"} for the caller, or null.
    cJSON *statusFor(const std::string &token);

private:
    bool openWindow(SafeWindow &window);  // reads the note; inside hooks_.exclusive
    bool goBack(const char *why, std::string &outcome);  // rolls back if a window is open
    void applyPending();
    void markClosed();
    void watch();
    bool ownerAlive(const std::string &owner);

    HookRunner &hooks_;
    Sessions &sessions_;
    Tokens *tokens_;
    FleetWindowClosing closing_ = nullptr;
    void *closingContext_ = nullptr;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    // A copy of the note's window for the clock and the gate; the note is
    // the truth.
    bool open_ = false;
    SafeWindow window_;
    std::thread watcher_;
};

// The daemon's one safe mode, for the route handlers and the server's gate.
void setSafeMode(SafeMode *safe);
SafeMode *safeMode();

ApiReply postSafeBegin(ApiContext &, const ApiRequest &);
ApiReply postSafeKeep(ApiContext &, const ApiRequest &);
ApiReply postSafeUndo(ApiContext &, const ApiRequest &);
ApiReply getSafe(ApiContext &, const ApiRequest &);

}  // namespace webcfgd
