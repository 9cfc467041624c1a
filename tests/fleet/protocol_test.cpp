// The fleet's wire format: what a controller seals a router opens, and
// nothing else opens.
#include "fleet/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Keys {
    unsigned char publicKey[fleet::kPublicKeyBytes];
    unsigned char secretKey[fleet::kSecretKeyBytes];
    Keys() { EXPECT_TRUE(fleet::makeKeyPair(publicKey, secretKey)); }
};

fleet::Push samplePush() {
    fleet::Push push;
    push.seq = 1767312000123;
    push.to = "shop-7";
    push.document = R"({"schema":2,"settings":{"firewall_enabled":true},"note":"caf\u00e9 \"x\""})";
    push.confirmSeconds = 45;
    push.probes = {{"10.0.0.1:443"}, {"[2001:db8::1]:80"}};
    return push;
}

TEST(FleetPush, SealedPushOpensToTheSameFields) {
    Keys keys;
    std::string text, why;
    ASSERT_TRUE(fleet::pushText(samplePush(), text, why)) << why;
    const std::string message = fleet::seal(text, keys.secretKey);
    std::string opened;
    ASSERT_EQ(fleet::open(message, keys.publicKey, opened, why), fleet::Opened::Ok) << why;
    EXPECT_EQ(opened, text);
    fleet::Push back;
    ASSERT_TRUE(fleet::parsePush(opened, back, why)) << why;
    EXPECT_EQ(back.seq, 1767312000123u);
    EXPECT_EQ(back.to, "shop-7");
    EXPECT_EQ(back.confirmSeconds, 45);
    ASSERT_EQ(back.probes.size(), 2u);
    EXPECT_EQ(back.probes[1].tcp, "[2001:db8::1]:80");
    EXPECT_NE(back.document.find("caf\xc3\xa9"), std::string::npos);
}

// Everything a forger can do to a message on a router's push topic.
TEST(FleetPush, OnlyTheFleetsSignatureOpens) {
    Keys fleetKeys, otherKeys;
    std::string text, why, opened;
    ASSERT_TRUE(fleet::pushText(samplePush(), text, why));
    const std::string good = fleet::seal(text, fleetKeys.secretKey);
    std::string changed = good;
    changed.replace(changed.find("shop-7"), 6, "shop-8");
    std::string signatureOnly = good.substr(0, good.find("\"signature\"")) + "\"signature\":\"\"}";
    const struct {
        const char *what;
        std::string message;
        fleet::Opened expected;
    } cases[] = {
        {"signed by another key", fleet::seal(text, otherKeys.secretKey), fleet::Opened::BadSignature},
        {"the signed text changed", changed, fleet::Opened::BadSignature},
        {"an empty signature", signatureOnly, fleet::Opened::Unsigned},
        {"no signature at all", "{\"signed\":\"{}\"}", fleet::Opened::Unsigned},
        {"a bare push", text, fleet::Opened::NotEnvelope},
        {"not JSON", "seq=9", fleet::Opened::NotEnvelope},
        {"a signature of the wrong size", "{\"signed\":\"{}\",\"signature\":\"AAAA\"}", fleet::Opened::BadSignature},
        {"larger than a push may be", std::string(fleet::kMaxPushBytes + 1, ' '), fleet::Opened::NotEnvelope},
    };
    for (const auto &c : cases) {
        opened = "untouched";
        EXPECT_EQ(fleet::open(c.message, fleetKeys.publicKey, opened, why), c.expected) << c.what;
        EXPECT_EQ(opened, "untouched") << c.what;
    }
}

TEST(FleetPush, MalformedPushesAreRefusedWithTheirReason) {
    const struct {
        const char *text;
        const char *reason;
    } cases[] = {
        {R"({"to":"a","document":{}})", "seq"},
        {R"({"seq":0,"to":"a","document":{}})", "seq"},
        {R"({"seq":1.5,"to":"a","document":{}})", "seq"},
        {R"({"seq":9007199254740993,"to":"a","document":{}})", "seq"},
        {R"({"seq":1,"to":"a/+","document":{}})", "to"},
        {R"({"seq":1,"to":"a","document":"{}"})", "document"},
        {R"({"seq":1,"to":"a","document":{},"base_digest":"ABC"})", "base_digest"},
        {R"({"seq":1,"to":"a","document":{},"confirm_seconds":5})", "confirm_seconds"},
        {R"({"seq":1,"to":"a","document":{},"confirm_seconds":601})", "confirm_seconds"},
        {R"({"seq":1,"to":"a","document":{},"probes":[{"tcp":"host"}]})", "probe"},
        {R"({"seq":1,"to":"a","document":{},"probes":[{"tcp":"::1:80"}]})", "probe"},
        {R"({"seq":1,"to":"a","document":{},"probes":[{"tcp":"h:0"}]})", "probe"},
        {R"({"seq":1,"to":"a","document":{},"probes":[{"udp":"h:53"}]})", "probe"},
    };
    for (const auto &c : cases) {
        fleet::Push push;
        std::string why;
        EXPECT_FALSE(fleet::parsePush(c.text, push, why)) << c.text;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.text << ": " << why;
    }
    fleet::Push push;
    std::string why;
    EXPECT_TRUE(fleet::parsePush(R"({"seq":1,"to":"a","document":{},"base_digest":null})", push, why)) << why;
    EXPECT_EQ(push.confirmSeconds, fleet::kDefaultConfirmSeconds);
}

TEST(FleetTopics, OneLevelPerRouterAndNoWildcards) {
    EXPECT_EQ(fleet::topicOf("r1", fleet::Topic::Push), "webcfg/r1/push");
    EXPECT_EQ(fleet::everyRouter(fleet::Topic::State), "webcfg/+/state");
    EXPECT_EQ(fleet::routerOfTopic("webcfg/r1/state", fleet::Topic::State), "r1");
    EXPECT_EQ(fleet::routerOfTopic("webcfg/r1/result", fleet::Topic::State), "");
    EXPECT_EQ(fleet::routerOfTopic("webcfg/a/b/state", fleet::Topic::State), "");
    for (const char *bad : {"", "a+b", "a#", "a/b", "a b", "\xc3\xa9"}) EXPECT_FALSE(fleet::validRouterId(bad)) << bad;
    EXPECT_FALSE(fleet::validRouterId(std::string(65, 'a')));
    EXPECT_TRUE(fleet::validRouterId("home-2.lan_A"));
}

TEST(FleetMessages, StateAndResultReadBackAsWritten) {
    fleet::RouterState state;
    state.id = "r1";
    state.online = true;
    state.committed = 12;
    state.inForce = 12;
    state.result = "applied";
    state.digest = fleet::sha256Hex("{}");
    state.lastPush = {77, fleet::kKept};
    state.agent = "1";
    fleet::RouterState back;
    std::string why;
    ASSERT_TRUE(fleet::parseState(fleet::stateText(state), back, why)) << why;
    EXPECT_EQ(back.committed, 12u);
    EXPECT_EQ(back.lastPush.seq, 77u);
    EXPECT_EQ(back.lastPush.outcome, "kept");
    EXPECT_EQ(back.digest, "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
    ASSERT_TRUE(fleet::parseState(fleet::offlineStateText("r1"), back, why));
    EXPECT_FALSE(back.online);
    EXPECT_EQ(back.id, "r1");

    fleet::PushResult result{5, fleet::kRolledBack, "probe 10.0.0.1:443 unreachable", 11, 31.25};
    fleet::PushResult readBack;
    ASSERT_TRUE(fleet::parseResult(fleet::resultText(result), readBack, why)) << why;
    EXPECT_EQ(readBack.outcome, "rolled back");
    EXPECT_EQ(readBack.version, 11u);
    EXPECT_FALSE(fleet::parseResult(R"({"seq":5,"outcome":"maybe"})", readBack, why));
}

TEST(FleetKeys, KeyTextReadsBackAndRejectsOtherSizes) {
    Keys keys;
    unsigned char back[fleet::kPublicKeyBytes];
    std::string why;
    ASSERT_TRUE(fleet::parseKey(fleet::keyText(keys.publicKey, sizeof keys.publicKey), back, sizeof back, why)) << why;
    EXPECT_EQ(0, memcmp(back, keys.publicKey, sizeof back));
    EXPECT_FALSE(fleet::parseKey(fleet::keyText(keys.secretKey, sizeof keys.secretKey), back, sizeof back, why));
    EXPECT_FALSE(fleet::parseKey("not base64!", back, sizeof back, why));
}

}  // namespace
