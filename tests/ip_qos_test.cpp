// IP QoS hooks: the switch with its speeds, the rule record's bytes, the
// whole state as one cJSON array, deletion by marker.
#include "qos/ip_qos.h"
#include "tests/module_host.h"
#include "tests/store_faults.h"

#include <cstring>
#include <string>

namespace {

using testhost::Call;
using testhost::ModuleHost;

// Tests the hooks mostly against each other: what a set or delete call stores is read back through
// the get hook, and the raw records are compared where the listing cannot show a byte. Read faults
// are cleared after each test, before the base class takes the host down, so that a fault set for
// one test cannot reach the next.
class IpQos : public ModuleHost {
protected:
    void TearDown() override {
        store_faults::reset();
        ModuleHost::TearDown();
    }
    // Adds through the hook itself, so each rule also costs a reload, and tests that count reloads
    // must take their starting value afterwards. The comment is what identifies a rule later.
    void addRules(std::initializer_list<const char *> comments) {
        for (const char *comment : comments) call("setIpQosRules", {{"ipStart", "192.168.1.10"}, {"comment", comment}});
    }
};

// The three numbers are the whole state expected after the call, including values the call should
// have left alone.
struct SwitchCase {
    const char *intent;
    testhost::Fields fields;
    int enable, uplink, downlink;
};

// The cases build on each other and their order matters: "off" sends 5 and 6 but must still show
// the 2000 and 3000 stored before it. In the last case 12ab is read as 12, the missing downlink
// becomes 1000000, and the switch is kept as 7, not turned into 1.
TEST_F(IpQos, SwitchOffKeepsTheSpeedsAndSwitchOnDefaultsThemTo1000000) {
    const SwitchCase cases[] = {
        {"on with speeds stores all three", {{"enable", "1"}, {"manualUplinkSpeed", "2000"}, {"manualDownlinkSpeed", "3000"}},
         1, 2000, 3000},
        {"off stores only the switch", {{"enable", "0"}, {"manualUplinkSpeed", "5"}, {"manualDownlinkSpeed", "6"}},
         0, 2000, 3000},
        {"on without speeds stores 1000000 for both", {{"enable", "1"}}, 1, 1000000, 1000000},
        {"no field at all switches off and keeps the speeds", {}, 0, 1000000, 1000000},
        {"any nonzero switch counts as on", {{"enable", "7"}, {"manualUplinkSpeed", "12ab"}}, 7, 12, 1000000},
    };
    int calls = 0;
    for (const SwitchCase &sc : cases) {
        const Call c = call("setIpQos", sc.fields);
        ++calls;
        EXPECT_EQ(c.result, 0) << sc.intent;
        EXPECT_EQ(c.first + " " + c.second, "0 reserv") << sc.intent;
        EXPECT_EQ(c.commitsAtAnswer, c.commitsBefore + 1) << sc.intent;
        // The reload count runs on through the loop, so this also shows that the get calls in
        // between cause none.
        EXPECT_EQ(c.reloadsAtAnswer, calls) << sc.intent << ": reload before the answer";

        auto json = testhost::parseJson(call("getIpQosRules").text);
        ASSERT_TRUE(json) << sc.intent;
        const cJSON *settings = cJSON_GetArrayItem(json.get(), 0);
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(settings, "enable")->valuedouble, sc.enable) << sc.intent;
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(settings, "manualUpSpeed")->valuedouble, sc.uplink) << sc.intent;
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(settings, "manualDwSpeed")->valuedouble, sc.downlink) << sc.intent;
    }
}

// The 184 bytes a rule is to be stored as, written out independently of
// the record type.
std::string ruleBytes(const std::string &comment, const unsigned char ipStart[4], const unsigned char ipEnd[4],
                      uint32_t up, uint32_t down) {
    // Starts from zeros, so a byte not set below is expected to be zero in the store too. The
    // comment may have at most 15 characters here: byte 15 stays its NUL, and byte 16 already
    // belongs to the next field.
    std::string b(184, '\0');
    b.replace(0, comment.size(), comment);
    b[16] = 1;
    b[23] = 4;
    for (int i = 0; i < 4; ++i) {
        b[27 + i] = static_cast<char>(ipStart[i]);
        b[31 + i] = static_cast<char>(ipEnd[i]);
        // Low byte first, whatever the machine: 512 is 0x200 and gives 00 02 00 00. The four-byte
        // fields start at odd offsets (27, 31, 35, 39), so the record has no padding to align
        // them.
        b[35 + i] = static_cast<char>(up >> (8 * i));
        b[39 + i] = static_cast<char>(down >> (8 * i));
    }
    b[172] = static_cast<char>(0xFF);
    return b;
}

struct RuleCase {
    const char *intent;
    testhost::Fields fields;
    std::string bytes;
    const char *listed;  // "ip", "upBandwidth", "dwBandwidth", "comment" as listed
};

// Rules pile up over the cases, so the newest is the last record in the table. In the listing it
// is item number "added", because item 0 is the settings object.
TEST_F(IpQos, AddStoresTheRecordWithItsFixedBytesAndListsItUnsigned) {
    const unsigned char lan10[4] = {192, 168, 1, 10}, lan20[4] = {192, 168, 1, 20}, none[4] = {0, 0, 0, 0};
    const RuleCase cases[] = {
        {"a range with bandwidths and a comment",
         {{"ipStart", "192.168.1.10"}, {"ipEnd", "192.168.1.20"}, {"upBandwidth", "512"}, {"dwBandwidth", "2048"},
          {"comment", "kids"}},
         ruleBytes("kids", lan10, lan20, 512, 2048), "192.168.1.10-192.168.1.20 512 2048 kids"},
        {"a comment of 16 characters is cut to 15",
         {{"ipStart", "192.168.1.10"}, {"ipEnd", "192.168.1.20"}, {"comment", "0123456789abcdef"}},
         ruleBytes("0123456789abcde", lan10, lan20, 0, 0), "192.168.1.10-192.168.1.20 0 0 0123456789abcde"},
        {"-1 is stored as all ones and listed unsigned",
         {{"ipStart", "192.168.1.10"}, {"ipEnd", "192.168.1.20"}, {"upBandwidth", "-1"}, {"dwBandwidth", "-2"}},
         ruleBytes("", lan10, lan20, 0xFFFFFFFFu, 0xFFFFFFFEu), "192.168.1.10-192.168.1.20 4294967295 4294967294 "},
        {"addresses that do not parse and no fields give zeros",
         {{"ipStart", "not an address"}}, ruleBytes("", none, none, 0, 0), "0.0.0.0-0.0.0.0 0 0 "},
    };
    int added = 0;
    for (const RuleCase &rc : cases) {
        const Call c = call("setIpQosRules", rc.fields);
        ++added;
        EXPECT_EQ(c.result, 0) << rc.intent;
        EXPECT_EQ(c.first + " " + c.second, "0 reserv") << rc.intent;
        EXPECT_EQ(c.reloadsAtAnswer, added) << rc.intent << ": reload before the answer";
        const auto rules = entries<IpQosEntry>(store::kIpQos);
        ASSERT_EQ(static_cast<int>(rules.size()), added) << rc.intent;
        // The length is given because the record is full of NULs, at which a plain string would
        // stop. Comparing with the 184 expected bytes also fixes the size of the record type.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&rules.back()), sizeof(IpQosEntry)), rc.bytes)
            << rc.intent;

        auto json = testhost::parseJson(call("getIpQosRules").text);
        ASSERT_TRUE(json) << rc.intent;
        const cJSON *rule = cJSON_GetArrayItem(json.get(), added);
        ASSERT_TRUE(rule) << rc.intent;
        char listed[128];
        // The bandwidths are read as doubles because cJSON's integer member stops at the largest
        // int, while -1 has to be listed as 4294967295.
        std::snprintf(listed, sizeof listed, "%s %.0f %.0f %s",
                      cJSON_GetObjectItemCaseSensitive(rule, "ip")->valuestring,
                      cJSON_GetObjectItemCaseSensitive(rule, "upBandwidth")->valuedouble,
                      cJSON_GetObjectItemCaseSensitive(rule, "dwBandwidth")->valuedouble,
                      cJSON_GetObjectItemCaseSensitive(rule, "comment")->valuestring);
        EXPECT_STREQ(listed, rc.listed) << rc.intent;
    }
}

// Compares the exact text, so key order, tabs and line breaks count as well as the values. The
// first half covers an empty store, the second one with two rules.
TEST_F(IpQos, GetIsTheSettingsObjectThenOneObjectPerRule) {
    EXPECT_EQ(call("getIpQosRules").text,
              "[{\n"
              "\t\t\"enable\":\t0,\n"
              "\t\t\"manualUpSpeed\":\t0,\n"
              "\t\t\"manualDwSpeed\":\t0,\n"
              "\t\t\"lanIp\":\t\"192.168.1.1\",\n"
              "\t\t\"lanNetmask\":\t\"255.255.255.0\",\n"
              "\t\t\"gigaBitBt\":\t1,\n"
              "\t\t\"wanGigabitBt\":\t0\n"
              "\t}]")
        << "with no rules the array holds the settings object alone";

    ASSERT_EQ(ruvo_set_lan("10.0.0.1", "255.0.0.0"), 1);
    call("setIpQos", {{"enable", "1"}, {"manualUplinkSpeed", "100"}, {"manualDownlinkSpeed", "200"}});
    call("setIpQosRules", {{"ipStart", "192.168.1.10"}, {"ipEnd", "192.168.1.20"}, {"upBandwidth", "512"},
                           {"dwBandwidth", "2048"}, {"comment", "a\"b"}});
    // Sent without bandwidths or comment: these must still be listed, as 0 and an empty text, not
    // left out.
    call("setIpQosRules", {{"ipStart", "10.0.0.5"}, {"ipEnd", "10.0.0.6"}});
    const Call c = call("getIpQosRules");
    // Put back by hand, since this fixture does not save the LAN settings, and before the checks,
    // so that later tests find the usual address whatever the outcome.
    ruvo_set_lan("192.168.1.1", "255.255.255.0");
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.text,
              "[{\n"
              "\t\t\"enable\":\t1,\n"
              "\t\t\"manualUpSpeed\":\t100,\n"
              "\t\t\"manualDwSpeed\":\t200,\n"
              "\t\t\"lanIp\":\t\"10.0.0.1\",\n"
              "\t\t\"lanNetmask\":\t\"255.0.0.0\",\n"
              "\t\t\"gigaBitBt\":\t1,\n"
              "\t\t\"wanGigabitBt\":\t0\n"
              "\t}, {\n"
              "\t\t\"idx\":\t1,\n"
              "\t\t\"ip\":\t\"192.168.1.10-192.168.1.20\",\n"
              "\t\t\"upBandwidth\":\t512,\n"
              "\t\t\"dwBandwidth\":\t2048,\n"
              "\t\t\"comment\":\t\"a\\\"b\",\n"
              "\t\t\"delRuleName\":\t\"delRule0\"\n"
              "\t}, {\n"
              "\t\t\"idx\":\t2,\n"
              "\t\t\"ip\":\t\"10.0.0.5-10.0.0.6\",\n"
              "\t\t\"upBandwidth\":\t0,\n"
              "\t\t\"dwBandwidth\":\t0,\n"
              "\t\t\"comment\":\t\"\",\n"
              "\t\t\"delRuleName\":\t\"delRule1\"\n"
              "\t}]");
}

// With three rules the last marker is delRule2, so delRule3 matches nothing. Two rules go, but
// with one commit and one reload for the whole call.
TEST_F(IpQos, DeleteRemovesMarkedRulesHighestFirstAndReloadsBeforeTheAnswer) {
    addRules({"one", "two", "three"});
    const int reloadsBefore = reloads();
    const Call c = call("delIpQosRules", {{"delRule0", ""}, {"delRule2", "x"}, {"delRule3", ""}});
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.first + " " + c.second, "0 reserv");
    EXPECT_EQ(c.commitsAtAnswer, c.commitsBefore + 1);
    EXPECT_EQ(c.reloadsAtAnswer, reloadsBefore + 1);
    const auto left = entries<IpQosEntry>(store::kIpQos);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_STREQ(left[0].comment, "two");
}

// Unlike the IP/port filter listing, which gives no answer in this case, this one sends what it
// has so far, and the array must still be closed properly to parse.
TEST_F(IpQos, AnUnreadableRuleEndsTheListThereAndItIsStillSent) {
    addRules({"one", "two", "three"});
    store_faults::failRead(store::kIpQos.entry(), 2);
    const Call c = call("getIpQosRules");
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.answers, 1);
    auto json = testhost::parseJson(c.text);
    ASSERT_TRUE(json) << c.text;
    ASSERT_EQ(cJSON_GetArraySize(json.get()), 2) << "the settings and the first rule";
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(json.get(), 1), "comment")->valuestring, "one");
}

// The log shows the order: rule 3 is read and fails, rule 1 is read and deleted. The number after
// the delete ID is the record's first byte, here the 'o' of "one", which shows that the delete was
// given the right rule.
TEST_F(IpQos, AMarkerWhoseRuleCannotBeReadIsSkipped) {
    addRules({"one", "two", "three"});
    store_faults::failRead(store::kIpQos.entry(), 3);
    store_faults::startLog();
    const Call c = call("delIpQosRules", {{"delRule0", ""}, {"delRule2", ""}});
    const std::string entry = std::to_string(store::kIpQos.entry());
    EXPECT_EQ(store_faults::calls(), "get " + entry + ":3 get " + entry + ":1 set " +
                                         std::to_string(store::kIpQos.remove()) + ":" + std::to_string('o') + " ")
        << "no delete with the buffer of the failed read";
    // Lifted before the table is read back, so the check sees every rule that is left.
    store_faults::reset();
    const auto left = entries<IpQosEntry>(store::kIpQos);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_STREQ(left[0].comment, "two");
    EXPECT_STREQ(left[1].comment, "three");
    EXPECT_EQ(c.first, "0");
}

}  // namespace
