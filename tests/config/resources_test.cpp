// The configuration's resources: items found, added, replaced and removed
// by their identity in a picture of a real store, and the settings object.
#include "config/resources.h"
#include "config/rule_identity.h"
#include "tests/config/store_fixture.h"

#include <cstdlib>
#include <memory>

namespace {

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
// The holder owns the whole tree, so a pointer taken from inside it is good only while the holder
// lives. Text that does not parse gives an empty holder, which deletes nothing.
Json parse(const std::string &text) { return Json(cJSON_Parse(text.c_str()), cJSON_Delete); }
std::string printed(const cJSON *node) {
    // The text is allocated by cJSON with malloc unless its hooks are replaced, which is why plain
    // free gives it back. A null result becomes an empty text, since a std::string must not be
    // built from null.
    char *p = cJSON_PrintUnformatted(node);
    std::string text = p ? p : "";
    std::free(p);
    return text;
}

// Works out the id straight from a record's stored bytes, without going through the JSON side, so
// a test can compare the two.
std::string identity(std::string_view table, const apmib::Bytes &record) {
    // One more than the id's length leaves room for the closing NUL that the conversion to
    // std::string reads up to.
    char id[config::kRuleIdentityLength + 1];
    config::ruleIdentity(table, record.data(), record.size(), id);
    return id;
}

// Fills and commits a real store once per test, takes a picture of it, and from then on the tests
// work on that picture in memory. The config functions get the picture as an argument and change
// it in place; what they change is not committed to the file.
class Resources : public storetest::StoreFile {
protected:
    // Every table full but the IP/port filter (three rules) and the MAC QoS
    // list (two devices).
    void SetUp() override {
        // The base opens the store and begins the request, so it has to come before the fill. The
        // picture is taken last, after the commit.
        StoreFile::SetUp();
        fillEverything();
        commit();
        image = committed();
        // Only the picture is cut, from 255 rules to the first 3, to leave room for adding. The
        // port forward table stays at 255 entries because a case below needs a full one.
        image.tables[store::kIpPortFilter.count].resize(3);
    }
    // The id of the table's item at i.
    std::string idAt(std::string_view table, int i) {
        // The item found is a part of this tree, so its id is copied into the returned string
        // before the tree is deleted. A table or index that is not there gives an empty id, as the
        // cJSON getters pass null on.
        Json node(config::tableResource(image, table), cJSON_Delete);
        const cJSON *item = cJSON_GetArrayItem(cJSON_GetObjectItem(node.get(), "items"), i);
        return item ? cJSON_GetObjectItem(item, "id")->valuestring : "";
    }
    // The printed item includes its own id, so feeding this text back to an add or a replace also
    // hands over an id.
    std::string itemAt(std::string_view table, int i) {
        Json node(config::tableResource(image, table), cJSON_Delete);
        return printed(cJSON_GetArrayItem(cJSON_GetObjectItem(node.get(), "items"), i));
    }
    // Shared by the helpers and the test body: idAt and itemAt read it as it stands at the time of
    // the call.
    apmib::StoreImage image;
};

// Differs from the three rules left in the picture, whose addresses end in 1, 2 and 3. It can be
// added and used as a replacement in the same run because the picture is put back after each such
// success.
constexpr const char *kNewRule =
    R"({"ipAddress": "192.168.1.99", "protocol": "TCP", "portFrom": 80, "portTo": 80, "enabled": true, "comment": "web"})";

// Runs a table of changes, each judged by its result code, its list of errors and the state of the
// picture. A refused change must leave the picture as it was, a removed item must no longer be
// found, and an added or replaced one must read back under its new id.
TEST_F(Resources, ItemsAreChangedByTheirIdentity) {
    enum Op { Add, Replace, Remove };
    struct Case {
        const char *intent;
        Op op;
        std::string table;
        std::string id;  // for replace and remove
        std::string item;
        config::ItemChange result;
        std::vector<std::pair<std::string, std::string>> errors;
    };
    // These are taken before any case runs, as plain text, so they stay usable while the picture
    // changes. An id follows from the record's content, so first names the rule only as long as
    // the rule keeps its fields.
    const std::string first = idAt("ip_port_filter", 0), second = idAt("ip_port_filter", 1);
    const std::string firstItem = itemAt("ip_port_filter", 0), secondItem = itemAt("ip_port_filter", 1);
    const std::string device = idAt("mac_qos", 0);
    using C = config::ItemChange;
    // The expected errors are in order: the unknown field comes first although it stands last in
    // the item, then the known fields, a missing one included. For devices a duplicate is judged
    // by address alone: 001122334455 with priority 2 clashes with the stored 00:11:22:33:44:55 of
    // priority 1.
    const Case cases[] = {
        {"an added rule goes last", Add, "ip_port_filter", "", kNewRule, C::Done, {}},
        {"a given id is ignored", Add, "ip_port_filter", "",
         R"({"id": "0000000000000000", "ipAddress": "10.0.0.1", "protocol": "UDP", "portFrom": 53, "portTo": 53,
             "enabled": false, "comment": ""})",
         C::Done, {}},
        {"each bad field is named from the item", Add, "ip_port_filter", "",
         R"({"ipAddress": "192.168.1", "protocol": "tcp", "portFrom": 70000, "enabled": true, "comment": "", "x": 1})",
         C::Refused,
         {{"/x", "unknown field"},
          {"/ipAddress", "not an IPv4 address"},
          {"/protocol", "not one of TCP, UDP, TCP+UDP"},
          {"/portFrom", "not in 0..65535"},
          {"/portTo", "missing"}}},
        {"not an object", Add, "ip_port_filter", "", "[1]", C::Refused, {{"", "not an object"}}},
        {"a rule already there", Add, "ip_port_filter", "", firstItem, C::Duplicate, {}},
        {"a full table", Add, "port_forward", "",
         R"({"ipAddress": "192.168.1.9", "protocol": "TCP", "wanPortFrom": 1, "wanPortTo": 1, "lanPortFrom": 1,
             "lanPortTo": 1, "comment": ""})",
         C::Full, {}},
        {"a rule replaced in place", Replace, "ip_port_filter", first, kNewRule, C::Done, {}},
        {"a rule replaced by itself", Replace, "ip_port_filter", first, firstItem, C::Done, {}},
        {"a rule replaced by another one's copy", Replace, "ip_port_filter", first, secondItem, C::Duplicate, {}},
        {"a replacement with a bad field", Replace, "ip_port_filter", first,
         R"({"ipAddress": "1.2.3.4", "protocol": "TCP", "portFrom": 1, "portTo": 1, "enabled": 1, "comment": ""})",
         C::Refused, {{"/enabled", "not true or false"}}},
        {"a replaced rule that is not there", Replace, "ip_port_filter", "0123456789abcdef", kNewRule, C::NotFound, {}},
        {"a rule removed", Remove, "ip_port_filter", second, "", C::Done, {}},
        {"a removed rule that is not there", Remove, "ip_port_filter", "0123456789abcdef", "", C::NotFound, {}},
        {"a table that is not there", Add, "firewall_rules", "", kNewRule, C::NotFound, {}},
        {"a device added", Add, "mac_qos", "", R"({"macAddress": "02:00:00:00:00:01", "priority": "1"})", C::Done, {}},
        {"a device without priority", Add, "mac_qos", "", R"({"macAddress": "02:00:00:00:00:02"})", C::Done, {}},
        {"a device already there, written otherwise", Add, "mac_qos", "",
         R"({"macAddress": "001122334455", "priority": "2"})", C::Duplicate, {}},
        {"a device's bad priority", Add, "mac_qos", "", R"({"macAddress": "02:00:00:00:00:01", "priority": "3"})",
         C::Refused, {{"/priority", "not 1 (high) or 2 (ultra)"}}},
        {"a device that is no device", Add, "mac_qos", "", R"({"macAddress": "ff:ff:ff:ff:ff:ff"})", C::Refused,
         {{"/macAddress", "FF:FF:FF:FF:FF:FF is the broadcast address, not a device's."}}},
        {"a device's priority changed", Replace, "mac_qos", device,
         R"({"macAddress": "00:11:22:33:44:55", "priority": "2"})", C::Done, {}},
        {"a device removed", Remove, "mac_qos", device, "", C::Done, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.intent);
        // A full copy serves twice: as the reference when a change is refused, and to undo a
        // change that went through.
        apmib::StoreImage before = image;
        Json item = parse(c.item);
        std::vector<config::ItemError> errors;
        // The id goes both ways. Add writes the new item's id into it; replace reads the old id
        // from it and leaves the new one there, so the lookup below must use this variable and not
        // c.id.
        std::string id = c.id;
        // Counts the IP/port filter's rules whatever table the case is about; it is used below
        // only when the case is about that table.
        const size_t count = before.tables[store::kIpPortFilter.count].size();
        config::ItemChange got = C::Done;
        if (c.op == Add) got = config::addItem(image, c.table, item.get(), id, errors);
        if (c.op == Replace) got = config::replaceItem(image, c.table, id, item.get(), errors);
        if (c.op == Remove) got = config::removeItem(image, c.table, c.id);
        EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.result));
        // The errors are turned into pairs so that one comparison covers number, order, pointer
        // and wording.
        std::vector<std::pair<std::string, std::string>> named;
        for (const auto &e : errors) named.emplace_back(e.pointer, e.error);
        EXPECT_EQ(named, c.errors);
        // Nothing has to be put back here, because the two comparisons have just required the
        // picture to equal the copy.
        if (got != C::Done) {
            EXPECT_EQ(image.tables, before.tables);
            EXPECT_EQ(image.values, before.values);
            continue;
        }
        // A removal ends the turn here, before the picture is put back, so later cases see the
        // table without the item. A case that needs that item has to stand before its removal.
        if (c.op == Remove) {
            Json gone(config::findItem(image, c.table, c.id), cJSON_Delete);
            EXPECT_EQ(gone, nullptr);
            continue;
        }
        // The item is where it belongs, under the id given back, and reads
        // back as it was given.
        Json found(config::findItem(image, c.table, id), cJSON_Delete);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(id, cJSON_GetObjectItem(found.get(), "id")->valuestring);
        // Only the fields that were given are compared. An item sent without a priority therefore
        // passes whatever the stored device reports for it.
        for (const cJSON *field = item->child; field; field = field->next) {
            // A given id is ignored by the change, so it may differ from the id the stored item
            // has.
            if (std::strcmp(field->string, "id") == 0) continue;
            EXPECT_TRUE(cJSON_Compare(field, cJSON_GetObjectItem(found.get(), field->string), true)) << field->string;
        }
        if (c.table == "ip_port_filter") {
            const auto &records = image.tables[store::kIpPortFilter.count];
            // An added rule is looked for past the old end: with 3 rules it must be at index 3 of
            // 4. Replacements are looked for at 0, since the successful ones here all name the
            // first rule; one that names another needs its own index.
            const size_t at = c.op == Add ? count : 0;
            ASSERT_EQ(records.size(), c.op == Add ? count + 1 : count);
            // Ties the id handed to the caller to the bytes really stored, not just to what
            // findItem reports.
            EXPECT_EQ(identity("ip_port_filter", records[at]), id);
        }
        // Undoes the add or replace, so that first still names the rule at index 0 in the next
        // case.
        image = before;
    }
}

// Starts from the two devices of the fill and adds six more, which makes eight. The ninth must be
// turned away by the size of the list and not by an error in its fields.
TEST_F(Resources, TheMacQosListHoldsWhatTheHookLetsItGrowTo) {
    std::string id;
    std::vector<config::ItemError> errors;
    // The number is also the count the list reaches, 3 to 8. It has to stay a single digit,
    // because the text before it already supplies the leading 0 of the last octet.
    for (int i = 3; i <= 8; ++i) {
        Json item = parse(R"({"macAddress": "02:00:00:00:00:0)" + std::to_string(i) + R"(", "priority": "1"})");
        ASSERT_EQ(config::addItem(image, "mac_qos", item.get(), id, errors), config::ItemChange::Done) << i;
    }
    // The identity of a device is over its text in the stored list.
    char expected[config::kRuleIdentityLength + 1];
    // The length 19 is the 17 characters of the address plus the two of #1. Neither a closing NUL
    // nor the separator between devices is part of it.
    config::ruleIdentity("mac_qos", "02:00:00:00:00:08#1", 19, expected);
    EXPECT_EQ(id, expected);
    Json ninth = parse(R"({"macAddress": "02:00:00:00:00:09"})");
    // A full list is told by the result alone, so the error list, shared by all the adds above,
    // must still be empty.
    EXPECT_EQ(config::addItem(image, "mac_qos", ninth.get(), id, errors), config::ItemChange::Full);
    EXPECT_TRUE(errors.empty());
    Json list(config::tableResource(image, "mac_qos"), cJSON_Delete);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(list.get(), "items")), 8);
}

// Checks the list of table names at both ends, a name that is no table, and then the switch and
// item count of four tables.
TEST_F(Resources, TablesAreListedWithTheirSwitch) {
    ASSERT_EQ(config::resourceTableCount(), 7u);
    EXPECT_EQ(config::resourceTableName(0), "port_forward");
    EXPECT_EQ(config::resourceTableName(6), "mac_qos");
    EXPECT_FALSE(config::isResourceTable("firewall_rules"));
    EXPECT_EQ(config::tableResource(image, "firewall_rules"), nullptr);
    // The counts follow from the set-up: 3 rules after the cut, 255 in the tables left full, 2
    // devices in the list. The fill turns on the IP/port filter's switch and sets none named for
    // the other three tables.
    const struct {
        const char *table;
        bool enabled;
        int items;
    } rows[] = {
        {"ip_port_filter", true, 3}, {"port_forward", false, 255}, {"schedule", true, 255}, {"mac_qos", false, 2}};
    for (const auto &row : rows) {
        Json node(config::tableResource(image, row.table), cJSON_Delete);
        EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItem(node.get(), "enabled")), row.enabled) << row.table;
        EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(node.get(), "items")), row.items) << row.table;
    }
}

// Reads the settings as they are, tries bodies that must change nothing, then sets three at once
// and checks that the others kept their values.
TEST_F(Resources, SettingsAreSetAllOrNothing) {
    // Kept to the end as the reference for the last comparison. The values expected below come
    // from the fill; the port is its 8080 and the address its four bytes 192, 168, 1, 50 as text.
    Json all(config::settingsResource(image), cJSON_Delete);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(all.get(), "wanPingFilter")));
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(all.get(), "pptpPassThru")));
    EXPECT_EQ(cJSON_GetObjectItem(all.get(), "remotePort")->valuedouble, 8080);
    EXPECT_STREQ(cJSON_GetObjectItem(all.get(), "dmzAddress")->valuestring, "192.168.1.50");

    // The first body has a good setting before a bad one, so setting them one by one as they are
    // read would show up as a change. 65536 is one over the range. The slash in a/b is written ~1,
    // as JSON Pointer requires, or it would read as two steps.
    const struct {
        const char *body;
        std::vector<std::pair<std::string, std::string>> errors;
    } bad[] = {
        {R"({"wanPingFilter": false, "dmzAddress": "10.0.0"})", {{"/dmzAddress", "not an IPv4 address"}}},
        {R"({"wanPingFilter": 0})", {{"/wanPingFilter", "not true or false"}}},
        {R"({"remotePort": 65536, "a/b": 1})", {{"/remotePort", "not in 0..65535"}, {"/a~1b", "unknown setting"}}},
        {R"(["wanPingFilter"])", {{"", "not a JSON object"}}},
    };
    // One copy is enough for all the bodies, since none of them may change the picture.
    const apmib::StoreImage before = image;
    for (const auto &row : bad) {
        Json body = parse(row.body);
        std::vector<config::ItemError> errors;
        EXPECT_FALSE(config::setSettings(image, body.get(), errors)) << row.body;
        std::vector<std::pair<std::string, std::string>> named;
        for (const auto &e : errors) named.emplace_back(e.pointer, e.error);
        EXPECT_EQ(named, row.errors) << row.body;
        EXPECT_EQ(image.values, before.values) << row.body;
    }

    Json body = parse(R"({"wanPingFilter": false, "dmzAddress": "10.0.0.5", "ruid": "box"})");
    std::vector<config::ItemError> errors;
    ASSERT_TRUE(config::setSettings(image, body.get(), errors));
    Json after(config::settingsResource(image), cJSON_Delete);
    for (const char *changed : {"wanPingFilter", "dmzAddress", "ruid"}) {
        EXPECT_TRUE(cJSON_Compare(cJSON_GetObjectItem(after.get(), changed), cJSON_GetObjectItem(body.get(), changed), true))
            << changed;
        // Puts the old value back into the new object, so that whatever still differs is a setting
        // the body did not name. The value is duplicated because the object takes ownership of
        // what it is given, while the reference keeps its own. The replacement stays at the same
        // place, which the comparison of printed text relies on.
        cJSON_ReplaceItemInObject(after.get(), changed, cJSON_Duplicate(cJSON_GetObjectItem(all.get(), changed), true));
    }
    EXPECT_EQ(printed(after.get()), printed(all.get())) << "the settings not named are kept";
}

}  // namespace
