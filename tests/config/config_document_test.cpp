// The configuration document and the history's words, from a real store.
#include "config/document.h"
#include "tests/config/store_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using storetest::StoreFile;

// cJSON_Print returns a heap string that the caller must free, or null on failure. The text is
// copied before the free, and a failure leaves it empty.
struct Printed {
    std::string text;
    explicit Printed(const cJSON *node) {
        char *p = cJSON_Print(node);
        text = p ? p : "";
        std::free(p);
    }
};

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
// Holds null when the text is not JSON; otherwise the deleter frees the whole tree.
Json parse(const std::string &text) { return Json(cJSON_Parse(text.c_str()), cJSON_Delete); }

// Takes the store's content out as a document and back in. The document is built from committed(),
// so a test commits its changes before it exports them.
class Document : public StoreFile {
protected:
    std::string exported() {
        Json doc(config::documentOf(committed()), cJSON_Delete);
        return Printed(doc.get()).text;
    }
    // Imports text into the store and commits; the errors it met.
    std::vector<config::ItemError> import(const std::string &text) {
        std::vector<config::ItemError> errors;
        apmib::StoreImage image;
        Json doc = parse(text);
        // A document that is turned down ends here, before anything is written or committed. The
        // test of bad documents relies on this to find the store and its version unchanged.
        if (!config::imageOf(doc.get(), image, errors)) return errors;
        std::string why;
        // EXPECT rather than ASSERT, because ASSERT can be used only in a function that returns
        // void.
        EXPECT_TRUE(config::writeDifferences(image, why)) << why;
        // Runs even when there was no difference to write; the round trip test checks that such a
        // commit makes no new version.
        commit();
        return errors;
    }
};

TEST_F(Document, FullTablesRoundTripThroughAnotherStore) {
    fillEverything();
    commit();
    const std::string first = exported();
    // Taken now, since the first store is closed before the comparison.
    const apmib::StoreImage original = committed();
    // Checks the fixture itself: without a record that needs "raw", the round trip would say
    // nothing about bytes outside the named fields.
    ASSERT_NE(first.find("\"raw\""), std::string::npos) << "the fixture holds records beyond their fields";
    // A URL text over its creation time needs no raw: the time keeps what is left.
    Json doc = parse(first);
    const cJSON *urls = cJSON_GetObjectItem(cJSON_GetObjectItem(doc.get(), "tables"), "url_filter");
    for (const cJSON *item = urls->child; item; item = item->next)
        EXPECT_FALSE(cJSON_HasObjectItem(item, "raw")) << cJSON_GetObjectItem(item, "text")->valuestring;
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(urls, 1), "createTime")->valuestring, "-24 00:02:00");

    // Into an empty store, and out again: the same document, the same bytes.
    apmib_request_end();
    // The request is ended before the store is closed and a new one begun after the other file is
    // open, so that everything below works on other.db.
    apmib_close();
    ASSERT_EQ(apmib_open(path("other.db").c_str(), 0), 1);
    apmib_request_begin();
    EXPECT_TRUE(import(first).empty());
    EXPECT_EQ(exported(), first);
    // The records are compared as well as the text, because a byte that the document failed to
    // show would be missing from both exports alike.
    const apmib::StoreImage copy = committed();
    EXPECT_EQ(copy.tables, original.tables);

    // The same document again changes nothing, and makes no version.
    const unsigned version = apmib_version();
    EXPECT_TRUE(import(first).empty());
    EXPECT_EQ(apmib_version(), version);
}

// Every item names its rule first, by the identity sysconf writes beside
// the rule; an import takes no notice of it.
TEST_F(Document, EveryItemCarriesItsIdentityFirst) {
    fillEverything();
    commit();
    const apmib::StoreImage image = committed();
    Json doc = parse(exported());
    const cJSON *tablesNode = cJSON_GetObjectItem(doc.get(), "tables");
    size_t count = 0;
    // Goes through the model's own list of tables, so a table added there is checked here without
    // a change to the test.
    const config::TableModel *rows = config::tables(count);
    for (size_t t = 0; t < count; ++t) {
        const std::vector<apmib::Bytes> &records = image.tables.at(rows[t].storeId);
        const cJSON *items = cJSON_GetObjectItem(tablesNode, std::string(rows[t].name).c_str());
        // The loop below finds items by the record's index, so the two counts must agree first. An
        // absent table would give a size of 0.
        ASSERT_EQ(static_cast<size_t>(cJSON_GetArraySize(items)), records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            char id[config::kRuleIdentityLength + 1];
            config::ruleIdentity(rows[t].name, records[i].data(), records[i].size(), id);
            // child is the first member in document order. A lookup by name would find "id"
            // anywhere in the item and could not show that it comes first.
            const cJSON *first = cJSON_GetArrayItem(items, static_cast<int>(i))->child;
            ASSERT_STREQ(first->string, "id");
            ASSERT_STREQ(first->valuestring, id) << rows[t].name << " " << i;
        }
    }
    const cJSON *qos = cJSON_GetObjectItem(tablesNode, "mac_qos");
    // Device entries are checked apart from the loop above, since their identity is taken from a
    // text, the address and a number joined by #, and not from a record's bytes. strlen keeps the
    // closing NUL out of it.
    const char *texts[] = {"00:11:22:33:44:55#1", "66:77:88:99:aa:bb#2"};
    ASSERT_EQ(cJSON_GetArraySize(qos), 2);
    for (int i = 0; i < 2; ++i) {
        char id[config::kRuleIdentityLength + 1];
        config::ruleIdentity(config::kMacQosTable, texts[i], std::strlen(texts[i]), id);
        EXPECT_STREQ(cJSON_GetArrayItem(qos, i)->child->string, "id");
        EXPECT_STREQ(cJSON_GetArrayItem(qos, i)->child->valuestring, id);
    }

    // A stale or made-up id changes nothing of what is imported.
    cJSON *rule = cJSON_GetArrayItem(cJSON_GetObjectItem(tablesNode, "ip_port_filter"), 0);
    // One id becomes a different string and another a number, so neither its content nor its type
    // may matter to the import.
    cJSON_ReplaceItemInObject(rule, "id", cJSON_CreateString("not an identity"));
    cJSON_ReplaceItemInObject(cJSON_GetArrayItem(qos, 0), "id", cJSON_CreateNumber(7));
    apmib::StoreImage imported;
    std::vector<config::ItemError> errors;
    ASSERT_TRUE(config::imageOf(doc.get(), imported, errors));
    EXPECT_EQ(imported.tables, image.tables);
}

// A schema 1 document (older field names, switches as 0 or 1, no ids)
// restores the same store a schema 2 one does; schema 2 takes neither.
TEST_F(Document, ASchema1DocumentStillRestores) {
    fillEverything();
    commit();
    const apmib::StoreImage image = committed();
    // The schema 1 document is made from a current export by turning back each difference: the
    // schema number, the switches, the field names and the ids.
    Json doc = parse(exported());
    cJSON_ReplaceItemInObject(doc.get(), "schema", cJSON_CreateNumber(1));
    for (cJSON *s = cJSON_GetObjectItem(doc.get(), "settings")->child; s; s = s->next)
        if (cJSON_IsBool(s)) {
            // Read before the type is overwritten, because cJSON keeps true and false in the type
            // itself. Changing the node in place leaves its name and position as they were.
            const bool on = cJSON_IsTrue(s);
            s->type = cJSON_Number;
            cJSON_SetNumberValue(s, on ? 1 : 0);
        }
    // Each row gives a table, the field's present name and its schema 1 name. A table with two
    // renamed fields, such as schedule, has two rows, and both are applied to each of its items.
    const struct {
        const char *table, *name, *schema1;
    } renames[] = {{"ip_port_filter", "ipAddress", "ipAddr"}, {"mac_filter", "macAddress", "macAddr"},
                   {"ip_qos", "downBandwidth", "dwBandwidth"},  {"schedule", "ipAddress", "ipAddr"},
                   {"schedule", "macAddress", "macAddr"}};
    cJSON *tablesNode = cJSON_GetObjectItem(doc.get(), "tables");
    for (cJSON *table = tablesNode->child; table; table = table->next)
        for (cJSON *item = table->child; item; item = item->next) {
            cJSON_DeleteItemFromObject(item, "id");
            for (const auto &r : renames)
                if (std::strcmp(table->string, r.table) == 0) {
                    // The node itself is moved, so its value stays exactly as exported. It ends up
                    // last in the item, which means that the import has to find fields by name and
                    // not by position.
                    cJSON *value = cJSON_DetachItemFromObject(item, r.name);
                    // A null here means that the list of renames no longer fits what is exported.
                    ASSERT_NE(value, nullptr) << r.table << " " << r.name;
                    cJSON_AddItemToObject(item, r.schema1, value);
                }
        }
    const std::string schema1 = Printed(doc.get()).text;
    // cJSON_Print puts a tab between the colon and the value, hence the \t in the text searched
    // for.
    ASSERT_NE(schema1.find("\"wanPingFilter\":\t1"), std::string::npos) << "a switch written 0 or 1";

    apmib::StoreImage restored;
    std::vector<config::ItemError> errors;
    ASSERT_TRUE(config::imageOf(doc.get(), restored, errors)) << errors.front().pointer << ": " << errors.front().error;
    EXPECT_EQ(restored.tables, image.tables);
    for (const auto &[id, bytes] : restored.values) {
        // A value that the first store lacks counts as zeros, and a shorter one is filled up with
        // zeros to the restored length. Without this, a setting never stored would differ from the
        // same setting restored as 0.
        apmib::Bytes held = image.values.count(id) ? image.values.at(id) : apmib::Bytes{};
        held.resize(bytes.size(), 0);
        EXPECT_EQ(bytes, held) << "value " << id;
    }

    // The same document called schema 2: each old name and 0/1 switch is named.
    cJSON_ReplaceItemInObject(doc.get(), "schema", cJSON_CreateNumber(2));
    errors.clear();
    EXPECT_FALSE(config::imageOf(doc.get(), restored, errors));
    size_t oldNames = 0, switches = 0;
    for (const auto &e : errors) {
        // Adds 1 for each match, so the checks below ask for exactly one error of each kind and
        // not merely for its presence. The other renamed fields and switches give errors too,
        // which are not counted here.
        oldNames += e.pointer == "/tables/ip_port_filter/0/ipAddr" && e.error == "unknown field";
        switches += e.pointer == "/settings/wanPingFilter" && e.error == "not true or false";
    }
    EXPECT_EQ(oldNames, 1u);
    EXPECT_EQ(switches, 1u);
}

// Puts four mistakes into one otherwise good document, to show that reading goes on past the first
// and reports them all.
TEST_F(Document, ABadDocumentNamesEachItemAndWritesNothing) {
    add(store::kIpPortFilter, ipRule(1));
    commit();
    const std::string good = exported();
    Json doc = parse(good);
    cJSON *rule = cJSON_GetArrayItem(cJSON_GetObjectItem(cJSON_GetObjectItem(doc.get(), "tables"), "ip_port_filter"), 0);
    // Above 65535, the highest port.
    cJSON_ReplaceItemInObject(rule, "portFrom", cJSON_CreateNumber(70000));
    cJSON_ReplaceItemInObject(rule, "ipAddress", cJSON_CreateString("192.168.1"));
    cJSON_ReplaceItemInObject(cJSON_GetObjectItem(doc.get(), "settings"), "wanPingFilter", cJSON_CreateString("on"));
    // The array is empty on purpose: the name alone must be refused, even with no item to look at.
    cJSON_AddItemToObject(cJSON_GetObjectItem(doc.get(), "tables"), "firewall_rules", cJSON_CreateArray());

    const unsigned version = apmib_version();
    const auto errors = import(Printed(doc.get()).text);
    struct Expected {
        const char *pointer;
        const char *error;
    };
    const Expected expected[] = {
        {"/settings/wanPingFilter", "not true or false"},
        {"/tables/firewall_rules", "unknown table"},
        {"/tables/ip_port_filter/0/ipAddress", "not an IPv4 address"},
        {"/tables/ip_port_filter/0/portFrom", "not in 0..65535"},
    };
    // The expected errors all differ, so an equal count together with each of them found leaves no
    // room for an unexpected one. Their order is left open.
    ASSERT_EQ(errors.size(), std::size(expected));
    for (const Expected &e : expected) {
        bool found = false;
        for (const auto &got : errors) found |= got.pointer == e.pointer && got.error == e.error;
        EXPECT_TRUE(found) << e.pointer << ": " << e.error;
    }
    // The items that were in order must not have been written either: the export is the same to
    // the byte and no version was made.
    EXPECT_EQ(exported(), good);
    EXPECT_EQ(apmib_version(), version);
}

// Tries a document that is no object, one with the right sections but nothing in them, and an
// empty object. The second matters most: missing settings and tables must be refused, not read as
// zeros or as empty tables.
TEST_F(Document, RefusesWhatIsNotTheWholeConfiguration) {
    for (const char *text : {"[]", "{\"schema\": 2, \"settings\": {}, \"tables\": {}}", "{}"}) {
        apmib::StoreImage image;
        std::vector<config::ItemError> errors;
        Json doc = parse(text);
        EXPECT_FALSE(config::imageOf(doc.get(), image, errors)) << text;
        EXPECT_FALSE(errors.empty()) << text;
        // A refusal must not leave a partly filled image behind.
        EXPECT_TRUE(image.values.empty() && image.tables.empty());
    }
}

// History shows each change as it was and as it is, and a schedule's days by name.
TEST_F(Document, ChangesSayWhatTheyWereAndAre) {
    const apmib::StoreImage empty = committed();
    ScheduleEntry bedtime{};
    // The bytes between stay zero from the initializer, which gives 02:00:00:00:00:01.
    bedtime.macAddr[0] = 0x02, bedtime.macAddr[5] = 0x01;
    // Days are numbered from 1 for Monday to 7 for Sunday, so this reads "Mon Tue Wed Thu Sun"
    // below.
    std::snprintf(bedtime.weekDays, sizeof bedtime.weekDays, "1,2,3,4,7");
    std::snprintf(bedtime.startTime, sizeof bedtime.startTime, "21:00");
    std::snprintf(bedtime.endTime, sizeof bedtime.endTime, "07:00");
    add(store::kSchedule, bedtime);
    add(store::kIpPortFilter, ipRule(23));
    setInt(store::kIpQosUplink, 5000);
    commit();
    const apmib::StoreImage added = committed();
    // The changes come with the setting first and the tables after it, not in the order they were
    // made: the uplink was set last but is words[0], and the schedule was added before the rule
    // but is words[2].
    const std::vector<config::ChangeWords> words = config::describeChangeWords(empty, added);
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0].summary, "IP QoS uplink: 5000 kbit/s");
    EXPECT_EQ(std::make_pair(words[0].before, words[0].after), std::make_pair(std::string("0 kbit/s"), std::string("5000 kbit/s")));
    // An added rule has no earlier state, so its before is empty, whereas a setting shows its old
    // value of 0.
    EXPECT_EQ(std::make_pair(words[1].before, words[1].after), std::make_pair(std::string(""), std::string("192.168.1.23 TCP+UDP 103-466")));
    EXPECT_EQ(words[2].after, "0 02:00:00:00:00:01 Mon Tue Wed Thu Sun 21:00-07:00");  // a MAC schedule, port 0

    IpPortFilterEntry edited = ipRule(23, '0');
    edited.portTo = 500;
    const IpPortFilterEntry was = ipRule(23);
    // A modification is passed as two records back to back, the old one first and then the new
    // one.
    uint8_t both[2 * sizeof was];
    std::memcpy(both, &was, sizeof was);
    std::memcpy(both + sizeof was, &edited, sizeof edited);
    ASSERT_EQ(apmib_set(store::kIpPortFilter.modify(), both), 1);
    commit();
    const std::vector<config::ChangeWords> edit = config::describeChangeWords(added, committed());
    ASSERT_EQ(edit.size(), 1u);
    // The rule is named by what it was: it still reads 103-466 although its portTo is now 500.
    // Before and after, checked next, list only the fields that changed.
    EXPECT_EQ(edit[0].summary, "IP/port filter: rule 192.168.1.23 TCP+UDP 103-466 changed: portTo 500, switched off");
    EXPECT_EQ(std::make_pair(edit[0].before, edit[0].after), std::make_pair(std::string("portTo 466, on"), std::string("portTo 500, off")));
}

TEST_F(Document, ChangesAreWordedItemByItem) {
    apmib::StoreImage before = committed();
    add(store::kIpPortFilter, ipRule(23));
    add(store::kIpPortFilter, ipRule(24));
    setInt(store::kWanPingFilter, 1);
    setInt(store::kIpQosUplink, 5000);
    // The number after # comes out as a word in the history: 2 reads as "ultra" below.
    char list[256] = "00:11:22:33:44:55#2";
    apmib_set(store::kMacQosList, list);
    commit();
    apmib::StoreImage after = committed();
    // A local copy that is never stored, so it tests the wording alone and does not appear among
    // the changes below.
    IpPortFilterEntry r = ipRule(23);
    r.protocol = 1, r.portFrom = 80, r.portTo = 443;
    EXPECT_EQ(config::itemWords(*config::findTable(config::kIpPortFilterTable), reinterpret_cast<uint8_t *>(&r)),
              "192.168.1.23 TCP 80-443");

    // The rule's number shows in the address and moves both ports along: 23 gives 103-466 and 24
    // gives 104-467.
    const std::vector<std::string> expected = {
        "WAN ping filter: on",
        "IP QoS uplink: 5000 kbit/s",
        "IP/port filter: rule 192.168.1.23 TCP+UDP 103-466 added",
        "IP/port filter: rule 192.168.1.24 TCP 104-467 added",
        "MAC QoS: device 00:11:22:33:44:55 ultra added",
    };
    EXPECT_EQ(config::describeChanges(before, after), expected);

    // A rule switched off in place is one change, not a removal and an add.
    const IpPortFilterEntry on = ipRule(23), off = ipRule(23, '0');
    uint8_t both[2 * sizeof on];
    std::memcpy(both, &on, sizeof on);
    std::memcpy(both + sizeof on, &off, sizeof off);
    ASSERT_EQ(apmib_set(store::kIpPortFilter.modify(), both), 1);
    commit();
    EXPECT_EQ(config::describeChanges(after, committed()),
              std::vector<std::string>{"IP/port filter: rule 192.168.1.23 TCP+UDP 103-466 changed: switched off"});

    // Fields changed in place are named one after another; an emptied text shows as "".
    const apmib::StoreImage switchedOff = committed();
    // Starts from the switched-off rule, because that is what the store now holds and the old half
    // of the pair has to be that record.
    IpPortFilterEntry edited = off;
    edited.portTo = 500;
    // A comment of "0" stands for an empty one, which is why the history shows it as "".
    std::snprintf(edited.comment, sizeof edited.comment, "0");
    std::memcpy(both, &off, sizeof off);
    std::memcpy(both + sizeof off, &edited, sizeof edited);
    ASSERT_EQ(apmib_set(store::kIpPortFilter.modify(), both), 1);
    commit();
    EXPECT_EQ(config::describeChanges(switchedOff, committed()),
              std::vector<std::string>{"IP/port filter: rule 192.168.1.23 TCP+UDP 103-466 changed: portTo 500, comment \"\""});
}

TEST(FieldChecks, ParseRangeAndLength) {
    const config::TableModel &t = *config::findTable(config::kIpPortFilterTable);
    struct Case {
        const char *field;
        const char *text;
        bool good;
    };
    // The longest comment accepted; one of 63 characters is refused further down.
    const std::string longestComment(62, 'c');
    // Limits are tried on both sides, such as port 65535 and 65536. The other refusals are near
    // misses: an address one octet short, a protocol in lower case, the letter o in a number, and
    // 1 for a switch that wants true.
    const Case cases[] = {
        {"ipAddress", "192.168.1.23", true}, {"ipAddress", "192.168.1.256", false}, {"ipAddress", "1.2.3", false},
        {"protocol", "TCP+UDP", true},    {"protocol", "tcp", false},         {"portFrom", "65535", true},
        {"portFrom", "65536", false},     {"portFrom", "8o", false},          {"comment", longestComment.c_str(), true},
        {"enabled", "true", true},        {"enabled", "1", false},
    };
    for (const Case &c : cases) {
        std::string why;
        EXPECT_EQ(config::checkFieldText(*config::findField(t, c.field), c.text, why), c.good) << c.field << " " << c.text;
        // The reason must be given exactly when the text is refused, so each case starts with an
        // empty why.
        EXPECT_EQ(why.empty(), c.good) << why;
    }
    std::string why;
    EXPECT_FALSE(config::checkFieldText(*config::findField(t, "comment"), std::string(63, 'c'), why));
    EXPECT_EQ(why, "longer than 62 bytes");
    // A MAC address may also be typed without its colons.
    EXPECT_TRUE(config::checkFieldText(*config::findField(*config::findTable(config::kMacFilterTable), "macAddress"),
                                       "001122aabbcc", why));
    EXPECT_FALSE(config::checkSettingText(*config::findSetting("remotePort"), "-1", why));
    EXPECT_TRUE(config::checkSettingText(*config::findSetting("dmzAddress"), "10.0.0.5", why));
}

}  // namespace
