// GET /api/status: the committed version, the version in force and how the
// last apply went, from sysconf's status file beside the store; whether the
// router enforces at all.
#include "config/apply_status.h"
#include "daemon/api/history_api.h"
#include "daemon/operations/apply.h"
#include "daemon/operations/enforcement.h"
#include "daemon/operations/fleet_agent.h"
#include "daemon/operations/safe_mode.h"
#include "daemon/operations/state_dir.h"
#include "store/apmib_store.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace webcfgd {

namespace {

// The zone's name as the router's C library reads it: TZ, else the link
// /etc/localtime, else UTC (glibc's default).
std::string zoneName() {
    const char *tz = std::getenv("TZ");
    if (tz && *tz) return tz[0] == ':' ? tz + 1 : tz;
    char target[256];
    const ssize_t n = readlink("/etc/localtime", target, sizeof target - 1);
    if (n <= 0) return "UTC";
    target[n] = '\0';
    const char *name = std::strstr(target, "zoneinfo/");
    return name ? name + 9 : target;
}

// What the schedules are read against, so that the pages can show it.
cJSON *routerClock() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[40];
    // ISO 8601's offset has a colon; strftime's %z has none.
    const size_t n = std::strftime(text, sizeof text - 1, "%Y-%m-%dT%H:%M:%S%z", &local);
    if (n > 2) {
        std::memmove(text + n - 1, text + n - 2, 3);
        text[n - 2] = ':';
    }
    cJSON *clock = cJSON_CreateObject();
    cJSON_AddStringToObject(clock, "now", text);
    cJSON_AddStringToObject(clock, "zone", zoneName().c_str());
    cJSON_AddStringToObject(clock, "abbreviation", local.tm_zone ? local.tm_zone : "");
    cJSON_AddNumberToObject(clock, "utc_offset_minutes", static_cast<double>(local.tm_gmtoff / 60));
    return clock;
}

}  // namespace

ApiReply getStatus(ApiContext &context, const ApiRequest &request) {
    unsigned committed = 0;
    bool pending = false;
    context.hooks.exclusive([&] {
        committed = apmib_version();
        pending = reloadPending();
    });
    config::ApplyStatus status;
    const std::string file =
        inFolder(parentFolder(context.storePath), config::kApplyStatusFile);
    const bool known = config::readApplyStatus(file, status);
    const Enforcement enforced = enforcement();
    cJSON *root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "committed", committed);
    cJSON_AddBoolToObject(root, "enforcing", enforced.enforcing);
    cJSON_AddStringToObject(root, "enforce_hint", enforced.hint.c_str());
    // Rendered is not in force: with applying off nothing loads a ruleset.
    if (enforced.enforcing && known && status.inForceKnown)
        cJSON_AddNumberToObject(root, "in_force", status.inForce);
    else
        cJSON_AddNullToObject(root, "in_force");
    cJSON_AddNumberToObject(root, "rendered", known ? status.rendered : 0);
    cJSON_AddStringToObject(root, "result", known ? status.result.c_str() : "none");
    cJSON_AddStringToObject(root, "message", status.message.c_str());
    // The resolver's and the shaper's state, e.g. which leaf queues shape.
    cJSON_AddStringToObject(root, "services", status.services.c_str());
    // How the last ruleset went in: its elements changed, or loaded whole.
    cJSON_AddStringToObject(root, "load", status.load.c_str());
    cJSON_AddStringToObject(root, "load_message", status.loadMessage.c_str());
    // A deferred reload counts only while the last run has not read the
    // committed version yet.
    cJSON_AddBoolToObject(root, "pending", pending && (!known || status.rendered < committed));
    cJSON_AddStringToObject(root, "time", known && !status.time.empty() ? status.time.c_str() : config::isoTime().c_str());
    // The safe window, as the caller sees it (null when none is open).
    cJSON_AddItemToObject(root, "safe", safeMode() ? safeMode()->statusFor(request.token) : cJSON_CreateNull());
    cJSON_AddItemToObject(root, "clock", routerClock());
    // The fleet's agent: null when no broker is configured.
    cJSON_AddItemToObject(root, "fleet", fleetAgent() ? fleetAgent()->status() : cJSON_CreateNull());
    return jsonReply(200, root);
}

}  // namespace webcfgd
