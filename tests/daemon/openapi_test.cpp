// The published description against the route table and the model it is
// made from: what a row names is there, what the model holds is described.
#include "config/model.h"
#include "daemon/api/openapi.h"
#include "daemon/api/routes.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace webcfgd;

using Json = std::unique_ptr<cJSON, void (*)(cJSON *)>;

// The unique_ptr owns the whole tree. Nodes found through at() are borrowed from it, so each test
// keeps its doc alive for as long as it uses them. The deleter is a plain function pointer and
// must be passed along.
Json description() { return Json(openApiDocument(), cJSON_Delete); }

// A missing step yields null, and the cJSON lookup takes null and returns null again, so a broken
// path ends as null instead of crashing. The cJSON type checks and value getters used on the
// result accept null too.
const cJSON *at(const cJSON *node, std::initializer_list<const char *> names) {
    for (const char *name : names) node = cJSON_GetObjectItemCaseSensitive(node, name);
    return node;
}

// config::tables() leaves out the MAC QoS list, so its name is added by hand. The result is one
// longer than count, which the Document check below relies on.
std::vector<std::string> tableNames() {
    size_t count = 0;
    const config::TableModel *tables = config::tables(count);
    std::vector<std::string> names;
    for (size_t i = 0; i < count; ++i) names.emplace_back(tables[i].name);
    names.emplace_back(config::macQosList().name);
    return names;
}

TEST(OpenApi, EveryRouteSchemaNameIsAComponent) {
    const Json doc = description();
    const cJSON *schemas = at(doc.get(), {"components", "schemas"});
    ASSERT_TRUE(cJSON_IsObject(schemas));
    for (size_t i = 0; i < kRouteCount; ++i) {
        const Route &route = kRoutes[i];
        // On a path with {table}, the names Item and Table stand for a family of schemas, one per
        // table, such as "Item." followed by the table's name. Other names are looked up as they
        // are.
        const bool perTable = std::string(route.path).find("{table}") != std::string::npos;
        for (const char *name : {route.requestSchema, route.replySchema}) {
            // An empty name means the route has no such body. The pointer itself must not be null,
            // since its first character is read here and again in the status check.
            if (!*name) continue;
            const std::string wanted = name;
            if (perTable && (wanted == "Item" || wanted == "Table")) {
                for (const std::string &table : tableNames())
                    EXPECT_TRUE(cJSON_HasObjectItem(schemas, (wanted + "." + table).c_str()))
                        << route.method << " " << route.path << ": " << wanted << "." << table;
            } else {
                EXPECT_TRUE(cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(schemas, name)))
                    << route.method << " " << route.path << ": " << name;
            }
        }
        // A good answer with a body names its schema; 204 has none.
        EXPECT_EQ(*route.replySchema == '\0', route.status == 204) << route.method << " " << route.path;
    }
}

// Each "$ref" names a part of the document that is there: a hand-written
// schema that does not parse would leave its name dangling.
void collectRefs(const cJSON *node, std::set<std::string> &refs) {
    // Siblings are walked by the loop and children by recursion, so a reference is found at any
    // depth. A null or childless node ends the walk at once.
    for (const cJSON *child = node ? node->child : nullptr; child; child = child->next) {
        // Array elements carry no key, so child->string is tested before it is made into a string.
        if (child->string && std::string(child->string) == "$ref" && cJSON_IsString(child))
            refs.insert(child->valuestring);
        collectRefs(child, refs);
    }
}

TEST(OpenApi, EveryReferenceResolves) {
    const Json doc = description();
    std::set<std::string> refs;
    collectRefs(doc.get(), refs);
    // Without a lower bound, a document with no references would pass, as the loop below would
    // have nothing to check.
    EXPECT_GT(refs.size(), 20u);
    for (const std::string &ref : refs) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. It must be fatal because the cuts below count on those 13 characters.
        ASSERT_EQ(ref.rfind("#/components/", 0), 0u) << ref;
        // For "#/components/schemas/Id" the next slash is at 20, so kind is "schemas" and name is
        // "Id". With no further slash, name becomes the whole reference and the lookup fails.
        const size_t kindEnd = ref.find('/', 13);
        const std::string kind = ref.substr(13, kindEnd - 13), name = ref.substr(kindEnd + 1);
        EXPECT_TRUE(cJSON_IsObject(at(doc.get(), {"components", kind.c_str(), name.c_str()}))) << ref;
    }
}

TEST(OpenApi, TheModelsFieldsAndSettingsAreDescribed) {
    const Json doc = description();
    const cJSON *schemas = at(doc.get(), {"components", "schemas"});
    size_t count = 0;
    const config::TableModel *tables = config::tables(count);
    for (size_t t = 0; t < count; ++t) {
        const std::string name = "Item." + std::string(tables[t].name);
        const cJSON *properties = at(schemas, {name.c_str(), "properties"});
        ASSERT_TRUE(cJSON_IsObject(properties)) << name;
        // The fields, then the identity and the record.
        EXPECT_EQ(cJSON_GetArraySize(properties), static_cast<int>(tables[t].fieldCount) + 2) << name;
        // Only the model's fields may be required: a table with 5 fields has 7 properties and 5
        // required names.
        EXPECT_EQ(cJSON_GetArraySize(at(schemas, {name.c_str(), "required"})), static_cast<int>(tables[t].fieldCount));
        for (size_t f = 0; f < tables[t].fieldCount; ++f) {
            const config::Field &field = tables[t].fields[f];
            const cJSON *schema = cJSON_GetObjectItemCaseSensitive(properties, field.name);
            ASSERT_TRUE(cJSON_IsObject(schema)) << name << "." << field.name;
            if (field.type == config::FieldType::Number) {
                EXPECT_EQ(cJSON_GetNumberValue(at(schema, {"maximum"})), static_cast<double>(field.max)) << field.name;
            } else if (field.type == config::FieldType::Text) {
                // A max of 0 means no limit of its own, so the field's size decides: a size of 32
                // allows 31 characters.
                const double longest = field.max ? static_cast<double>(field.max) : field.size - 1.0;
                EXPECT_EQ(cJSON_GetNumberValue(at(schema, {"maxLength"})), longest) << field.name;
            }
        }
        EXPECT_STREQ(cJSON_GetStringValue(at(properties, {"id", "$ref"})), "#/components/schemas/Id") << name;
    }
    EXPECT_TRUE(cJSON_IsTrue(at(schemas, {"Id", "readOnly"})));
    const cJSON *tablesOfDocument = at(schemas, {"Document", "properties", "tables", "properties"});
    EXPECT_EQ(cJSON_GetArraySize(tablesOfDocument), static_cast<int>(tableNames().size()));
    // With the counts equal, finding each name also shows that the document lists no table the
    // model lacks.
    for (const std::string &table : tableNames())
        EXPECT_TRUE(cJSON_HasObjectItem(tablesOfDocument, table.c_str())) << table;

    // This reuses count, which from here on is the number of settings, no longer of tables.
    const config::SettingModel *settings = config::settings(count);
    const cJSON *settingProperties = at(schemas, {"Settings", "properties"});
    EXPECT_EQ(cJSON_GetArraySize(settingProperties), static_cast<int>(count));
    for (size_t i = 0; i < count; ++i) {
        const cJSON *schema = cJSON_GetObjectItemCaseSensitive(settingProperties, settings[i].name);
        // An Ipv4 setting is described by a reference instead of a type, so its case doesn't use
        // this value. If the schema is missing, type is null and the string comparison fails
        // cleanly.
        const char *type = cJSON_GetStringValue(at(schema, {"type"}));
        switch (settings[i].type) {
        case config::SettingType::Switch: EXPECT_STREQ(type, "boolean") << settings[i].name; break;
        case config::SettingType::Number: EXPECT_STREQ(type, "integer") << settings[i].name; break;
        case config::SettingType::Text: EXPECT_STREQ(type, "string") << settings[i].name; break;
        case config::SettingType::Ipv4:
            EXPECT_STREQ(cJSON_GetStringValue(at(schema, {"$ref"})), "#/components/schemas/Ipv4") << settings[i].name;
            break;
        }
    }
}

TEST(OpenApi, PublicRoutesNeedNoCredentials) {
    const Json doc = description();
    const cJSON *login = at(doc.get(), {"paths", "/api/login", "post", "security"});
    const cJSON *self = at(doc.get(), {"paths", "/api/openapi.json", "get", "security"});
    const cJSON *status = at(doc.get(), {"paths", "/api/status", "get"});
    // The array check comes first because cJSON gives a missing node the size 0, which would pass
    // for an empty list. In OpenAPI an empty security list on an operation lifts the document-wide
    // requirement, while leaving it out inherits it.
    ASSERT_TRUE(cJSON_IsArray(login));
    ASSERT_TRUE(cJSON_IsArray(self));
    EXPECT_EQ(cJSON_GetArraySize(login), 0);
    EXPECT_EQ(cJSON_GetArraySize(self), 0);
    EXPECT_FALSE(cJSON_HasObjectItem(status, "security"));  // the document's bearer scheme
}

}  // namespace
