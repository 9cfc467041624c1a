/*
 * Takes configuration pushes from a message broker, writes an accepted one to the store inside a
 * safe-mode window, and keeps it once it is in force, the broker has acknowledged the state sent
 * after it and its TCP probes have passed. One thread handles messages, advances the push, sends
 * results and publishes the state in turn. Safe mode can call noteRollback from its own watcher,
 * so lock_ guards the note, the active push, the outbox and the last state. The stored note
 * carries the outcome across a restart. The order of calls is configure, prepare, start, stop.
 */
#include "daemon/operations/fleet_agent.h"

#include "config/apply_status.h"
#include "config/document.h"
#include "daemon/api/hook_runner.h"
#include "daemon/operations/apply.h"
#include "daemon/operations/enforcement.h"
#include "daemon/operations/fleet_probe.h"
#include "daemon/operations/safe_mode.h"
#include "daemon/operations/state_dir.h"
#include "daemon/operations/versions.h"
#include "platform/apmib.h"
#include "store/apmib_store.h"
#include "store/notes.h"
#include "store/versions.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace webcfgd {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char *kPushNote = "fleet_push";
constexpr const char *kAgentVersion = "webcfgd-agent/1";
constexpr int kProbeTimeoutMs = 1000;
constexpr size_t kOutboxSize = 16;

FleetAgent *gAgent = nullptr;

// The outcome's word as the note keeps it: one token.
struct OutcomeWord {
    const char *wire;
    const char *note;
};
// A note word must have no spaces and at most 15 characters, the width parsePushNote reads;
// "rolled-back" has 11.
constexpr OutcomeWord kOutcomeWords[] = {
    {fleet::kKept, "kept"}, {fleet::kRolledBack, "rolled-back"}, {fleet::kRefused, "refused"}};

// An unknown or empty outcome becomes "-", because a blank would shift the fields that follow it;
// wireWord turns "-" back into an empty outcome.
const char *noteWord(const std::string &wire) {
    for (const OutcomeWord &w : kOutcomeWords)
        if (wire == w.wire) return w.note;
    return "-";
}

const char *wireWord(const char *note) {
    for (const OutcomeWord &w : kOutcomeWords)
        if (std::strcmp(note, w.note) == 0) return w.wire;
    return "";
}

// noteRollback skips the six characters of "fleet:" to read the number back, so the prefix and
// that offset must change together.
std::string ownerOf(uint64_t seq) {
    char text[32];
    std::snprintf(text, sizeof text, "fleet:%" PRIu64, seq);
    return text;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Cuts at the first CR or LF, so that "abc\r\n" gives "abc" and an editor's final newline does not
// become part of the password.
bool readFirstLine(const std::string &file, std::string &line) {
    if (!readFileUpTo(file, line, 4096)) return false;
    const size_t end = line.find_first_of("\r\n");
    if (end != std::string::npos) line.resize(end);
    return true;
}

}  // namespace

// The reason comes last because it alone may hold spaces. Push 7, kept after 5.25 s and told, with
// an at of 1000, reads "7 0 7 kept 1 1000 5250 " and then an empty reason.
std::string pushNoteText(const PushNote &n) {
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, "%" PRIu64 " %" PRIu64 " %" PRIu64 " %s %d %lld %u ", n.accepted,
                  n.pending, n.seq, noteWord(n.outcome), n.told ? 1 : 0, static_cast<long long>(n.at), n.millis);
    std::string text = numbers;
    text += n.reason;
    return text;
}

bool parsePushNote(const std::string &text, PushNote &n) {
    char word[16] = {};
    int told = 0, used = 0;
    long long at = 0;
    PushNote out;
    // sscanf does not count %n, so seven means that all the fields were read, and used is then the
    // offset where the reason starts. Everything goes into out first, which leaves n untouched
    // when the text is malformed.
    if (std::sscanf(text.c_str(), "%" SCNu64 " %" SCNu64 " %" SCNu64 " %15s %d %lld %u %n", &out.accepted,
                    &out.pending, &out.seq, word, &told, &at, &out.millis, &used) < 7)
        return false;
    out.outcome = wireWord(word);
    out.told = told != 0;
    out.at = at;
    out.reason = text.substr(static_cast<size_t>(used) <= text.size() ? static_cast<size_t>(used) : text.size());
    n = out;
    return true;
}

void setFleetAgent(FleetAgent *agent) { gAgent = agent; }
FleetAgent *fleetAgent() { return gAgent; }

// ---- setting up -------------------------------------------------------------------

bool FleetAgent::configure(const FleetOptions &options, std::string &why) {
    if (!parseBrokerUrl(options.broker, broker_, why) || !loadBrokerLibrary(why)) return false;
    brokerUrl_ = options.broker;
    id_ = options.id;
    if (id_.empty()) {
        char host[256] = {};
        // The buffer starts zeroed and its last byte is never offered, so a truncated host name
        // still ends in a NUL.
        if (gethostname(host, sizeof host - 1) == 0) id_ = host;
    }
    if (!fleet::validRouterId(id_)) {
        why = "the fleet id \"" + id_ + "\" is not 1 to 64 of A-Z a-z 0-9 . _ - (set --fleet-id)";
        return false;
    }
    std::string text;
    if (options.keyFile.empty()) {
        why = "a fleet broker needs the fleet's public key (--fleet-key FILE)";
        return false;
    }
    if (!readFileUpTo(options.keyFile, text, 4096) || !fleet::parseKey(text, key_, sizeof key_, why)) {
        // A file that cannot be read leaves why empty, and errno tells the reason; a key that does
        // not parse brings its own.
        why = "the fleet key " + options.keyFile + ": " + (why.empty() ? std::strerror(errno) : why);
        return false;
    }
    broker_.id = id_;
    // The broker is given the last will when the connection is made, so it must be set before the
    // link starts. The broker publishes it if the router vanishes without a clean disconnect.
    broker_.will = fleet::offlineStateText(id_);
    broker_.user = options.user;
    broker_.ca = options.ca;
    if (!options.passwordFile.empty() && !readFirstLine(options.passwordFile, broker_.password)) {
        why = "cannot read the fleet password file " + options.passwordFile;
        return false;
    }
    return true;
}

void FleetAgent::prepare() {
    hooks_.exclusive([this] {
        std::string text;
        PushNote note;
        if (apmib::readNote(kPushNote, text) && parsePushNote(text, note)) {
            std::lock_guard<std::mutex> hold(lock_);
            note_ = note;
        }
    });
    // Registered only after the note is loaded: noteRollback writes the whole of note_ back, and
    // with accepted still at 0 it would let old pushes pass the stale check.
    safe_.onFleetRollback(noteRollback, this);
}

void FleetAgent::start() {
    std::string why;
    unsigned version = 0;
    // Read before lock_ is taken. Code inside the hook runner takes lock_, so entering the runner
    // with lock_ held could deadlock; the other methods keep the same order.
    hooks_.exclusive([&] { version = apmib_version(); });
    {
        std::lock_guard<std::mutex> hold(lock_);
        // A result the last run could not send (it died first, or the
        // broker was away): sent now.
        // (One rolled back as safe mode started is sent by the loop.)
        if (note_.seq && !note_.told && note_.pending == 0 && !rolledBack_) {
            Outgoing out;
            out.result = {note_.seq, note_.outcome, note_.reason, version, note_.millis / 1000.0};
            outbox_.push_back(out);
        }
    }
    // On failure running_ stays false, so a later stop() returns at once.
    if (!link_.start(broker_, why)) {
        std::fprintf(stderr, "webcfgd: fleet: %s; the agent does not run\n", why.c_str());
        return;
    }
    sodium_memzero(broker_.password.data(), broker_.password.size());
    stopping_ = false;
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

void FleetAgent::stop() {
    if (!running_) return;
    stopping_ = true;
    link_.nudge();
    // The loop must have ended before the offline state goes out, or it could publish an online
    // state after it.
    if (thread_.joinable()) thread_.join();
    // A clean disconnect sends no last will: the fleet is told here.
    if (link_.connected()) {
        const int mid = link_.publish(fleet::topicOf(id_, fleet::Topic::State), fleet::offlineStateText(id_), true);
        // Waits at most 20 times 100 ms, 2 s in all, for the acknowledgement before the link is
        // stopped.
        for (int i = 0; mid > 0 && i < 20 && !link_.acked(mid); ++i) std::this_thread::sleep_for(milliseconds(100));
    }
    link_.stop();
    running_ = false;
}

// ---- the loop ---------------------------------------------------------------------

void FleetAgent::run() {
    while (!stopping_) {
        bool active = false;
        {
            std::lock_guard<std::mutex> hold(lock_);
            active = hasActive_;
        }
        std::string message;
        // While a push is under way the wait is 250 ms instead of a second, so its steps follow
        // one another quickly. A message is handled before advance(), which gives a new push its
        // first step in the same round.
        if (link_.take(message, milliseconds(active ? 250 : 1000))) handle(message);
        if (stopping_) break;
        advance();
        flushResults();
        publishState(false);
    }
}

// Called by safe mode inside the rollback's transaction (the watcher's at
// the deadline, or ours for a refused apply): the outcome commits with it.
void FleetAgent::noteRollback(void *self, const SafeWindow &window, const char *) {
    auto *agent = static_cast<FleetAgent *>(self);
    std::lock_guard<std::mutex> hold(agent->lock_);
    const uint64_t seq = std::strtoull(window.owner.c_str() + 6, nullptr, 10);
    PushNote &note = agent->note_;
    // Set when accept() or advance() undoes the window itself; it then takes precedence over the
    // reasons worked out below.
    std::string reason = agent->closingReason_;
    double seconds = 0;
    if (agent->hasActive_ && agent->active_.seq == seq) {
        const Active &a = agent->active_;
        seconds = secondsSince(a.arrived);
        // The steps are tested in the order advance() takes them, so the reason names the first
        // one that was not reached, and among the probes the first that has not passed.
        if (!reason.empty()) {
        } else if (!a.inForce) {
            reason = "the apply was not in force before the deadline";
        } else if (!a.stateAcked) {
            reason = "the broker was not reached again before the deadline";
        } else {
            for (size_t i = 0; i < a.probes.size() && reason.empty(); ++i)
                if (!a.passed[i]) reason = "probe " + a.probes[i].tcp + " did not connect before the deadline";
        }
        agent->hasActive_ = false;
    } else if (reason.empty()) {
        // No push of this number is active in memory, so it was opened by an earlier run; how long
        // it took is unknown and stays 0.
        reason = "the router restarted during the window";
    }
    note.pending = 0;
    note.seq = seq;
    note.outcome = fleet::kRolledBack;
    note.told = false;
    note.at = static_cast<int64_t>(std::time(nullptr));
    note.millis = static_cast<unsigned>(seconds * 1000);
    note.reason = reason;
    std::string why;
    apmib::writeNote(kPushNote, pushNoteText(note), why);
    // Only a flag is set, because finish() takes lock_, which is held here. flushResults() queues
    // the result on the loop's thread.
    agent->rolledBack_ = true;
    std::fprintf(stderr, "webcfgd: fleet: push %" PRIu64 " rolled back: %s\n", seq, reason.c_str());
}

void FleetAgent::handle(const std::string &message) {
    const Clock::time_point arrived = Clock::now();
    std::string text, why;
    fleet::Push push;
    if (fleet::open(message, key_, text, why) != fleet::Opened::Ok || !fleet::parsePush(text, push, why)) {
        // A message that does not open or parse has no number to trust, so it is answered under 0,
        // which flushResults() never matches to the note.
        finish(0, fleet::kRefused, why, secondsSince(arrived));
        return;
    }
    if (push.to != id_) {
        finish(push.seq, fleet::kRefused, "the push is for " + push.to, secondsSince(arrived));
        return;
    }
    unsigned version = 0;
    bool undone = false;
    std::string refusal;
    // The whole of accept() runs in one exclusive call, so the base it compares, the window it
    // opens and the version it writes belong to the same store, with no other hook call in
    // between.
    hooks_.exclusive([&] { refusal = accept(push, version, undone); });
    if (!refusal.empty()) {
        finish(push.seq, fleet::kRefused, refusal, secondsSince(arrived));
        return;
    }
    if (undone) return;  // its window was undone at once: the rollback tells
    std::fprintf(stderr, "webcfgd: fleet: push %" PRIu64 " written as version %u, in a window of %d s\n", push.seq,
                 version, push.confirmSeconds);
    std::lock_guard<std::mutex> hold(lock_);
    active_ = Active{};
    active_.seq = push.seq;
    active_.version = version;
    active_.arrived = arrived;
    // Already past, so the first probes run as soon as the state is acknowledged.
    active_.nextProbe = arrived;
    active_.probes = push.probes;
    active_.passed.assign(push.probes.size(), false);
    hasActive_ = true;
}

// Returns the refusal, or an empty string when the push was written or when its window was opened
// and undone; undone tells these two apart. Must run inside the hook runner.
std::string FleetAgent::accept(const fleet::Push &push, unsigned &version, bool &undone) {
    PushNote note;
    {
        std::lock_guard<std::mutex> hold(lock_);
        note = note_;
    }
    // A replay, or an older push that arrives after a newer one.
    if (push.seq <= note.accepted) return "stale seq";
    std::string refusal;
    apmib::StoreImage target;
    std::vector<config::ItemError> errors;
    cJSON *document = nullptr;
    // A push without a base digest skips this test. Otherwise the store must still hold the
    // document the push was built on, so changes made since are not overwritten unseen.
    if (!push.baseDigest.empty() && push.baseDigest != digestOf(apmib_version())) {
        refusal = "stale base";
    } else if (safe_.isOpen()) {
        refusal = "busy";
    } else if (std::string at = config::nulStringPath(push.document); !at.empty()) {
        // Looked for before parsing, because cJSON holds strings as NUL-terminated text and what
        // follows the NUL would be lost without an error.
        refusal = at + ": holds a NUL character";
    } else if (!(document = cJSON_Parse(push.document.c_str()))) {
        refusal = "the document is not JSON";
    } else if (!config::imageOf(document, target, errors)) {
        refusal = errors.empty() ? "the document is refused" : errors[0].pointer + ": " + errors[0].error;
    }
    // Still null when an earlier test refused the push, which cJSON_Delete accepts.
    cJSON_Delete(document);
    std::string why;
    if (refusal.empty()) {
        PushNote opened = note;
        opened.accepted = push.seq;
        opened.pending = push.seq;
        // The window opens before the document is written, so that there is something to go back
        // to. The note goes with it and marks the push as pending, which also keeps start() from
        // sending the older outcome again.
        if (!safe_.openOwned(ownerOf(push.seq), push.confirmSeconds, kPushNote, pushNoteText(opened), why))
            return why == "busy" ? why : "the window could not be stored: " + why;
        {
            std::lock_guard<std::mutex> hold(lock_);
            note_ = opened;
        }
        if (writeImage(target, "fleet", version, why) == ChangeOutcome::Done) return "";
        {
            // Must be set before undoOwned(), whose rollback reads it in noteRollback. The lock is
            // let go in between because that callback takes it too, and the text is cleared
            // afterwards so that a later rollback does not inherit it.
            std::lock_guard<std::mutex> hold(lock_);
            closingReason_ = "the document could not be stored: " + why;
        }
        safe_.undoOwned(ownerOf(push.seq), "the push could not be stored");
        std::lock_guard<std::mutex> hold(lock_);
        closingReason_.clear();
        undone = true;
        return "";
    }
    // The refusal is this router's answer to its newest push: the state's
    // last push shows it, and a restart keeps it.
    note.seq = push.seq;
    note.outcome = fleet::kRefused;
    note.told = false;
    note.at = static_cast<int64_t>(std::time(nullptr));
    note.reason = refusal;
    // Memory follows the store: if the note cannot be written, note_ stays as it was.
    if (writeNote(note)) {
        std::lock_guard<std::mutex> hold(lock_);
        note_ = note;
    }
    return refusal;
}

// One step of the push under way: its apply, the state published after it,
// its probes; kept once all have passed.
void FleetAgent::advance() {
    // Works on a copy, so that lock_ is free during the file read, the publishing and the probes.
    // The copy is put back only if the same push is still active.
    Active a;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!hasActive_) return;
        a = active_;
    }
    if (!a.inForce) {
        config::ApplyStatus status;
        // A status from before this push is passed over: with version 12 written and 11 rendered,
        // the step simply waits for the next round.
        if (config::readApplyStatus(inFolder(parentFolder(store_), config::kApplyStatusFile), status) &&
            status.rendered >= a.version) {
            if (status.result == "refused") {
                {
                    std::lock_guard<std::mutex> hold(lock_);
                    closingReason_ = "the apply was refused: " + status.message;
                }
                hooks_.exclusive([&] { safe_.undoOwned(ownerOf(a.seq), "the fleet's apply was refused"); });
                std::lock_guard<std::mutex> hold(lock_);
                closingReason_.clear();
                return;
            }
            // The versions must be equal, so a later one in force does not count for this push.
            // With apply off this stays false, and the agent never keeps the push.
            a.inForce = enforcement().enforcing && status.inForceKnown && status.inForce == a.version;
        }
    }
    if (a.inForce && !a.stateAcked) {
        // A message number means something only on the connection it was sent on. After a
        // reconnect, or when publishing failed, the state is sent again and a new acknowledgement
        // awaited, which shows that the router still reaches its broker under the new rules.
        if (a.stateMid > 0 && a.stateConnection == link_.connections() && link_.acked(a.stateMid)) {
            a.stateAcked = true;
        } else if ((a.stateMid <= 0 || a.stateConnection != link_.connections()) && link_.connected()) {
            const std::string state = fleet::stateText(currentState());
            a.stateConnection = link_.connections();
            a.stateMid = link_.publish(fleet::topicOf(id_, fleet::Topic::State), state, true);
            std::lock_guard<std::mutex> hold(lock_);
            // Recorded here so that publishState() does not send the same text again in this
            // round.
            lastState_ = state;
            lastStateConnection_ = a.stateConnection;
        }
    }
    bool all = a.inForce && a.stateAcked;
    if (all && Clock::now() >= a.nextProbe) {
        // Probes run one after another with a timeout of 1 s each, so three dead targets can hold
        // the loop for 3 s. One that has passed is not tried again.
        for (size_t i = 0; i < a.probes.size(); ++i)
            if (!a.passed[i]) a.passed[i] = tcpProbe(a.probes[i].tcp, kProbeTimeoutMs);
        a.nextProbe = Clock::now() + std::chrono::seconds(1);
    }
    // A push without probes is kept as soon as its state is acknowledged.
    for (size_t i = 0; i < a.passed.size(); ++i) all = all && a.passed[i];
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!hasActive_ || active_.seq != a.seq) return;  // rolled back meanwhile
        active_ = a;
    }
    if (all) keep();
}

void FleetAgent::keep() {
    Active a;
    PushNote note;
    {
        std::lock_guard<std::mutex> hold(lock_);
        a = active_;
        note = note_;
    }
    const double seconds = secondsSince(a.arrived);
    note.pending = 0;
    note.seq = a.seq;
    note.outcome = fleet::kKept;
    note.told = false;
    note.at = static_cast<int64_t>(std::time(nullptr));
    note.millis = static_cast<unsigned>(seconds * 1000);
    note.reason.clear();
    bool kept = false;
    std::string why;
    // The outcome is handed to safe mode together with the request to keep, and note_ changes only
    // if that succeeds, so a rollback that came first keeps its own record.
    hooks_.exclusive([&] { kept = safe_.keepOwned(ownerOf(a.seq), kPushNote, pushNoteText(note), why); });
    if (!kept) return;  // the deadline came first: the rollback tells
    {
        std::lock_guard<std::mutex> hold(lock_);
        note_ = note;
        hasActive_ = false;
    }
    std::fprintf(stderr, "webcfgd: fleet: push %" PRIu64 " kept at version %u\n", a.seq, a.version);
    finish(a.seq, fleet::kKept, "", seconds);
}

// Queues the result; the state follows with the new last push.
void FleetAgent::finish(uint64_t seq, const char *outcome, const std::string &reason, double seconds) {
    unsigned version = 0;
    // The version is that of the store at this moment, so after a rollback it is not the one the
    // push had written.
    hooks_.exclusive([&] { version = apmib_version(); });
    Outgoing out;
    out.result = {seq, outcome, reason, version, seconds};
    std::lock_guard<std::mutex> hold(lock_);
    // A full queue gives up its oldest result; with 16 waiting, the 17th pushes out the first.
    if (outbox_.size() >= kOutboxSize) outbox_.pop_front();
    outbox_.push_back(out);
    if (std::strcmp(outcome, fleet::kRefused) == 0)
        std::fprintf(stderr, "webcfgd: fleet: push %" PRIu64 " refused: %s\n", seq, reason.c_str());
}

void FleetAgent::flushResults() {
    bool rolledBack = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Swapping reads and clears the flag in one step under the lock, so a rollback that comes
        // later is seen in the next round.
        std::swap(rolledBack, rolledBack_);
    }
    if (rolledBack) {
        PushNote note;
        {
            std::lock_guard<std::mutex> hold(lock_);
            note = note_;
        }
        finish(note.seq, fleet::kRolledBack, note.reason, note.millis / 1000.0);
    }
    if (!link_.connected()) return;
    for (;;) {
        Outgoing out;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (outbox_.empty()) return;
            out = outbox_.front();
        }
        const uint64_t connection = link_.connections();
        // One result is in flight at a time: it leaves the queue once acknowledged on the
        // connection it was sent on. After a reconnect it is sent again, so the fleet may receive
        // the same result twice.
        if (out.mid > 0 && out.connection == connection && link_.acked(out.mid)) {
            bool tell = false;
            PushNote note;
            {
                std::lock_guard<std::mutex> hold(lock_);
                outbox_.pop_front();
                // False for number 0, and when the note has moved on to another push or is already
                // marked.
                tell = out.result.seq && note_.seq == out.result.seq && !note_.told;
                note = note_;
            }
            if (tell) {
                note.told = true;
                bool written = false;
                // Marked as told only after the acknowledgement: if the daemon dies before this,
                // start() finds the note untold and sends the result again.
                hooks_.exclusive([&] { written = writeNote(note); });
                std::lock_guard<std::mutex> hold(lock_);
                if (written && note_.seq == note.seq) note_.told = true;
            }
            continue;
        }
        if (out.mid > 0 && out.connection == connection) return;  // waits for its PUBACK
        out.mid = link_.publish(fleet::topicOf(id_, fleet::Topic::Result), fleet::resultText(out.result), false);
        out.connection = connection;
        std::lock_guard<std::mutex> hold(lock_);
        // Puts the message number and connection back into the queue, where the next round looks
        // for the acknowledgement.
        if (!outbox_.empty()) outbox_.front() = out;
        return;
    }
}

// ---- the state ----------------------------------------------------------------------

fleet::RouterState FleetAgent::currentState() {
    fleet::RouterState state;
    state.id = id_;
    state.online = true;
    // Version and digest are read in one exclusive call, so they describe the same store.
    hooks_.exclusive([&] {
        state.committed = apmib_version();
        state.digest = digestOf(state.committed);
    });
    config::ApplyStatus status;
    const bool known = config::readApplyStatus(inFolder(parentFolder(store_), config::kApplyStatusFile), status);
    // Left at its default unless the status knows the version and the router enforces its rules;
    // with apply off nothing is in force.
    if (known && status.inForceKnown && enforcement().enforcing) state.inForce = status.inForce;
    state.result = known ? status.result : "none";
    state.safe = safe_.isOpen();
    state.agent = kAgentVersion;
    std::lock_guard<std::mutex> hold(lock_);
    state.lastPush = {note_.seq, note_.outcome};
    return state;
}

// Callers must be inside the hook runner, as accept() and currentState() are. The digest is kept
// per version, so the document is rendered again only after the store has changed.
std::string FleetAgent::digestOf(unsigned version) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (version && version == digestVersion_) return digest_;
    }
    apmib::StoreImage image;
    unsigned read = 0;
    std::string why;
    // The empty digest equals no base digest a push can name, so accept() then answers "stale
    // base".
    if (!apmib::snapshot(image, read, why)) return "";
    cJSON *document = config::documentOf(image);
    char *text = cJSON_PrintUnformatted(document);
    cJSON_Delete(document);
    const std::string digest = fleet::sha256Hex(text ? text : "");
    std::free(text);
    std::lock_guard<std::mutex> hold(lock_);
    // Filed under the version the snapshot reports, which is the one the text was made from, not
    // the one asked for.
    digestVersion_ = read;
    digest_ = digest;
    return digest;
}

// Writes and then commits, so it belongs inside the hook runner. noteRollback writes its note
// without this, since the transaction around it commits.
bool FleetAgent::writeNote(const PushNote &note) {
    std::string why;
    if (apmib::writeNote(kPushNote, pushNoteText(note), why) && apmib_update_web(4)) return true;
    std::fprintf(stderr, "webcfgd: fleet: the push note could not be stored: %s\n", why.c_str());
    return false;
}

void FleetAgent::publishState(bool force) {
    if (!link_.connected()) return;
    const std::string state = fleet::stateText(currentState());
    const uint64_t connection = link_.connections();
    {
        std::lock_guard<std::mutex> hold(lock_);
        // An unchanged state is still sent on a new connection, because the broker may have
        // published the last will and shown the router as offline.
        if (!force && state == lastState_ && connection == lastStateConnection_) return;
    }
    // A failed publish is not recorded, so the next round tries again.
    if (link_.publish(fleet::topicOf(id_, fleet::Topic::State), state, true) <= 0) return;
    std::lock_guard<std::mutex> hold(lock_);
    lastState_ = state;
    lastStateConnection_ = connection;
}

// The caller owns the returned object.
cJSON *FleetAgent::status() {
    cJSON *fleet = cJSON_CreateObject();
    cJSON_AddStringToObject(fleet, "id", id_.c_str());
    cJSON_AddStringToObject(fleet, "broker", brokerUrl_.c_str());
    cJSON_AddBoolToObject(fleet, "connected", link_.connected());
    std::lock_guard<std::mutex> hold(lock_);
    // Number 0 means that no push has been recorded yet.
    if (!note_.seq) {
        cJSON_AddNullToObject(fleet, "last_push");
        return fleet;
    }
    cJSON *last = cJSON_AddObjectToObject(fleet, "last_push");
    // JSON numbers go through a double here, which is exact up to 2^53.
    cJSON_AddNumberToObject(last, "seq", static_cast<double>(note_.seq));
    cJSON_AddStringToObject(last, "outcome", note_.outcome.c_str());
    cJSON_AddStringToObject(last, "reason", note_.reason.c_str());
    cJSON_AddStringToObject(last, "at", config::isoTime(note_.at).c_str());
    return fleet;
}

}  // namespace webcfgd
