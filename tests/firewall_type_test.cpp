/*
 * Checks the firewall type on its way from request field to store and back out as JSON. Each case
 * calls the set hook, reads the integer straight from the store, then parses the get hook's reply,
 * so a wrong value can be pinned on one half. The other tests fix the order of commit, reload and
 * answer, and the reply when nothing is stored.
 */
#include "tests/module_host.h"

namespace {

using testhost::Call;
using testhost::ModuleHost;

class FirewallType : public ModuleHost {};

struct TypeCase {
    const char *intent;
    testhost::Fields fields;
    int stored;
};

TEST_F(FirewallType, SetStoresWhatAtoiReadsThenGetShowsIt) {
    const TypeCase cases[] = {
        {"a plain number", {{"firewallType", "2"}}, 2},
        {"no field stores 0", {}, 0},
        {"leading digits count", {{"firewallType", "12abc"}}, 12},
        {"letters only store 0", {{"firewallType", "abc"}}, 0},
        {"no range check", {{"firewallType", "-7"}}, -7},
    };
    // The cases share one store and run in order. The missing field follows a stored 2, so reading
    // 0 proves that the hook overwrites the old value.
    for (const TypeCase &tc : cases) {
        const Call set = call("setFirewallType", tc.fields);
        EXPECT_EQ(set.result, 0) << tc.intent;
        EXPECT_EQ(set.first, "0") << tc.intent;
        EXPECT_EQ(set.second, "reserv") << tc.intent;
        EXPECT_EQ(getInt(store::kFirewallType), tc.stored) << tc.intent;

        const Call get = call("getFirewallType");
        auto json = testhost::parseJson(get.text);
        ASSERT_TRUE(json) << get.text;
        ASSERT_EQ(cJSON_GetArraySize(json.get()), 1);
        const cJSON *type = cJSON_GetObjectItemCaseSensitive(json.get(), "firewallType");
        ASSERT_TRUE(cJSON_IsNumber(type)) << tc.intent;
        EXPECT_EQ(type->valuedouble, tc.stored) << tc.intent;
    }
}

TEST_F(FirewallType, SetCommitsThenReloadsThenAnswers) {
    const Call set = call("setFirewallType", {{"firewallType", "2"}});
    EXPECT_EQ(set.answers, 1);
    EXPECT_EQ(set.kind, RUVO_REPLY_SET);
    // Both counters are sampled at the moment of the answer, so work done afterwards would not
    // satisfy them.
    EXPECT_EQ(set.commitsAtAnswer, set.commitsBefore + 1);
    EXPECT_EQ(set.reloadsAtAnswer, 1);
    EXPECT_EQ(reloads(), 1);
    // The commit is durable: a fresh connection sees it.
    apmib_close();
    ASSERT_EQ(apmib_open((dir_ + "/config.db").c_str(), 1), 1);
    EXPECT_EQ(getInt(store::kFirewallType), 2);
}

TEST_F(FirewallType, GetOnAStoreWithoutTheValueAnswersZero) {
    const Call get = call("getFirewallType");
    EXPECT_EQ(get.result, 0);
    EXPECT_EQ(get.text, "{\n\t\"firewallType\":\t0\n}");
    EXPECT_EQ(reloads(), 0);
}

}  // namespace
