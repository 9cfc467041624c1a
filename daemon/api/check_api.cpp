/*
 * Answers with one list of problems: how the router enforces its rules, parts switched off while
 * they hold rules, and what problemsJson finds in the rules themselves. getCheck takes a snapshot
 * under the hooks' exclusive access and does the rest on that copy. The findings come back as text
 * and are parsed again, so that they can be moved in behind the enforcement problems.
 */
#include "daemon/api/check_api.h"

#include "config/document.h"
#include "daemon/api/config_checks.h"
#include "daemon/operations/enforcement.h"
#include "platform/ruvo.h"
#include "store/versions.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

namespace webcfgd {
namespace {

std::string gFactoryProblem;  // set once before serving starts

uint32_t lanValue(int (*get)(char *)) {
    char text[32] = {};
    get(text);
    // Ends the text even if the getter filled the whole buffer.
    text[sizeof text - 1] = '\0';
    in_addr address{};
    // Host order, as the range comparisons need; 0 when the text is no IPv4 address.
    return inet_pton(AF_INET, text, &address) == 1 ? ntohl(address.s_addr) : 0;
}

void addProblem(cJSON *list, const char *table, const char *message) {
    cJSON *node = cJSON_CreateObject();
    cJSON_AddStringToObject(node, "table", table);
    cJSON_AddNullToObject(node, "rule");
    cJSON_AddStringToObject(node, "message", message);
    cJSON_AddItemToArray(list, node);
}

// Each part whose switch is off while it holds rules: they are saved, and
// nothing enforces them. Tables without a switch (schedules) are always in
// force.
void addSwitchedOff(const cJSON *document, cJSON *list, std::string_view table, const char *label, const char *word,
                    const char *switchSetting) {
    if (!switchSetting) return;
    const std::string name(table);
    const cJSON *on = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(document, "settings"),
                                                       switchSetting);
    const int held = cJSON_GetArraySize(
        cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(document, "tables"), name.c_str()));
    // A switch missing from the settings is not false, so it raises no problem.
    if (!cJSON_IsFalse(on) || held == 0) return;
    char message[160];
    // With the word "rule", 1 gives "1 rule is not enforced." and 3 gives "3 rules are not
    // enforced."
    std::snprintf(message, sizeof message, "%s is off: %d %s%s not enforced.", label, held, word,
                  held == 1 ? " is" : "s are");
    addProblem(list, name.c_str(), message);
}

}  // namespace

// Takes no lock, so it must not run while getCheck may be reading the string.
void setFactoryProblem(const std::string &why) { gFactoryProblem = why; }

ApiReply getCheck(ApiContext &context, const ApiRequest &) {
    apmib::StoreImage image;
    unsigned version = 0;
    std::string why;
    bool read = false;
    // Only the read needs the exclusive access; the checks work on image afterwards.
    context.hooks.exclusive([&] { read = apmib::snapshot(image, version, why); });
    if (!read) return apiError(503, "The configuration cannot be read just now.");
    cJSON *document = config::documentOf(image);
    cJSON *root = cJSON_Parse(problemsJson(document, lanValue(getLanIp), lanValue(getLanNetmask)).c_str());
    cJSON *found = cJSON_GetObjectItemCaseSensitive(root, "problems");
    if (!cJSON_IsArray(found)) {
        cJSON_Delete(document);
        cJSON_Delete(root);
        return apiError(500, "the configuration's check failed");
    }
    // How the configuration is (not) enforced comes first, then its rules.
    cJSON *list = cJSON_CreateArray();
    const Enforcement enforced = enforcement();
    if (!enforced.enforcing)
        addProblem(list, "enforcing",
                   ("Rules are saved but this router is not enforcing them. " + enforced.hint).c_str());
    if (!gFactoryProblem.empty())
        addProblem(list, "factory", ("The factory settings were not imported: " + gFactoryProblem).c_str());
    size_t count = 0;
    const config::TableModel *models = config::tables(count);
    for (size_t i = 0; i < count; ++i)
        addSwitchedOff(document, list, models[i].name, models[i].label, models[i].itemWord, models[i].switchSetting);
    const config::ListModel &qos = config::macQosList();
    addSwitchedOff(document, list, qos.name, qos.label, qos.itemWord, qos.switchSetting);
    // Detaching index 0 until nothing is left keeps the order and moves each item without a copy,
    // so it has one owner throughout.
    cJSON_Delete(document);
    while (cJSON *item = cJSON_DetachItemFromArray(found, 0)) cJSON_AddItemToArray(list, item);
    // Frees the old array, by now empty, and hands list to root, which is then deleted as a whole.
    cJSON_ReplaceItemInObjectCaseSensitive(root, "problems", list);
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    ApiReply reply{200, text ? text : "{\"problems\":[]}"};
    std::free(text);
    return reply;
}

}  // namespace webcfgd
