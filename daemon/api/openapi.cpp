// The description is made from the route table on every request for it:
// it is asked for rarely, and a kept copy would hold tens of KiB of the
// device's memory for good.
#include "daemon/api/openapi.h"

#include "config/model.h"
#include "config/schema.h"
#include "daemon/api/history_api.h"
#include "daemon/api/routes.h"

#include <cstring>
#include <string>
#include <string_view>

namespace webcfgd {
namespace {

struct SchemaText {
    const char *name;
    const char *json;
};

// What the handlers answer beside the configuration's own schemas (each
// read from its handler: daemon/api/*.cpp, daemon/operations/*.cpp,
// daemon/accounts/account.cpp, daemon/transport/server.cpp).
#define S "\"type\":\"string\""
#define I "\"type\":\"integer\""
#define B "\"type\":\"boolean\""
#define REF(name) "{\"$ref\":\"#/components/schemas/" name "\"}"
constexpr SchemaText kSchemas[] = {
    {"Login", R"({"type":"object","required":["password"],"properties":{"password":{)" S R"(,"writeOnly":true}}})"},
    {"Session", R"({"type":"object","required":["token"],"properties":{"token":{)" S
                R"(,"description":"sent as Authorization: Bearer <token>"}}})"},
    {"PasswordChange", R"({"type":"object","required":["old","new"],"properties":{"old":{)" S
                       R"(,"writeOnly":true},"new":{)" S R"(,"writeOnly":true}}})"},
    {"Result", R"({"type":"object","required":["result"],"properties":{"result":{)" S "}}}"},
    {"OpenApi", R"({"type":"object","required":["openapi","info","paths"],"properties":{"openapi":{)" S "}}}"},
    {"Check", R"({"type":"object","required":["problems"],"properties":{"problems":{"type":"array","items":{)"
              R"("type":"object","required":["table","rule","message"],"properties":{"table":{)" S
              R"(},"rule":{"type":["object","null"],"description":"the item, with its 1-based position"},)"
              R"("message":{)" S "}}}}}}"},
    {"Counters", R"({"type":"object","required":["rules","read_at"],"properties":{"read_at":{)" S
                 R"(},"rules":{"type":"array","items":{"type":"object","required":["table","index","id","rule",)"
                 R"("in_force","packets","bytes","last_change"],"properties":{"table":{)" S "},\"index\":{" I
                 R"(},"id":{)" S R"(},"rule":{"type":"object"},"in_force":{)" B R"(},"counted":{)" B
                 R"(},"enforced_by":{)" S R"(},"reason":{)" S R"(},"packets":{"type":["integer","null"]},)"
                 R"("bytes":{"type":["integer","null"]},"last_change":{"type":["string","null"]}}}}}})"},
    {"Devices", R"({"type":"object","required":["interface","devices","problems"],"properties":{"interface":{)" S
                R"(},"leases_error":{)" S R"(},"problems":{"type":"array","items":{)" S
                R"(}},"devices":{"type":"array","items":{"type":"object","required":["mac","ip","name","state",)"
                R"("rules"],"properties":{"mac":{)" S R"(},"ip":{)" S R"(},"name":{"type":["string","null"]},)"
                R"("state":{)" S R"(},"rules":{"type":"array","items":{"type":"object","required":["table"],)"
                R"("properties":{"table":{)" S R"(},"id":{)" S R"(},"rule":{"type":"object"}}}}}}}}})"},
    {"Status", R"({"type":"object","required":["committed","enforcing","enforce_hint","in_force","rendered",)"
               R"("result","message","services","pending","time","safe"],"properties":{"committed":{)" I
               R"(},"enforcing":{)" B R"(},"enforce_hint":{)" S R"(},"in_force":{"type":["integer","null"]},)"
               R"("rendered":{)" I R"(},"result":{)" S R"(},"message":{)" S R"(},"services":{)" S
               R"(},"pending":{)" B R"(},"time":{)" S R"(},"safe":{"anyOf":[)" REF("SafeWindow")
               R"(,{"type":"null"}]}}})"},
    {"HistoryEntry", R"({"type":"object","required":["version","time","origin","summary"],"properties":{)"
                     R"("version":{)" I R"(},"time":{)" S R"(},"origin":{)" S R"(},"summary":{)" S "}}}"},
    {"History", R"({"type":"object","required":["versions"],"properties":{"versions":{"type":"array","items":)"
                REF("HistoryEntry") "}}}"},
    {"HistoryVersion", R"({"allOf":[)" REF("HistoryEntry") R"(,{"required":["changes"],"properties":{"changes":{)"
                       R"("type":"array","items":{"type":"object","required":["summary"],"properties":{)"
                       R"("summary":{)" S "}}}}}}]}"},
    {"Revert", R"({"type":"object","required":["version"],"properties":{"version":{)" I R"(,"minimum":1}}})"},
    {"Version", R"({"type":"object","required":["version"],"properties":{"version":{)" I "}}}"},
    {"Tokens", R"({"type":"object","required":["items"],"properties":{"items":{"type":"array","items":{)"
               R"("type":"object","required":["name","scope","created","lastUsed"],"properties":{"name":{)" S
               R"(},"scope":{"enum":["read","admin"]},"created":{)" S
               R"(},"lastUsed":{"type":["string","null"]}}}}}})"},
    {"TokenRequest", R"({"type":"object","required":["name","scope"],"properties":{"name":{)" S
                     R"(},"scope":{"enum":["read","admin"]}}})"},
    {"NewToken", R"({"type":"object","required":["name","scope","created","token"],"properties":{"name":{)" S
                 R"(},"scope":{"enum":["read","admin"]},"created":{)" S R"(},"token":{)" S
                 R"(,"pattern":"^wct_","description":"shown this once"}}})"},
    {"SafeWindow", R"({"type":"object","required":["owner","returns_to","seconds_left","yours_to_close"],)"
                   R"("properties":{"owner":{"enum":["you","other"]},"returns_to":{)" I R"(},"seconds_left":{)" I
                   R"(},"yours_to_close":{)" B "}}}"},
    {"Safe", R"({"type":"object","required":["safe","outside_lan"],"properties":{"safe":{"anyOf":[)"
             REF("SafeWindow") R"(,{"type":"null"}]},"outside_lan":{)" B "}}}"},
    {"SafeBegin", R"({"type":"object","properties":{"seconds":{"type":["integer","string"],"minimum":30,)"
                  R"("maximum":600,"default":120}}})"},
    {"SafeClosed", R"({"type":"object","required":["result","version"],"properties":{"result":{"enum":["kept",)"
                   R"("rolled back"]},"version":{)" I R"(},"returned_to":{)" I "}}}"},
    {"HookFields", R"({"type":"object","additionalProperties":{"type":["string","number"]},)"
                   R"("description":"the hook's fields; each reaches it as a text"})"},
    {"HookReply", R"({"description":"a get call: the JSON the module answers; a set call: )"
                  R"({first, second}","properties":{"first":{)" S R"(},"second":{)" S "}}}"},
    {"Problem", R"({"type":"object","required":["type","title","status","detail"],"properties":{"type":{)" S
                R"(},"title":{)" S R"(},"status":{)" I R"(,"minimum":400,"maximum":599},"detail":{)" S
                R"(},"instance":{)" S R"(},"errors":{"type":"array","items":{"type":"object",)"
                R"("required":["pointer","detail"],"properties":{"pointer":{)" S R"(},"detail":{)" S "}}}}}}"},
};
#undef S
#undef I
#undef B
#undef REF

// Parts every operation shares, referred to from each.
constexpr const char *kShared =
    R"j({"securitySchemes":{"bearer":{"type":"http","scheme":"bearer","description":"a session token )j"
    R"j((POST /api/login) or an API token (wct_...)"}},"responses":{"Problem":{"description":"A problem )j"
    R"j((RFC 9457)","content":{"application/problem+json":{"schema":{"$ref":"#/components/schemas/Problem"}}}}},)j"
    R"j("parameters":{"If-Match":{"name":"If-Match","in":"header","required":false,"schema":{"type":"string"},)j"
    R"j("description":"the ETag the change is based on (or *): another version is 412 and nothing changes"}},)j"
    R"j("headers":{"ETag":{"description":"\"<n>\": the committed version read or written","schema":{)j"
    R"j("type":"string"}}}})j";

cJSON *schemaRef(const std::string &name) {
    cJSON *node = cJSON_CreateObject();
    std::string target = "#/components/schemas/";
    target += name;
    cJSON_AddStringToObject(node, "$ref", target.c_str());
    return node;
}

cJSON *refTo(const char *where) {
    cJSON *node = cJSON_CreateObject();
    cJSON_AddStringToObject(node, "$ref", where);
    return node;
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
// steps of their own, outside the versions.
bool tagged(const Route &route) { return route.kind == RouteKind::Api || route.kind == RouteKind::Hook; }
bool takesIfMatch(const Route &route) {
    return tagged(route) && (route.access == Access::Write || route.access == Access::Hook);
}

// The component named in a row: "Item" and "Table" are the table's own.
std::string schemaName(const char *name, std::string_view table) {
    std::string out = name;
    if (!table.empty() && (out == "Item" || out == "Table")) {
        out += '.';
        out += table;
    }
    return out;
}

cJSON *operation(const Route &route, std::string_view table) {
    cJSON *op = cJSON_CreateObject();
    cJSON_AddStringToObject(op, "summary", route.summary);
    // Who may call it beyond what security says: a read token or only a
    // session and an admin token.
    static const char *const kAccess[] = {"public", "read", "write", "hook"};
    cJSON_AddStringToObject(op, "x-access", kAccess[static_cast<int>(route.access)]);
    if (route.access == Access::Public) cJSON_AddArrayToObject(op, "security");
    cJSON *parameters = cJSON_CreateArray();
    for (std::string_view rest = route.path; !rest.empty();) {
        const size_t end = std::min(rest.find('/'), rest.size());
        const std::string_view segment = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (segment.size() < 3 || segment.front() != '{') continue;
        const std::string name(segment.substr(1, segment.size() - 2));
        cJSON *p = cJSON_CreateObject();
        cJSON_AddStringToObject(p, "name", name.c_str());
        cJSON_AddStringToObject(p, "in", "path");
        cJSON_AddTrueToObject(p, "required");
        cJSON *schema = cJSON_AddObjectToObject(p, "schema");
        cJSON_AddStringToObject(schema, "type", "string");
        if (name == "id") cJSON_AddStringToObject(schema, "pattern", "^[0-9a-f]{16}$");
        if (name == "version") cJSON_AddStringToObject(schema, "pattern", "^[0-9]{1,9}$");
        cJSON_AddItemToArray(parameters, p);
    }
    const bool write = takesIfMatch(route);
    if (write) cJSON_AddItemToArray(parameters, refTo("#/components/parameters/If-Match"));
    if (cJSON_GetArraySize(parameters)) cJSON_AddItemToObject(op, "parameters", parameters);
    else cJSON_Delete(parameters);

    if (*route.requestSchema) {
        cJSON *body = cJSON_AddObjectToObject(op, "requestBody");
        const std::string name = schemaName(route.requestSchema, table);
        // A restore still takes a document of the first schema.
        cJSON *schema = schemaRef(name);
        if (name == "Document") {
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
        if (name != "SafeBegin") cJSON_AddTrueToObject(body, "required");
    }

    cJSON *responses = cJSON_AddObjectToObject(op, "responses");
    const std::string status = std::to_string(route.status);
    cJSON *good = cJSON_AddObjectToObject(responses, status.c_str());
    cJSON_AddStringToObject(good, "description", route.summary);
    if (*route.replySchema && route.status != 204)
        cJSON_AddItemToObject(good, "content", content("application/json", schemaRef(schemaName(route.replySchema, table))));
    if (tagged(route)) {
        cJSON *headers = cJSON_AddObjectToObject(good, "headers");
        cJSON_AddItemToObject(headers, "ETag", refTo("#/components/headers/ETag"));
        if (route.status == 201) {
            cJSON *location = cJSON_AddObjectToObject(headers, "Location");
            cJSON_AddStringToObject(cJSON_AddObjectToObject(location, "schema"), "type", "string");
        }
    }
    if (write) cJSON_AddItemToObject(responses, "412", refTo("#/components/responses/Problem"));
    cJSON_AddItemToObject(responses, "default", refTo("#/components/responses/Problem"));
    return op;
}

// Adds the row's operation at its path ("{table}" filled in when given).
void addOperation(cJSON *paths, const Route &route, std::string_view table) {
    std::string path = "/api/";
    path += route.path;
    if (const size_t at = path.find("{table}"); at != std::string::npos) path.replace(at, 7, table);
    cJSON *item = cJSON_GetObjectItemCaseSensitive(paths, path.c_str());
    if (!item) item = cJSON_AddObjectToObject(paths, path.c_str());
    std::string method = route.method;
    for (char &c : method) c = static_cast<char>(c - 'A' + 'a');
    cJSON_AddItemToObject(item, method.c_str(), operation(route, table));
}

}  // namespace

cJSON *openApiDocument() {
    cJSON *doc = cJSON_CreateObject();
    cJSON_AddStringToObject(doc, "openapi", "3.1.0");
    cJSON *info = cJSON_AddObjectToObject(doc, "info");
    cJSON_AddStringToObject(info, "title", "webcfgd");
    cJSON_AddStringToObject(info, "version", "1");
    cJSON_AddStringToObject(info, "description",
                            "The router's configuration API. Every 4xx and 5xx answer is a problem (RFC 9457).");
    cJSON *security = cJSON_AddArrayToObject(doc, "security");
    cJSON *bearer = cJSON_CreateObject();
    cJSON_AddArrayToObject(bearer, "bearer");
    cJSON_AddItemToArray(security, bearer);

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
    for (const SchemaText &row : kSchemas) cJSON_AddItemToObject(schemas, row.name, cJSON_Parse(row.json));
    cJSON_AddItemToObject(components, "schemas", schemas);
    cJSON_AddItemToObject(doc, "components", components);
    return doc;
}

ApiReply getOpenApi(ApiContext &, const ApiRequest &) { return jsonReply(200, openApiDocument()); }

}  // namespace webcfgd
