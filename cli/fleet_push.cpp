// fleet push: one signed document to many routers, a few first, then in
// batches, stopping once more of them failed than the operator allows.
#include "cli/fleet.h"
#include "cli/output.h"

#include <sodium.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace webcfg {
namespace {

// How long past its confirm window a router's result is waited for: its
// agent applies, probes and reports within the window, and the margin
// covers the broker's delivery both ways and a slow apply.
constexpr int kMarginSeconds = 15;


constexpr char kNotReached[] = "not reached";
constexpr char kUntouched[] = "untouched";

struct Target {
    std::string id;
    const SeenRouter *seen = nullptr;  // nullptr: never seen on the broker
    uint64_t seq = 0;
    long long pushedAt = 0;
    bool waiting = false;
    // Its answer may be its state alone: the broker was lost while its
    // push was out, and its result with it.
    bool byState = false;
    std::string outcome = kUntouched, reason;
    double seconds = 0;
};

struct Rollout {
    std::string document;
    unsigned char secretKey[fleet::kSecretKeyBytes];
    int confirmSeconds = fleet::kDefaultConfirmSeconds;
    int marginSeconds = kMarginSeconds;
    std::vector<fleet::Probe> probes;
    bool baseDigest = false;
    ~Rollout() { sodium_memzero(secretKey, sizeof secretKey); }
};

Target targetOf(const std::string &id, const SeenRouter *seen) {
    Target target;
    target.id = id;
    target.seen = seen;
    return target;
}

int usage(const std::string &message) {
    complain(message);
    return kUsage;
}

bool failed(const Target &target) { return target.outcome != fleet::kKept && target.outcome != kUntouched; }

// WEBCFG_FLEET_MARGIN: seconds, for tests and for links slower than the margin allows.
int marginSeconds() {
    const char *text = std::getenv("WEBCFG_FLEET_MARGIN");
    if (!text || !*text) return kMarginSeconds;
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return *end || value < 0 || value > 600 ? -1 : static_cast<int>(value);
}

int prepare(const Client &client, const std::string &documentFile, Rollout &rollout) {
    const FleetOptions &options = client.fleet;
    std::string error, keyText;
    if (options.key.empty()) return usage("fleet push needs the signing key: --key FILE (fleet keygen makes one)");
    if (!readWholeFile(documentFile, rollout.document, error)) return usage(error);
    if (rollout.document.size() > fleet::kMaxPushBytes) return usage(documentFile + " is larger than 2 MiB");
    Json document = parseJson(rollout.document);
    if (!cJSON_IsObject(document.get())) return usage(documentFile + " is not a JSON object (as webcfg export writes)");
    if (!readWholeFile(options.key, keyText, error)) return usage(error);
    const bool keyRead = fleet::parseKey(keyText, rollout.secretKey, sizeof rollout.secretKey, error);
    sodium_memzero(keyText.data(), keyText.size());
    if (!keyRead) return usage(options.key + ": " + error + " (a signing key, as fleet keygen writes)");
    if (client.confirmSeconds >= 0) rollout.confirmSeconds = client.confirmSeconds;
    if (rollout.confirmSeconds < fleet::kMinConfirmSeconds || rollout.confirmSeconds > fleet::kMaxConfirmSeconds)
        return usage("--confirm takes 10 to 600 seconds for fleet push");
    if ((rollout.marginSeconds = marginSeconds()) < 0) return usage("WEBCFG_FLEET_MARGIN takes 0 to 600 seconds");
    if (options.probes.size() > fleet::kMaxProbes) return usage("at most 8 --probe");
    for (const std::string &probe : options.probes) {
        std::string host;
        unsigned port = 0;
        if (probe.compare(0, 4, "tcp:") != 0 || !fleet::splitHostPort(probe.substr(4), host, port))
            return usage("a probe is tcp:HOST:PORT, not " + probe);
        rollout.probes.push_back({probe.substr(4)});
    }
    rollout.baseDigest = options.baseDigest;
    // The largest push this document makes (the longest id, a base digest,
    // the largest seq), sealed: a router refuses a message over 2 MiB unread.
    fleet::Push largest;
    largest.seq = fleet::kMaxSeq;
    largest.to.assign(64, 'r');
    largest.document = rollout.document;
    largest.baseDigest.assign(64, '0');
    largest.confirmSeconds = rollout.confirmSeconds;
    largest.probes = rollout.probes;
    std::string text;
    if (!fleet::pushText(largest, text, error)) return usage(documentFile + ": " + error);
    if (fleet::seal(text, rollout.secretKey).size() > fleet::kMaxPushBytes)
        return usage(documentFile + " makes a signed push larger than 2 MiB");
    if (options.all == !options.to.empty()) return usage("fleet push takes --to ID[,ID...] or --all");
    for (const std::string &id : options.to)
        if (!fleet::validRouterId(id)) return usage("not a router's id: " + id);
    return kDone;
}

// The routers named, in the order named, or every one online in the order
// of their ids.
void chooseTargets(const FleetOptions &options, const SeenFleet &seen, std::vector<Target> &targets) {
    if (options.all) {
        for (const auto &entry : seen)
            if (entry.second.state.online) targets.push_back(targetOf(entry.first, &entry.second));
        return;
    }
    for (const std::string &id : options.to) {
        if (std::any_of(targets.begin(), targets.end(), [&](const Target &t) { return t.id == id; })) continue;
        const auto found = seen.find(id);
        targets.push_back(targetOf(id, found == seen.end() ? nullptr : &found->second));
    }
}

void settle(Target &target, const char *outcome, const std::string &reason) {
    target.outcome = outcome;
    target.reason = reason;
    target.waiting = false;
    if (target.pushedAt) target.seconds = static_cast<double>(nowMs() - target.pushedAt) / 1000;
}

// Each target's result and its state: a result sent while this controller
// was away from the broker is gone (a clean session keeps nothing), but
// the router's retained state names its last push and what became of it.
// The state is taken as the answer only then (Target::byState): otherwise
// the result, which carries the reason, is waited for.
bool listen(FleetSession &session, const std::vector<Target *> &targets, std::string &error) {
    std::vector<std::string> topics;
    for (const Target *target : targets) {
        topics.push_back(fleet::topicOf(target->id, fleet::Topic::Result));
        topics.push_back(fleet::topicOf(target->id, fleet::Topic::State));
    }
    return topics.empty() || session.subscribe(topics, error);
}

// Sends each its push; false when the broker was lost (error says so).
bool sendStage(FleetSession &session, const Rollout &rollout, std::vector<Target *> &stage, std::string &error) {
    std::vector<Target *> reachable;
    for (Target *target : stage) {
        if (!target->seen) settle(*target, kNotReached, "never seen on the broker");
        else if (!target->seen->state.online) settle(*target, kNotReached, "offline");
        else reachable.push_back(target);
    }
    // Subscribed before anything is pushed, so no answer can come first.
    if (!listen(session, reachable, error)) return false;
    for (Target *target : stage) {
        if (target->outcome != kUntouched) continue;
        const fleet::RouterState &state = target->seen->state;
        fleet::Push push;
        push.seq = std::max<uint64_t>(static_cast<uint64_t>(clockMs(CLOCK_REALTIME)), state.lastPush.seq + 1);
        push.to = target->id;
        push.document = rollout.document;
        push.confirmSeconds = rollout.confirmSeconds;
        push.probes = rollout.probes;
        // An empty base digest would send the push unguarded.
        if (rollout.baseDigest && state.digest.empty()) {
            settle(*target, fleet::kRefused, "not pushed: its state has no digest for --base-digest");
            continue;
        }
        if (rollout.baseDigest) push.baseDigest = state.digest;
        std::string text, why;
        if (!fleet::pushText(push, text, why)) {
            settle(*target, fleet::kRefused, "not pushed: " + why);
            continue;
        }
        const std::string sealed = fleet::seal(text, rollout.secretKey);
        if (sealed.size() > fleet::kMaxPushBytes) {
            settle(*target, fleet::kRefused, "not pushed: the signed push is larger than 2 MiB");
            continue;
        }
        target->seq = push.seq;
        target->pushedAt = nowMs();
        target->waiting = true;
        if (!session.publish(fleet::topicOf(target->id, fleet::Topic::Push), sealed, error)) return false;
    }
    return true;
}

// A result answers a target's push when it carries its seq. A push the
// router could not read (a signature under another key) is answered with
// seq 0 and refused: taken as this push's answer, since no other push to
// it is waiting on this controller.
// A state answers it when its last push is this one: the agent writes
// last_push only once the push has its outcome.
void readAnswers(std::vector<Message> messages, std::vector<Target *> &stage) {
    for (const Message &message : messages) {
        std::string why;
        if (const std::string id = fleet::routerOfTopic(message.topic, fleet::Topic::State); !id.empty()) {
            fleet::RouterState state;
            if (!fleet::parseState(message.payload, state, why) || state.id != id || !state.lastPush.seq) continue;
            for (Target *target : stage)
                if (target->id == id && target->waiting && target->byState && state.lastPush.seq == target->seq &&
                    !state.lastPush.outcome.empty())
                    settle(*target, state.lastPush.outcome.c_str(), "as its state reports");
            continue;
        }
        if (message.retained) continue;  // an earlier push's
        const std::string id = fleet::routerOfTopic(message.topic, fleet::Topic::Result);
        fleet::PushResult result;
        if (id.empty() || !fleet::parseResult(message.payload, result, why)) continue;
        for (Target *target : stage) {
            if (target->id != id || !target->waiting) continue;
            if (result.seq == target->seq || (result.seq == 0 && result.outcome == fleet::kRefused))
                settle(*target, result.outcome.c_str(), result.reason);
        }
    }
}

// The latest moment any target of the stage is still waited for; 0 when none is.
long long stageDeadline(const Rollout &rollout, const std::vector<Target *> &stage) {
    long long last = 0;
    for (const Target *target : stage)
        if (target->waiting)
            last = std::max(last, target->pushedAt + (rollout.confirmSeconds + rollout.marginSeconds) * 1000LL);
    return last;
}

bool awaitStage(FleetSession &session, const Rollout &rollout, std::vector<Target *> &stage, std::string &error) {
    const long long wait = (rollout.confirmSeconds + rollout.marginSeconds) * 1000LL;
    for (;;) {
        long long last = 0;
        for (Target *target : stage) {
            if (!target->waiting) continue;
            if (nowMs() >= target->pushedAt + wait)
                settle(*target, kNotReached, "no result within " + std::to_string(wait / 1000) + " seconds");
            else
                last = std::max(last, target->pushedAt + wait);
        }
        if (!last) return true;
        if (!session.pump(static_cast<int>(std::min(last - nowMs(), 1000LL)), error)) return false;
        readAnswers(session.take(), stage);
    }
}

double roundedSeconds(double seconds) { return static_cast<double>(static_cast<long long>(seconds * 1000)) / 1000; }

std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    return text;
}

int report(const Client &client, const std::vector<Target> &targets, double seconds) {
    struct Count {
        const char *outcome, *member;
        int count;
    } counts[] = {{fleet::kKept, "kept", 0},          {fleet::kRolledBack, "rolled_back", 0},
                  {fleet::kRefused, "refused", 0},    {kNotReached, "not_reached", 0},
                  {kUntouched, "untouched", 0}};
    Json routers(cJSON_CreateArray());
    for (const Target &target : targets) {
        for (Count &count : counts) count.count += target.outcome == count.outcome;
        cJSON *row = cJSON_CreateObject();
        cJSON_AddStringToObject(row, "id", target.id.c_str());
        cJSON_AddStringToObject(row, "outcome", target.outcome.c_str());
        if (client.json) cJSON_AddNumberToObject(row, "seconds", roundedSeconds(target.seconds));
        else cJSON_AddStringToObject(row, "seconds", secondsText(target.seconds).c_str());
        cJSON_AddStringToObject(row, "reason", target.reason.c_str());
        cJSON_AddItemToArray(routers.get(), row);
    }
    Json summary(cJSON_CreateObject());
    for (const Count &count : counts) cJSON_AddNumberToObject(summary.get(), count.member, count.count);
    cJSON_AddNumberToObject(summary.get(), "seconds", roundedSeconds(seconds));
    if (client.json) {
        cJSON_AddItemToObject(summary.get(), "routers", routers.release());
        std::unique_ptr<char, void (*)(void *)> text(cJSON_PrintUnformatted(summary.get()), cJSON_free);
        std::printf("%s\n", text ? text.get() : "{}");
    } else {
        printObjects(routers.get());
        std::printf("kept %d, rolled back %d, refused %d, not reached %d, untouched %d in %s seconds\n",
                    counts[0].count, counts[1].count, counts[2].count, counts[3].count, counts[4].count,
                    secondsText(seconds).c_str());
    }
    return counts[0].count == static_cast<int>(targets.size()) && !targets.empty() ? kDone : kNotKept;
}

// A fresh session once the broker answers again, listening to the stage's
// routers that have not answered, tried each second until the stage's
// deadline. False, with why, when the broker stayed away.
bool reconnect(const Client &client, const Rollout &rollout, std::vector<Target *> &stage,
               std::unique_ptr<FleetSession> &session, std::string &error) {
    std::vector<Target *> waiting;
    for (Target *target : stage)
        if (target->waiting) {
            target->byState = true;
            waiting.push_back(target);
        }
    // Not yet pushed when the broker went: those are pushed again by no one.
    for (Target *target : stage)
        if (target->outcome == kUntouched && !target->waiting) settle(*target, kNotReached, "not pushed: " + error);
    for (long long deadline = stageDeadline(rollout, stage); nowMs() < deadline;) {
        session = std::make_unique<FleetSession>();
        if (connectBroker(client, *session, true) == kDone && listen(*session, waiting, error)) {
            complain("connected to the broker again: waiting for the stage's outcomes");
            return true;
        }
        struct timespec second = {1, 0};
        nanosleep(&second, nullptr);
    }
    error = "the broker did not come back within the stage's time";
    return false;
}

}  // namespace

int fleetPush(const Client &client, const std::string &documentFile) {
    const long long start = nowMs();
    Rollout rollout;
    if (int wrong = prepare(client, documentFile, rollout)) return wrong;
    auto session = std::make_unique<FleetSession>();
    if (int failed = connectBroker(client, *session)) return failed;
    SeenFleet seen;
    std::string error;
    if (!readFleet(*session, seen, error)) return complain(error), kUnreachable;
    std::vector<Target> targets;
    chooseTargets(client.fleet, seen, targets);
    if (targets.empty()) return complain("no router is online"), kNotKept;
    const FleetOptions &options = client.fleet;
    size_t next = 0;
    int failures = 0;
    for (bool canary = options.canary > 0; next < targets.size(); canary = false) {
        const size_t size = static_cast<size_t>(canary ? options.canary : options.batch);
        std::vector<Target *> stage;
        for (; next < targets.size() && stage.size() < size; ++next) stage.push_back(&targets[next]);
        complain(std::string("pushing to ") + std::to_string(stage.size()) + (canary ? " canary" : "") +
                 " router(s), " + std::to_string(targets.size() - next) + " after them");
        bool lost = !sendStage(*session, rollout, stage, error) || !awaitStage(*session, rollout, stage, error);
        // A broker lost while the stage's pushes were out: whatever reached
        // it goes on to the routers (QoS 1, their persistent sessions) and
        // each router's own window decides. Connected again within the
        // stage's time, the controller learns the outcomes from the results
        // and the routers' states and goes on; else what it does not know
        // is "not reached", and nothing more is pushed.
        while (lost) {
            complain(error);
            if (nowMs() >= stageDeadline(rollout, stage)) break;
            lost = !reconnect(client, rollout, stage, session, error) || !awaitStage(*session, rollout, stage, error);
        }
        if (lost) {
            for (Target *target : stage)
                if (target->waiting || target->outcome == kUntouched) settle(*target, kNotReached, error);
        }
        failures = static_cast<int>(std::count_if(targets.begin(), targets.end(), failed));
        if (lost || failures > options.maxFailures) {
            if (next < targets.size() && !lost)
                complain(std::to_string(failures) + " failed, more than --max-failures " +
                         std::to_string(options.maxFailures) + ": the rest are untouched");
            break;
        }
    }
    return report(client, targets, static_cast<double>(nowMs() - start) / 1000);
}

}  // namespace webcfg
