// The router's fleet agent: takes signed configuration pushes from the
// fleet's broker and applies each inside a safe-mode window that it keeps
// only once the apply is in force, the broker is reached again and every
// probe of the push connects; else the window rolls back at its deadline.
// It publishes the router's state (retained) and each push's result.
//
// The highest seq accepted, the push under way and the last push's outcome
// are a store note ("fleet_push") written in the same transaction as the
// window opening, kept or rolled back: a replay is refused after a kill -9
// or a reboot as before it, and the outcome of a push whose window outlived
// its daemon is published by the next one.
#pragma once

#include "daemon/operations/fleet_link.h"
#include "fleet/protocol.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace webcfgd {

class HookRunner;
class SafeMode;
struct SafeWindow;

// The fleet's options of the command line (daemon/options.h).
struct FleetOptions {
    std::string broker, id, keyFile, user, passwordFile, ca;
};

// The note's record.
struct PushNote {
    uint64_t accepted = 0;  // the highest seq accepted
    uint64_t pending = 0;   // the push whose window is open; 0: none
    uint64_t seq = 0;       // the last push with an outcome; 0: none yet
    std::string outcome;    // fleet::kKept, kRolledBack, kRefused
    bool told = false;      // its result reached the broker
    int64_t at = 0;         // when it ended, seconds since the epoch
    unsigned millis = 0;    // from its arrival to its outcome
    std::string reason;
};
std::string pushNoteText(const PushNote &note);
bool parsePushNote(const std::string &text, PushNote &note);

class FleetAgent {
public:
    FleetAgent(HookRunner &hooks, SafeMode &safe, const std::string &store) : hooks_(hooks), safe_(safe), store_(store) {}
    FleetAgent(const FleetAgent &) = delete;
    FleetAgent &operator=(const FleetAgent &) = delete;
    ~FleetAgent() { stop(); }

    // Reads the fleet's options (the key, the password); false, with why,
    // when they do not let the agent start.
    bool configure(const FleetOptions &options, std::string &why);
    // Before SafeMode::start: reads the note and takes up the rollback of a
    // window a killed daemon left open.
    void prepare();
    void start();
    void stop();

    // "fleet" of GET /api/status.
    cJSON *status();

private:
    struct Active {
        uint64_t seq = 0;
        unsigned version = 0;
        std::chrono::steady_clock::time_point arrived, nextProbe;
        std::vector<fleet::Probe> probes;
        std::vector<bool> passed;
        bool inForce = false;
        int stateMid = -1;
        uint64_t stateConnection = 0;
        bool stateAcked = false;
    };
    struct Outgoing {
        fleet::PushResult result;
        int mid = -1;
        uint64_t connection = 0;
    };
    static void noteRollback(void *self, const SafeWindow &window, const char *cause);
    void run();
    void handle(const std::string &message);
    // Inside hooks_.exclusive: the refusal, or "" once the push is written
    // in its window (undone: the write failed and the window rolled back).
    std::string accept(const fleet::Push &push, unsigned &version, bool &undone);
    void advance();
    void keep();
    void finish(uint64_t seq, const char *outcome, const std::string &reason, double seconds);
    void publishState(bool force);
    void flushResults();
    fleet::RouterState currentState();
    std::string digestOf(unsigned version);  // inside hooks_.exclusive
    bool writeNote(const PushNote &note);    // inside hooks_.exclusive; commits

    HookRunner &hooks_;
    SafeMode &safe_;
    std::string store_;
    std::string id_;
    std::string brokerUrl_;
    unsigned char key_[fleet::kPublicKeyBytes] = {};
    BrokerSettings broker_;
    FleetLink link_;
    std::thread thread_;
    bool running_ = false;
    std::atomic<bool> stopping_{false};

    std::mutex lock_;  // the members below; never held while calling hooks_.exclusive
    PushNote note_;
    bool hasActive_ = false;
    Active active_;
    std::string closingReason_;
    bool rolledBack_ = false;  // a fleet window rolled back; its result is to be sent
    std::deque<Outgoing> outbox_;
    unsigned digestVersion_ = 0;
    std::string digest_;
    std::string lastState_;
    uint64_t lastStateConnection_ = 0;
};

void setFleetAgent(FleetAgent *agent);
FleetAgent *fleetAgent();

}  // namespace webcfgd
