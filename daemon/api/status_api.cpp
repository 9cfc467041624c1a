// GET /api/status: the committed version, the version in force and how the
// last apply went, from sysconf's status file beside the store; whether the
// router enforces at all.
#include "config/apply_status.h"
#include "daemon/api/history_api.h"
#include "daemon/operations/apply.h"
#include "daemon/operations/enforcement.h"
#include "daemon/operations/safe_mode.h"
#include "daemon/operations/state_dir.h"
#include "store/apmib_store.h"

namespace webcfgd {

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
    return jsonReply(200, root);
}

}  // namespace webcfgd
