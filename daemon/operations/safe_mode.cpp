/*
 * Puts configuration changes on trial: a window notes the version to return to and a deadline, and
 * unless it is kept in time the daemon restores that version. The note in the store decides
 * whether a window is open; window_ and open_, guarded by lock_, are a copy of it for the watcher
 * thread and for quick answers. The session calls and the watcher change the store inside
 * hooks_.exclusive and bring the copy up to date after the commit. start takes up a window left
 * from before and finishes an interrupted apply, then starts the watcher, which goes back when
 * time runs out or the owner is gone.
 */
#include "daemon/operations/safe_mode.h"

#include "daemon/operations/apply.h"
#include "daemon/operations/stored_rules.h"
#include "daemon/operations/versions.h"
#include "host/ruvo_host.h"
#include "platform/apmib.h"
#include "platform/ruvo.h"
#include "store/apmib_store.h"
#include "store/notes.h"
#include "store/versions.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace webcfgd {

namespace {

constexpr const char *kWindowNote = "safe_window";
// Set with the rollback's commit, removed once its apply ran: a daemon that
// died in between applies at its next start.
constexpr const char *kApplyNote = "safe_apply_pending";

// The handlers at the end use this without a check, so setSafeMode must come before the first
// request.
SafeMode *gSafe = nullptr;

int64_t wallNow() { return static_cast<int64_t>(std::time(nullptr)); }

// Takes root over and deletes it, so the caller must not touch it afterwards. If the text cannot
// be made, the answer is an empty object.
std::string reply(cJSON *root) {
    char *text = cJSON_PrintUnformatted(root);
    std::string out = text ? text : "{}";
    std::free(text);
    cJSON_Delete(root);
    return out;
}

bool outsideLan(const std::string &client) {
    char ip[32] = {}, mask[32] = {};
    getLanIp(ip);
    getLanNetmask(mask);
    const uint32_t address = parseIpv4(client.c_str());
    const uint32_t lan = parseIpv4(ip), netmask = parseIpv4(mask);
    // Loopback is the router itself.
    if (address >> 24 == 127) return false;
    return !address || (address & netmask) != (lan & netmask);
}

// The seconds of {"seconds": S}; default when absent. False when the body
// is not such an object or S is out of range.
bool secondsOf(const std::string &body, int &seconds, std::string &why) {
    // Set before any return, so a blank body or an object without the member leaves the default.
    seconds = kSafeDefaultSeconds;
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) return true;
    std::unique_ptr<cJSON, void (*)(cJSON *)> root(cJSON_Parse(body.c_str()), cJSON_Delete);
    if (!cJSON_IsObject(root.get())) {
        why = "the body is not a JSON object";
        return false;
    }
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(root.get(), "seconds");
    if (!item) return true;
    double value = -1;
    if (cJSON_IsNumber(item)) value = item->valuedouble;
    else if (cJSON_IsString(item)) value = std::strtod(item->valuestring, nullptr);
    // The cast drops a fraction, so 90.5 is compared with 90 and refused.
    if (value != static_cast<int>(value) || value < kSafeMinSeconds || value > kSafeMaxSeconds) {
        char text[64];
        std::snprintf(text, sizeof text, "seconds must be a whole number from %d to %d", kSafeMinSeconds,
                      kSafeMaxSeconds);
        why = text;
        return false;
    }
    seconds = static_cast<int>(value);
    return true;
}

ApiReply json(unsigned status, cJSON *root) { return {status, reply(root)}; }

}  // namespace

// The note's text, as parseWindow reads it back: version 12, deadline 1700000000 and no owner give
// "12 1700000000 -". The dash keeps the third field filled, as parseWindow refuses a text with
// only two.
std::string windowText(const SafeWindow &w) {
    char numbers[48];
    std::snprintf(numbers, sizeof numbers, "%u %lld ", w.returnsTo, static_cast<long long>(w.deadline));
    std::string text = numbers;
    text += w.owner.empty() ? std::string_view("-") : std::string_view(w.owner);
    return text;
}

// w is changed only when all three fields were read. The owner ends at the first white space or
// after 79 characters, so a longer one or one with a space would not come back whole.
bool parseWindow(const std::string &text, SafeWindow &w) {
    unsigned returnsTo = 0;
    long long deadline = 0;
    char owner[80] = {};
    if (std::sscanf(text.c_str(), "%u %lld %79s", &returnsTo, &deadline, owner) != 3) return false;
    w.returnsTo = returnsTo;
    w.deadline = deadline;
    w.owner = std::string(owner) == "-" ? "" : owner;
    return true;
}

void setSafeMode(SafeMode *safe) { gSafe = safe; }
SafeMode *safeMode() { return gSafe; }

// ---- the window in the store ---------------------------------------------------

bool SafeMode::openWindow(SafeWindow &window) {
    std::string text;
    // A closed window is stored as an empty note, which parseWindow would not accept either, so
    // both an absent and an emptied note mean that none is open.
    return apmib::readNote(kWindowNote, text) && parseWindow(text, window);
}

// A rollback whose apply the daemon did not see to its end.
void SafeMode::applyPending() {
    std::string text, message;
    if (!apmib::readNote(kApplyNote, text)) return;
    const bool applied = runApply(message);
    std::fprintf(stderr, "webcfgd: safe mode: the rollback's apply, again: %s\n", applied ? "done" : message.c_str());
    std::string why;
    // The note is emptied whether the apply worked or not, so one that fails is not repeated at
    // each start.
    if (apmib::writeNote(kApplyNote, "", why)) apmib_update_web(4);
}

// Inside hooks_.exclusive. Restores the version, drops the window and marks
// the apply pending in one commit; a window that is no longer in the store
// was handled already.
bool SafeMode::goBack(const char *cause, std::string &outcome) {
    SafeWindow window;
    if (!openWindow(window)) {
        outcome = "no safe window is open";
        return false;
    }
    std::string why;
    unsigned now = 0;
    bool restored = false;
    if (!apmib::writeNote(kWindowNote, "", why) ||
        !apmib::writeNote(kApplyNote, std::to_string(window.returnsTo), why)) {
        outcome = "the rollback could not be stored: " + why;
    } else {
        // Called for the fleet's windows alone, before the version is restored, and so also when
        // revertTo then fails.
        if (closing_ && fleetOwned(window.owner)) closing_(closingContext_, window, cause);
        // revertTo commits the notes with the restored version, then applies.
        switch (revertTo(window.returnsTo, "rollback", now, why)) {
        case ChangeOutcome::Done: restored = true; break;
        case ChangeOutcome::NotKept: {
            // Nothing can be restored, and the window must not stay to try
            // again for ever.
            std::string ignored;
            apmib::writeNote(kApplyNote, "", ignored);
            // The window's own note was emptied above, so this commit closes the window too; open_
            // falls only once it succeeded.
            if (apmib_update_web(4)) markClosed();
            outcome = "version " + std::to_string(window.returnsTo) + " is no longer kept: " + why;
            std::fprintf(stderr, "webcfgd: safe mode: %s\n", outcome.c_str());
            return false;
        }
        default: outcome = "the rollback could not be stored: " + why; break;
        }
    }
    // open_ is left as it was, so the watcher takes up a window that is due again at its next
    // turn.
    if (!restored) {
        std::fprintf(stderr, "webcfgd: safe mode: %s\n", outcome.c_str());
        return false;
    }
    markClosed();
    std::fprintf(stderr, "webcfgd: safe mode: %s, back to version %u (now %u)\n", cause, window.returnsTo, now);
    std::string ignored;
    // A second commit, after the apply. Dying just before it costs no more than one extra apply at
    // the next start.
    if (apmib::writeNote(kApplyNote, "", ignored)) apmib_update_web(4);
    outcome = "rolled back";
    return true;
}

// Takes lock_ itself, so neither this nor goBack may be called with lock_ held.
void SafeMode::markClosed() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = false;
}

// ---- the clock ------------------------------------------------------------------

void SafeMode::start() {
    hooks_.exclusive([this] {
        std::string outcome;
        SafeWindow window;
        if (openWindow(window)) {
            // The deadline is wall-clock time, so the time spent down counts: a window opened at
            // 1000 for 300 s is over for a daemon that starts at 1300.
            if (window.deadline <= wallNow()) {
                goBack("the window ran out while the daemon was down", outcome);
            } else {
                // Its session died with the daemon that held it; a token
                // outlives a restart, and keeps its window.
                if (!ownerAlive(window.owner)) window.owner.clear();
                std::string why;
                // Stores the note again so that an owner cleared above is gone from the store as
                // well as from memory. The deadline stays the same: a restart gives no extra time.
                if (apmib::writeNote(kWindowNote, windowText(window), why)) apmib_update_web(4);
                std::lock_guard<std::mutex> hold(lock_);
                window_ = window;
                open_ = true;
                std::fprintf(stderr, "webcfgd: safe mode: window open, back to version %u in %lld s\n",
                             window.returnsTo, static_cast<long long>(window.deadline - wallNow()));
            }
        }
        // Runs with or without a window, because a rollback empties the window's note in the same
        // commit that marks the apply as pending.
        applyPending();
    });
    stopping_ = false;
    // Started last, when window_ and open_ already hold what the store had.
    watcher_ = std::thread([this] { watch(); });
}

void SafeMode::stop() {
    {
        // Set under the lock, so the flag cannot change between the watcher's look at it and its
        // wait.
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined without lock_, which the watcher needs to get out of its wait. A rollback it has
    // begun is finished first.
    if (watcher_.joinable()) watcher_.join();
}

// Comparing from position 0 is fine for short texts too: "fleet:7" is one, "fleet" and "" are not.
bool fleetOwned(const std::string &owner) { return owner.compare(0, 6, "fleet:") == 0; }

// A fleet owner always counts as alive, so such a window is ended by its deadline or by keepOwned
// and undoOwned, not by a logout. tokens_ may be null; then the sessions alone are asked. An empty
// owner is not alive, which is why watch tests for it before asking.
bool SafeMode::ownerAlive(const std::string &owner) {
    return !owner.empty() && (fleetOwned(owner) || (sessions_.alive(owner) || (tokens_ && tokens_->alive(owner))));
}

void SafeMode::watch() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stopping_) {
        // There is no predicate, as every wake-up checks everything again. Nothing here signals
        // the end of a session or a token, so the timeout finds it, about a quarter of a second
        // late at most when the thread is idle.
        wake_.wait_for(hold, std::chrono::milliseconds(250));
        if (stopping_ || !open_) continue;
        // A copy, since window_ may change while the lock is released below.
        const SafeWindow window = window_;
        bool due = window.deadline <= wallNow();
        if (!due && !window.owner.empty()) {
            // Sessions and tokens are asked without lock_, so callers of refusal or statusFor do
            // not wait for that.
            hold.unlock();
            due = !ownerAlive(window.owner);
            hold.lock();
        }
        if (!due) continue;
        const char *cause = window.deadline <= wallNow() ? "the window ran out" : "its session or token ended";
        // Must be released: goBack ends in markClosed, which takes lock_ again.
        hold.unlock();
        std::string outcome;
        // goBack reads the store once more, so a window that was kept while this thread waited its
        // turn is not rolled back.
        hooks_.exclusive([&] { goBack(cause, outcome); });
        hold.lock();
    }
}

// The owner is kept as the id made from a token, so the token is turned into its id before
// comparing. A window without an owner belongs to nobody here.
bool SafeMode::ownedBy(const std::string &token) {
    std::lock_guard<std::mutex> hold(lock_);
    return open_ && !window_.owner.empty() && window_.owner == Sessions::idOf(token);
}

// Goes back at once at a logout instead of leaving it to the watcher. True only when the rollback
// was done, so false covers both a window of someone else's and a rollback that failed.
bool SafeMode::ownerLoggedOut(const std::string &token) {
    if (!ownedBy(token)) return false;
    std::string outcome;
    bool back = false;
    hooks_.exclusive([&] { back = goBack("its session ended", outcome); });
    return back;
}

// ---- the API --------------------------------------------------------------------

std::string SafeMode::refusal(const std::string &token) {
    std::lock_guard<std::mutex> hold(lock_);
    // An empty text lets the change through. A window without an owner holds up everyone's
    // changes, although closeRefusal lets anyone close it.
    if (!open_ || (!window_.owner.empty() && window_.owner == Sessions::idOf(token))) return "";
    // The watcher may be a little late, so a deadline already passed shows as 0 and not as a
    // negative number.
    const long long left = std::max<long long>(0, window_.deadline - wallNow());
    char text[192];
    std::snprintf(text, sizeof text, "a safe window %s is open: changes wait until it is kept or undone, at most %lld s",
                  window_.owner.empty()          ? "left by the daemon's last run"
                  : fleetOwned(window_.owner) ? "of a push from the fleet"
                                              : "of another session",
                  left);
    return text;
}

// The caller owns the node returned: begin gives it to json, which deletes it, and getSafe hangs
// it into its own object. With no window it is a JSON null.
cJSON *SafeMode::statusFor(const std::string &token) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!open_) return cJSON_CreateNull();
    cJSON *safe = cJSON_CreateObject();
    const bool mine = !window_.owner.empty() && window_.owner == Sessions::idOf(token);
    cJSON_AddStringToObject(safe, "owner", mine ? "you" : "other");
    cJSON_AddNumberToObject(safe, "returns_to", window_.returnsTo);
    cJSON_AddNumberToObject(safe, "seconds_left", static_cast<double>(std::max<int64_t>(0, window_.deadline - wallNow())));
    // After a restart no session owns it: whoever logs in may keep or undo.
    cJSON_AddBoolToObject(safe, "yours_to_close", mine || window_.owner.empty());
    // A push from the fleet's window: kept by the agent once its checks
    // pass, by no session.
    cJSON_AddBoolToObject(safe, "fleet", fleetOwned(window_.owner));
    return safe;
}

bool SafeMode::isOpen() {
    std::lock_guard<std::mutex> hold(lock_);
    return open_;
}

// Opens a window for an owner that is no session. It does not enter hooks_.exclusive itself, so
// the caller has to, or another change could come between the look at the store and the commit.
bool SafeMode::openOwned(const std::string &owner, int seconds, const char *note, const std::string &noteText,
                         std::string &why) {
    SafeWindow window;
    if (openWindow(window)) {
        why = "busy";
        return false;
    }
    window.returnsTo = apmib_version();
    window.deadline = wallNow() + seconds;
    window.owner = owner;
    // One commit takes both the window and the caller's own note, so the store does not get one
    // without the other.
    if (!apmib::writeNote(kWindowNote, windowText(window), why) || !apmib::writeNote(note, noteText, why) ||
        !apmib_update_web(4)) {
        // An empty why means both notes were written and the commit failed, so the store's last
        // error gives the reason.
        if (why.empty()) why = apmib_last_error();
        return false;
    }
    {
        // Memory follows only after the commit: if it failed, open_ does not claim a window the
        // store lacks.
        std::lock_guard<std::mutex> hold(lock_);
        window_ = window;
        open_ = true;
    }
    wake_.notify_all();
    return true;
}

// The owner must match, so a late call cannot keep a window that has since been opened for someone
// else.
bool SafeMode::keepOwned(const std::string &owner, const char *note, const std::string &noteText, std::string &why) {
    SafeWindow window;
    if (!openWindow(window) || window.owner != owner) {
        why = "the window is no longer open";
        return false;
    }
    if (!apmib::writeNote(kWindowNote, "", why) || !apmib::writeNote(note, noteText, why) || !apmib_update_web(4))
        return false;
    markClosed();
    std::fprintf(stderr, "webcfgd: safe mode: the fleet's push kept at version %u\n", apmib_version());
    return true;
}

// Needs hooks_.exclusive around it, as goBack does. False means either that the window is not this
// owner's or that going back failed.
bool SafeMode::undoOwned(const std::string &owner, const char *cause) {
    SafeWindow window;
    std::string outcome;
    return openWindow(window) && window.owner == owner && goBack(cause, outcome);
}

ApiReply SafeMode::begin(const ApiRequest &request) {
    int seconds = 0;
    std::string why;
    if (!secondsOf(request.body, seconds, why)) return apiError(400, why);
    // A return inside the lambda leaves only the lambda, so these flags carry its result to the
    // replies below.
    bool opened = false, already = false, noVersion = false;
    hooks_.exclusive([&] {
        SafeWindow window;
        if (openWindow(window)) {
            already = true;
            return;
        }
        window.returnsTo = apmib_version();
        // Version 0 means nothing has been stored, so a rollback would have no version to restore.
        if (window.returnsTo == 0) {
            noVersion = true;
            return;
        }
        window.deadline = wallNow() + seconds;
        window.owner = Sessions::idOf(request.token);
        opened = apmib::writeNote(kWindowNote, windowText(window), why) && apmib_update_web(4);
        if (opened) {
            // Still inside hooks_.exclusive, so no other change gets in between the store and its
            // copy.
            std::lock_guard<std::mutex> hold(lock_);
            window_ = window;
            open_ = true;
            }
    });
    if (already) return apiError(409, "a safe window is open already; keep or undo it first");
    if (noVersion) return apiError(409, "nothing is stored yet to return to; make a first change, then open safe mode");
    if (!opened) return apiError(500, "the safe window could not be stored: " + why);
    // The watcher looks at the new window at once instead of at its next timeout.
    wake_.notify_all();
    return json(200, statusFor(request.token));
}

std::string SafeMode::closeRefusal(const std::string &token) {
    std::lock_guard<std::mutex> hold(lock_);
    // Anyone may close a window without an owner. One of the fleet's is refused to a session,
    // since its owner is not a session's id.
    if (!open_ || window_.owner.empty() || window_.owner == Sessions::idOf(token)) return "";
    char text[192];
    std::snprintf(text, sizeof text,
                  "the safe window belongs to another session: it closes when that session keeps or undoes it, "
                  "or by itself in %lld s",
                  static_cast<long long>(std::max<int64_t>(0, window_.deadline - wallNow())));
    return text;
}

ApiReply SafeMode::keep(const ApiRequest &request) {
    const std::string refused = closeRefusal(request.token);
    if (!refused.empty()) return apiError(409, refused);
    bool open = false, closed = false;
    std::string why;
    hooks_.exclusive([&] {
        SafeWindow window;
        // Asked again in the store, because the window may have run out since closeRefusal looked
        // at the copy.
        open = openWindow(window);
        // Each step runs only if the one before succeeded. If the commit fails, open_ stays set
        // and the deadline goes on running.
        closed = open && apmib::writeNote(kWindowNote, "", why) && apmib_update_web(4);
        if (closed) {
            std::lock_guard<std::mutex> hold(lock_);
            open_ = false;
        }
    });
    if (!open) return apiError(409, "no safe window is open");
    if (!closed) return apiError(500, "the window could not be closed: " + why);
    std::fprintf(stderr, "webcfgd: safe mode: changes kept at version %u\n", apmib_version());
    cJSON *root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "result", "kept");
    cJSON_AddNumberToObject(root, "version", apmib_version());
    return json(200, root);
}

ApiReply SafeMode::undo(const ApiRequest &request) {
    const std::string refused = closeRefusal(request.token);
    if (!refused.empty()) return apiError(409, refused);
    bool done = false;
    std::string outcome;
    // Read before goBack empties the note, as the reply needs the version it returned to.
    SafeWindow window;
    hooks_.exclusive([&] {
        // These are goBack's own words for the same case, and the test below compares the text to
        // choose 409 over 500, so they must change together.
        outcome = "no safe window is open";
        if (openWindow(window)) done = goBack("undone by its owner", outcome);
    });
    if (!done && outcome == "no safe window is open") return apiError(409, outcome);
    if (!done) return apiError(500, outcome);
    // How the apply went shows in GET /api/status, as for every change.
    cJSON *root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "result", "rolled back");
    cJSON_AddNumberToObject(root, "returned_to", window.returnsTo);
    // The store's number after the rollback, which may differ from the version returned to.
    cJSON_AddNumberToObject(root, "version", apmib_version());
    return json(200, root);
}

ApiReply postSafeBegin(ApiContext &, const ApiRequest &request) { return safeMode()->begin(request); }
ApiReply postSafeKeep(ApiContext &, const ApiRequest &request) { return safeMode()->keep(request); }
ApiReply postSafeUndo(ApiContext &, const ApiRequest &request) { return safeMode()->undo(request); }

ApiReply getSafe(ApiContext &, const ApiRequest &request) {
    cJSON *root = cJSON_CreateObject();
    // root takes the status node over, and json deletes both with it.
    cJSON_AddItemToObject(root, "safe", safeMode()->statusFor(request.token));
    cJSON_AddBoolToObject(root, "outside_lan", outsideLan(request.client));
    return json(200, root);
}

}  // namespace webcfgd
