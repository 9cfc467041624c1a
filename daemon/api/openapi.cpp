// The description is made from the route table on every request for it:
// it is asked for rarely, and a kept copy would hold tens of KiB of the
// device's memory for good.
#include "daemon/api/openapi.h"

#include "config/model.h"
#include "config/schema.h"
#include "daemon/api/history_api.h"
#include "daemon/api/routes.h"
#include "daemon/operations/counters.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace webcfgd {
namespace {

// What the handlers answer beside the configuration's own schemas, each
// read from its handler (daemon/api/*.cpp, daemon/operations/*.cpp,
// daemon/accounts/account.cpp, daemon/transport/server.cpp). The flash is
// short, so an object is written as its members, "name:type" apart by
// spaces, a name ending in '?' not required. A type is s (text), b, o (any
// object), i (integer; "i1-", "i30-600" bound it), @Name (a component),
// =a|b (one of those texts) or [type (a list); a '~' after it admits null.
// A text starting with '{' is a schema in JSON.
struct SchemaRow {
    const char *name;
    const char *members;
};
constexpr SchemaRow kSchemas[] = {
    {"Login", "password:s"},
    {"Session", "token:s"},
    {"PasswordChange", "old:s new:s"},
    {"Result", "result:s"},
    {"OpenApi", "openapi:s info:o paths:o"},
    {"Check", "problems:[@CheckProblem"},
    // rule: the item with its 1-based "position"; null for a setting
    {"CheckProblem", "table:s rule:o~ message:s"},
    {"Counters", "rules:[@CountedRule read_at:s"},
    {"CountedRule", "table:s index:i id:s rule:o in_force:b counted?:b enforced_by?:s reason?:s packets:i~ bytes:i~ "
                    "last_change:s~ unit:=packets|connections"},
    // The counts as reported: raw less the rule's last reset, created then.
    {"RuleCount", "id:s table:s packets:i bytes:i created:s"},
    {"RuleCounts", "rules:[@RuleCount"},
    // port_forward rules count connections; a point covers a minute, or an
    // hour when more than a day is asked for.
    {"CounterHistory", "id:s unit:=packets|connections step:=minute|hour points:[@CounterPoint"},
    {"CounterPoint", "t:s packets:i bytes:i reset?:b"},
    {"Devices", "interface:s devices:[@Device leases_error?:s problems:[s"},
    {"Device", "mac:s ip:s name:s~ state:s last_seen:s~ rules:[@DeviceRule"},
    {"DeviceRule", "table:s id?:s rule?:o"},
    {"Status", "committed:i enforcing:b enforce_hint:s in_force:i~ rendered:i result:s message:s services:s "
               "pending:b time:s safe:@SafeWindow~ clock:@Clock fleet:@Fleet~"},
    // The fleet's agent; null when no broker is configured.
    {"Fleet", "id:s broker:s connected:b last_push:@FleetPush~"},
    // outcome: "kept", "rolled back" or "refused".
    {"FleetPush", "seq:i outcome:s reason:s at:s"},
    // The router's own clock: schedules hold in its zone, not the browser's.
    {"Clock", "now:s zone:s abbreviation:s utc_offset_minutes:i"},
    {"HistoryEntry", "version:i time:s local:s zone:s origin:s by:s summary:s"},
    {"History", "versions:[@HistoryEntry"},
    {"HistoryVersion", "version:i time:s local:s zone:s origin:s by:s summary:s changes:[@Change"},
    {"Change", "summary:s before:s after:s"},
    {"Revert", "version:i1-"},
    {"Version", "version:i"},
    {"Tokens", "items:[@Token"},
    {"Token", "name:s scope:=read|admin created:s lastUsed:s~"},
    {"TokenRequest", "name:s scope:=read|admin"},
    {"NewToken", "name:s scope:=read|admin created:s token:s"},
    {"SafeWindow", "owner:=you|other returns_to:i seconds_left:i yours_to_close:b fleet:b"},
    {"Safe", "safe:@SafeWindow~ outside_lan:b"},
    {"SafeBegin", "seconds?:i30-600"},
    {"SafeClosed", "result:s version:i returned_to?:i"},
    // Each field reaches the hook as a text.
    {"HookFields", R"({"type":"object","additionalProperties":{"type":["string","number"]}})"},
    // A get call: the JSON the module answers; a set call: {first, second}.
    {"HookReply", R"({"properties":{"first":{"type":"string"},"second":{"type":"string"}}})"},
    // The text exposition format (or OpenMetrics): no JSON.
    {"Metrics", R"({"type":"string"})"},
    {"Problem", "type:s title:s status:i400-599 detail:s instance?:s errors?:[@FieldError"},
    {"FieldError", "pointer:s detail:s"},
};

// Parts every operation shares, referred to from each.
constexpr const char *kShared =
    R"j({"securitySchemes":{"bearer":{"type":"http","scheme":"bearer","description":"a session token )j"
    R"j((POST /api/login) or an API token (wct_...)"}},"responses":{"Problem":{"description":"A problem )j"
    R"j((RFC 9457)","content":{"application/problem+json":{"schema":{"$ref":"#/components/schemas/Problem"}}}}},)j"
    R"j("parameters":{"If-Match":{"name":"If-Match","in":"header","schema":{"type":"string"},)j"
    R"j("description":"the ETag read (or *): another version is 412 and nothing changes"},)j"
    R"j("id":{"name":"id","in":"path","required":true,"schema":{"type":"string","pattern":"^[0-9a-f]{16}$"}},)j"
    R"j("version":{"name":"version","in":"path","required":true,"schema":{"type":"string","pattern":"^[0-9]+$"}},)j"
    R"j("minutes":{"name":"minutes","in":"query","schema":{"type":"integer","minimum":1,"maximum":43200,)j"
    R"j("default":60},"description":"how far back: minute points up to 1440, hour points beyond"},)j"
    R"j("name":{"name":"name","in":"path","required":true,"schema":{"type":"string"}},)j"
    R"j("hook":{"name":"hook","in":"path","required":true,"schema":{"type":"string"}}},)j"
    R"j("headers":{"ETag":{"description":"\"<n>\": the version read or written","schema":{"type":"string"}},)j"
    R"j("Location":{"schema":{"type":"string"}}}})j";

cJSON *refTo(const char *kind, std::string_view name) {
    char target[80];
    std::snprintf(target, sizeof target, "#/components/%s/%.*s", kind, static_cast<int>(name.size()), name.data());
    cJSON *node = cJSON_CreateObject();
    cJSON_AddStringToObject(node, "$ref", target);
    return node;
}

cJSON *schemaRef(std::string_view name) { return refTo("schemas", name); }

cJSON *typeNode(std::string_view type) {
    const bool nullable = !type.empty() && type.back() == '~';
    if (nullable) type.remove_suffix(1);
    cJSON *node;
    if (type.empty()) return cJSON_CreateObject();
    if (type[0] == '@') {
        node = schemaRef(type.substr(1));
        if (!nullable) return node;
        cJSON *either = cJSON_CreateObject();
        cJSON *anyOf = cJSON_AddArrayToObject(either, "anyOf");
        cJSON_AddItemToArray(anyOf, node);
        cJSON *null = cJSON_CreateObject();
        cJSON_AddStringToObject(null, "type", "null");
        cJSON_AddItemToArray(anyOf, null);
        return either;
    }
    node = cJSON_CreateObject();
    if (type[0] == '=') {
        cJSON_AddStringToObject(node, "type", "string");
        cJSON *values = cJSON_AddArrayToObject(node, "enum");
        for (type.remove_prefix(1); !type.empty();) {
            const size_t bar = std::min(type.find('|'), type.size());
            char word[24];
            std::snprintf(word, sizeof word, "%.*s", static_cast<int>(bar), type.data());
            cJSON_AddItemToArray(values, cJSON_CreateString(word));
            type.remove_prefix(std::min(bar + 1, type.size()));
        }
        return node;
    }
    if (type[0] == '[') {
        cJSON_AddStringToObject(node, "type", "array");
        cJSON_AddItemToObject(node, "items", typeNode(type.substr(1)));
        return node;
    }
    const char *name = type[0] == 's' ? "string" : type[0] == 'b' ? "boolean" : type[0] == 'o' ? "object" : "integer";
    if (nullable) {
        const char *both[] = {name, "null"};
        cJSON_AddItemToObject(node, "type", cJSON_CreateStringArray(both, 2));
    } else {
        cJSON_AddStringToObject(node, "type", name);
    }
    // An integer's bounds: "1-" or "30-600".
    if (type.size() > 1) {
        char bounds[24], *end = nullptr;
        std::snprintf(bounds, sizeof bounds, "%.*s", static_cast<int>(type.size() - 1), type.data() + 1);
        cJSON_AddNumberToObject(node, "minimum", std::strtod(bounds, &end));
        if (*end == '-' && end[1]) cJSON_AddNumberToObject(node, "maximum", std::strtod(end + 1, nullptr));
    }
    return node;
}

cJSON *schemaOf(const char *members) {
    if (*members == '{') return cJSON_Parse(members);
    cJSON *object = cJSON_CreateObject();
    cJSON_AddStringToObject(object, "type", "object");
    cJSON *required = cJSON_AddArrayToObject(object, "required");
    cJSON *properties = cJSON_AddObjectToObject(object, "properties");
    for (std::string_view rest = members; !rest.empty();) {
        const size_t space = std::min(rest.find(' '), rest.size());
        const std::string_view member = rest.substr(0, space);
        rest.remove_prefix(std::min(space + 1, rest.size()));
        const size_t colon = member.find(':');
        const bool optional = member[colon - 1] == '?';
        char name[24];
        std::snprintf(name, sizeof name, "%.*s", static_cast<int>(colon - optional), member.data());
        if (!optional) cJSON_AddItemToArray(required, cJSON_CreateString(name));
        cJSON_AddItemToObject(properties, name, typeNode(member.substr(colon + 1)));
    }
    return object;
}

// {"<type>": {"schema": schema}}
cJSON *content(const char *type, cJSON *schema) {
    cJSON *node = cJSON_CreateObject();
    cJSON_AddItemToObject(cJSON_AddObjectToObject(node, type), "schema", schema);
    return node;
}

// The server answers every handler's and hook's good reply with the ETag of
// the version it read or wrote, and holds each of their writes to If-Match
// (daemon/transport/server.cpp); login, logout and password changes are
// steps of their own, outside the versions, and the description is no part
// of the configuration.
bool answersText(const Route &route) { return !std::strcmp(route.replySchema, "Metrics"); }
bool tagged(const Route &route) {
    return (route.kind == RouteKind::Api || route.kind == RouteKind::ApiRead || route.kind == RouteKind::Hook) &&
           route.access != Access::Public &&
           !answersText(route);
}
bool takesIfMatch(const Route &route) {
    return tagged(route) && (route.access == Access::Write || route.access == Access::Hook);
}

// The component a row names: "Item" and "Table" are the table's own.
void schemaName(char (&out)[48], const char *name, std::string_view table) {
    const bool own = !table.empty() && (!std::strcmp(name, "Item") || !std::strcmp(name, "Table"));
    std::snprintf(out, sizeof out, own ? "%s.%.*s" : "%s", name, static_cast<int>(table.size()), table.data());
}

cJSON *operation(const Route &route, std::string_view table) {
    cJSON *op = cJSON_CreateObject();
    cJSON_AddStringToObject(op, "summary", route.summary);
    // Who may call it beyond what security says: a read token, or only a
    // session and an admin token.
    static const char *const kAccess[] = {"public", "read", "write", "hook"};
    cJSON_AddStringToObject(op, "x-access", kAccess[static_cast<int>(route.access)]);
    if (route.access == Access::Public) cJSON_AddArrayToObject(op, "security");
    // A "{name}" segment is the parameter of that name (kShared).
    cJSON *parameters = cJSON_AddArrayToObject(op, "parameters");
    for (const char *at = std::strchr(route.path, '{'); at; at = std::strchr(at + 1, '{')) {
        const std::string_view name(at + 1, std::strcspn(at + 1, "}"));
        if (name != "table") cJSON_AddItemToArray(parameters, refTo("parameters", name));
    }
    if (route.handler == getCounterHistory) cJSON_AddItemToArray(parameters, refTo("parameters", "minutes"));
    const bool write = takesIfMatch(route);
    if (write) cJSON_AddItemToArray(parameters, refTo("parameters", "If-Match"));
    if (!cJSON_GetArraySize(parameters)) cJSON_DeleteItemFromObject(op, "parameters");

    if (*route.requestSchema) {
        cJSON *body = cJSON_AddObjectToObject(op, "requestBody");
        char name[48];
        schemaName(name, route.requestSchema, table);
        cJSON *schema = schemaRef(name);
        // A restore still takes a document of the first schema.
        if (!std::strcmp(name, "Document")) {
            cJSON *either = cJSON_CreateObject();
            cJSON *anyOf = cJSON_AddArrayToObject(either, "anyOf");
            cJSON_AddItemToArray(anyOf, schema);
            cJSON_AddItemToArray(anyOf, schemaRef("DocumentSchema1"));
            schema = either;
        }
        cJSON *types = content("application/json", schema);
        if (route.kind == RouteKind::Hook)
            cJSON_AddItemToObject(cJSON_AddObjectToObject(types, "application/x-www-form-urlencoded"), "schema",
                                  schemaRef(name));
        cJSON_AddItemToObject(body, "content", types);
        // An empty body opens a window of the default length.
        if (std::strcmp(name, "SafeBegin")) cJSON_AddTrueToObject(body, "required");
    }

    cJSON *responses = cJSON_AddObjectToObject(op, "responses");
    char text[48];
    std::snprintf(text, sizeof text, "%u", route.status);
    cJSON *good = cJSON_AddObjectToObject(responses, text);
    cJSON_AddStringToObject(good, "description", route.summary);
    if (*route.replySchema) {
        schemaName(text, route.replySchema, table);
        cJSON *types = content(answersText(route) ? "text/plain" : "application/json", schemaRef(text));
        if (answersText(route))
            cJSON_AddItemToObject(cJSON_AddObjectToObject(types, "application/openmetrics-text"), "schema",
                                  schemaRef(text));
        cJSON_AddItemToObject(good, "content", types);
    }
    if (tagged(route)) {
        cJSON *headers = cJSON_AddObjectToObject(good, "headers");
        cJSON_AddItemToObject(headers, "ETag", refTo("headers", "ETag"));
        if (route.status == 201) cJSON_AddItemToObject(headers, "Location", refTo("headers", "Location"));
    }
    if (write) cJSON_AddItemToObject(responses, "412", refTo("responses", "Problem"));
    cJSON_AddItemToObject(responses, "default", refTo("responses", "Problem"));
    return op;
}

// Adds the row's operation at its path ("{table}" filled in when given).
void addOperation(cJSON *paths, const Route &route, std::string_view table) {
    char path[96];
    const char *param = std::strstr(route.path, "{table}");
    const int head = param ? static_cast<int>(param - route.path) : static_cast<int>(std::strlen(route.path));
    // A row naming a whole path ("/metrics") is not below /api/.
    std::snprintf(path, sizeof path, "%s%.*s%.*s%s", route.path[0] == '/' ? "" : "/api/", head, route.path,
                  static_cast<int>(table.size()), table.data(), param ? param + 7 : "");
    cJSON *item = cJSON_GetObjectItemCaseSensitive(paths, path);
    if (!item) item = cJSON_AddObjectToObject(paths, path);
    char method[8] = {};
    for (size_t i = 0; i + 1 < sizeof method && route.method[i]; ++i) method[i] = static_cast<char>(route.method[i] | 0x20);
    cJSON_AddItemToObject(item, method, operation(route, table));
}

}  // namespace

cJSON *openApiDocument() {
    cJSON *doc = cJSON_Parse(R"({"openapi":"3.1.0","info":{"title":"webcfgd","version":"1","description":"The )"
                             R"(router's configuration API. Every 4xx and 5xx answer is a problem (RFC 9457)."},)"
                             R"("security":[{"bearer":[]}]})");
    cJSON *paths = cJSON_AddObjectToObject(doc, "paths");
    size_t tableCount = 0;
    const config::TableModel *tables = config::tables(tableCount);
    for (size_t i = 0; i < kRouteCount; ++i) {
        const Route &route = kRoutes[i];
        if (!std::strstr(route.path, "{table}")) {
            addOperation(paths, route, {});
            continue;
        }
        for (size_t t = 0; t < tableCount; ++t) addOperation(paths, route, tables[t].name);
        addOperation(paths, route, config::macQosList().name);
    }

    cJSON *components = cJSON_Parse(kShared);
    cJSON *schemas = config::configSchemas();
    for (const SchemaRow &row : kSchemas) cJSON_AddItemToObject(schemas, row.name, schemaOf(row.members));
    cJSON_AddItemToObject(components, "schemas", schemas);
    cJSON_AddItemToObject(doc, "components", components);
    return doc;
}

ApiReply getOpenApi(ApiContext &, const ApiRequest &) { return jsonReply(200, openApiDocument()); }

}  // namespace webcfgd
