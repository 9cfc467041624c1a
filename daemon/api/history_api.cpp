// GET /api/history and GET /api/history/<n>: the kept versions with what
// each changed, in the administrator's words.
#include "daemon/api/history_api.h"

#include "config/apply_status.h"
#include "config/document.h"
#include "daemon/operations/versions.h"
#include "store/versions.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace webcfgd {
namespace {

// The time as the router's clock showed it (the daemon's zone, the one
// schedules are read in), with its offset and the zone's abbreviation.
void addLocalTime(cJSON *node, long long seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    localtime_r(&t, &local);
    char text[40], zone[16];
    // Minutes east of UTC. The sign is written on its own and the digits come from the absolute
    // value: -12600 seconds gives -210, written -03:30.
    const long offset = local.tm_gmtoff / 60;
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    // Appended at n, where strftime stopped: with a four-digit year that is 19 characters, and the
    // offset brings it to 25, within the 40.
    std::snprintf(text + n, sizeof text - n, "%c%02ld:%02ld", offset < 0 ? '-' : '+', std::labs(offset) / 60,
                  std::labs(offset) % 60);
    std::snprintf(zone, sizeof zone, "%s", local.tm_zone ? local.tm_zone : "");
    cJSON_AddStringToObject(node, "local", text);
    cJSON_AddStringToObject(node, "zone", zone);
}

// Used for the list and for a single version, so both carry the same fields. cJSON copies the
// strings, which is why the temporaries' c_str() will do. The caller owns the node and must put it
// in a tree or hand it to jsonReply.
cJSON *versionNode(const apmib::VersionInfo &info, const std::vector<std::string> &changes) {
    cJSON *node = cJSON_CreateObject();
    const Origin origin = readOrigin(info.origin);
    cJSON_AddNumberToObject(node, "version", info.number);
    cJSON_AddStringToObject(node, "time", config::isoTime(info.time).c_str());
    addLocalTime(node, info.time);
    cJSON_AddStringToObject(node, "origin", origin.how.c_str());
    cJSON_AddStringToObject(node, "by", origin.by.c_str());
    cJSON_AddStringToObject(node, "summary", summaryLine(changes).c_str());
    return node;
}

// The callback getHistory gives eachVersion: context is the reply's "versions" array, which takes
// over each node added to it.
void addVersion(void *context, const apmib::VersionInfo &info, const apmib::StoreImage &before,
                const apmib::StoreImage &after) {
    cJSON_AddItemToArray(static_cast<cJSON *>(context), versionNode(info, config::describeChanges(before, after)));
}

// A version number as the path gives it: digits only.
bool versionNumber(const std::string &text, unsigned &n) {
    // Nine digits at most, so the largest, 999999999, fits a 32-bit unsigned and strtoul cannot
    // overflow. "-1" and an empty text are refused, "007" is read as 7, and n keeps its value on a
    // refusal.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    n = static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
    return true;
}

}  // namespace

ApiReply getHistory(ApiContext &context, const ApiRequest &) {
    cJSON *root = cJSON_CreateObject();
    cJSON *list = cJSON_AddArrayToObject(root, "versions");
    bool ok = false;
    std::string why;
    context.hooks.exclusive([&] { ok = apmib::eachVersion(addVersion, list, why); });
    if (!ok) {
        // A walk that fails partway may have filled some of the list. root owns list, so this
        // frees those nodes too, and no partial history is sent.
        cJSON_Delete(root);
        return apiError(500, "the history cannot be read: " + why);
    }
    return jsonReply(200, root);
}

ApiReply getHistoryVersion(ApiContext &context, const ApiRequest &request) {
    unsigned n = 0;
    if (!versionNumber(request.params[0], n)) return apiError(400, "a version is a number");
    apmib::VersionInfo info;
    apmib::StoreImage before, after;
    bool found = false;
    // Only the loading runs under exclusive(): the images are kept in locals, so the wording and
    // the JSON below hold up no hook.
    context.hooks.exclusive([&] { found = apmib::versionChanges(n, info, before, after); });
    if (!found) return apiError(404, "version " + request.params[0] + " is not in the history");
    const std::vector<config::ChangeWords> changes = config::describeChangeWords(before, after);
    std::vector<std::string> lines;
    for (const config::ChangeWords &change : changes) lines.push_back(change.summary);
    cJSON *root = versionNode(info, lines);
    cJSON *list = cJSON_AddArrayToObject(root, "changes");
    for (const config::ChangeWords &change : changes) {
        cJSON *item = cJSON_CreateObject();
        cJSON_AddStringToObject(item, "summary", change.summary.c_str());
        cJSON_AddStringToObject(item, "before", change.before.c_str());
        cJSON_AddStringToObject(item, "after", change.after.c_str());
        cJSON_AddItemToArray(list, item);
    }
    return jsonReply(200, root);
}

// Takes over node, which the caller must not touch afterwards. If printing fails, text is null:
// the body becomes "{}", the status stays as given, and free accepts the null.
ApiReply jsonReply(unsigned status, cJSON *node) {
    char *text = cJSON_PrintUnformatted(node);
    cJSON_Delete(node);
    ApiReply reply{status, text ? text : "{}"};
    std::free(text);
    return reply;
}

ApiReply fieldErrors(unsigned status, const std::vector<config::ItemError> &errors, const char *error) {
    cJSON *root = cJSON_CreateObject();
    // Without a sentence the key is left out altogether, while "errors" is there even when the
    // list is empty.
    if (error) cJSON_AddStringToObject(root, "error", error);
    cJSON *list = cJSON_AddArrayToObject(root, "errors");
    for (const config::ItemError &e : errors) {
        cJSON *item = cJSON_CreateObject();
        cJSON_AddStringToObject(item, "pointer", e.pointer.c_str());
        cJSON_AddStringToObject(item, "detail", e.error.c_str());
        cJSON_AddItemToArray(list, item);
    }
    return jsonReply(status, root);
}

ApiReply versionReply(unsigned version) {
    cJSON *root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "version", version);
    return jsonReply(200, root);
}

bool jsonBody(const ApiRequest &request, ApiReply &refusal) {
    // Parameters are cut off before the comparison: "application/json; charset=utf-8" leaves
    // "application/json". With no semicolon, find gives npos and substr keeps the whole type.
    // refusal is written only when the answer is false.
    const std::string type = request.contentType.substr(0, request.contentType.find(';'));
    if (type == "application/json") return true;
    refusal = apiError(415, "the body must be application/json");
    return false;
}

}  // namespace webcfgd
