// fleet status: every router the broker holds a state of, online or not.
#include "cli/fleet.h"
#include "cli/output.h"

namespace webcfg {
namespace {

// One table row. An offline router's has only its id and online: the
// members come in the same order in every row, so the columns printObjects
// names by first appearance stay in this order whichever row is first.
cJSON *rowOf(const SeenRouter &router) {
    const fleet::RouterState &state = router.state;
    cJSON *row = cJSON_CreateObject();
    cJSON_AddStringToObject(row, "id", state.id.c_str());
    cJSON_AddStringToObject(row, "online", state.online ? "yes" : "no");
    if (!state.online) return row;
    cJSON_AddNumberToObject(row, "committed", state.committed);
    if (state.inForce) cJSON_AddNumberToObject(row, "in_force", state.inForce);
    else cJSON_AddNullToObject(row, "in_force");
    cJSON_AddStringToObject(row, "digest", state.digest.substr(0, 12).c_str());
    cJSON_AddStringToObject(row, "result", state.result.c_str());
    cJSON_AddStringToObject(row, "safe", state.safe ? "yes" : "no");
    if (state.lastPush.seq) {
        cJSON_AddNumberToObject(row, "last_seq", static_cast<double>(state.lastPush.seq));
        cJSON_AddStringToObject(row, "last_outcome", state.lastPush.outcome.c_str());
    } else {
        cJSON_AddNullToObject(row, "last_seq");
        cJSON_AddNullToObject(row, "last_outcome");
    }
    return row;
}

}  // namespace

bool readFleet(FleetSession &session, SeenFleet &seen, std::string &error) {
    if (!session.subscribe({fleet::everyRouter(fleet::Topic::State)}, error)) return false;
    const long long end = nowMs() + kMostSeconds * 1000LL;
    long long quietUntil = nowMs() + kQuietMs;
    size_t unreadable = 0, beyond = 0;
    for (long long now = nowMs(); now < quietUntil && now < end; now = nowMs()) {
        if (!session.pump(static_cast<int>((quietUntil < end ? quietUntil : end) - now), error)) return false;
        for (Message &message : session.take()) {
            quietUntil = nowMs() + kQuietMs;
            const std::string id = fleet::routerOfTopic(message.topic, fleet::Topic::State);
            if (message.payload.empty()) continue;  // a cleared retained state: that router is forgotten
            SeenRouter router;
            std::string why;
            if (id.empty() || !fleet::parseState(message.payload, router.state, why) || router.state.id != id) {
                ++unreadable;
                continue;
            }
            if (seen.size() >= kMostRouters && !seen.count(id)) {
                ++beyond;
                continue;
            }
            router.text = std::move(message.payload);
            seen[id] = std::move(router);
        }
    }
    if (unreadable) complain(std::to_string(unreadable) + " state message(s) unreadable, left out");
    if (beyond) complain("more than " + std::to_string(kMostRouters) + " routers: " + std::to_string(beyond) + " left out");
    if (session.dropped()) complain(std::to_string(session.dropped()) + " message(s) over 2 MiB, left out");
    return true;
}

int fleetStatus(const Client &client) {
    FleetSession session;
    if (int failed = connectBroker(client, session)) return failed;
    SeenFleet seen;
    std::string error;
    if (!readFleet(session, seen, error)) return complain(error), kUnreachable;
    Json list(cJSON_CreateArray());
    if (client.json) {
        // The states as the routers wrote them, in the order of their ids.
        for (const auto &entry : seen) {
            cJSON *state = cJSON_ParseWithLength(entry.second.text.data(), entry.second.text.size());
            if (state) cJSON_AddItemToArray(list.get(), state);
        }
        std::unique_ptr<char, void (*)(void *)> text(cJSON_PrintUnformatted(list.get()), cJSON_free);
        std::printf("%s\n", text ? text.get() : "[]");
        return kDone;
    }
    if (seen.empty()) {
        complain("no router has a state on the broker");
        return kDone;
    }
    Json rows(cJSON_CreateArray());
    for (const auto &entry : seen) cJSON_AddItemToArray(rows.get(), rowOf(entry.second));
    printObjects(rows.get());
    return kDone;
}

}  // namespace webcfg
