// WAN-side settings through the loaded module: VPN pass-through and ping
// filtering, remote management with the forwarded ports, the DMZ host.
#include "rules/port_forward.h"
#include "tests/module_host.h"

#include <arpa/inet.h>

#include <string>

namespace {

using testhost::Call;
using testhost::Fields;
using testhost::ModuleHost;

class WanSettings : public ModuleHost {
protected:
    void SetUp() override {
        ModuleHost::SetUp();
        // A fatal failure in SetUp makes googletest skip the test body, so no case runs against a
        // different LAN address.
        ASSERT_EQ(ruvo_set_lan("192.168.1.1", "255.255.255.0"), 1);
    }
    static std::string storedDmzAddress() {
        unsigned char addr[4] = {};
        apmib_get(store::kDmzAddress, addr);
        char text[16];
        inet_ntop(AF_INET, addr, text, sizeof text);
        return text;
    }
    // Appends a rule that maps one port to one port: both ends of each range get the same number,
    // in host byte order.
    static void addForward(uint16_t wanFrom, uint16_t lanFrom) {
        PortForwardEntry r;
        // Clears the fields not set below, so the stored record holds no stray stack bytes.
        std::memset(&r, 0, sizeof r);
        r.wanPortFrom = wanFrom;
        r.wanPortTo = wanFrom;
        r.lanPortFrom = lanFrom;
        r.lanPortTo = lanFrom;
        r.protocol = 1;
        addEntry(store::kPortForward, r);
    }
};

// ---- VPN pass-through and ping filtering ------------------------------------

struct VpnCase {
    const char *intent;
    Fields fields;
    int ping, l2tp, pptp, ipsec;
    const char *reply;
};

// The store is not reset between cases, and that matters: the first case leaves 1, 2, 3, 4, so the
// second passes only if absent fields overwrite the old values with 0 instead of keeping them.
TEST_F(WanSettings, VpnSwitchesAreStoredUnderTheirIdsAndReadBackAsNumbers) {
    const VpnCase cases[] = {
        {"each field under its own ID",
         {{"wanPingFilter", "1"}, {"l2tpPassThru", "2"}, {"pptpPassThru", "3"}, {"ipsecPassThru", "4"}},
         1, 2, 3, 4,
         "{\n\t\"wanPingFilter\":\t1,\n\t\"l2tpPassThru\":\t2,\n\t\"pptpPassThru\":\t3,\n\t\"ipsecPassThru\":\t4\n}"},
        {"absent fields store 0", {{"pptpPassThru", "1"}}, 0, 0, 1, 0,
         "{\n\t\"wanPingFilter\":\t0,\n\t\"l2tpPassThru\":\t0,\n\t\"pptpPassThru\":\t1,\n\t\"ipsecPassThru\":\t0\n}"},
        {"atoi, no range check",
         {{"wanPingFilter", "12abc"}, {"l2tpPassThru", "on"}, {"pptpPassThru", "-5"}, {"ipsecPassThru", "99999"}},
         12, 0, -5, 99999,
         "{\n\t\"wanPingFilter\":\t12,\n\t\"l2tpPassThru\":\t0,\n\t\"pptpPassThru\":\t-5,\n\t\"ipsecPassThru\":\t99999\n}"},
    };
    for (const VpnCase &vc : cases) {
        const Call set = call("setVpnPassCfg", vc.fields);
        EXPECT_EQ(set.result, 0) << vc.intent;
        // The first case uses four different numbers, so two settings swapped between their IDs
        // would show up here. Reading the store directly also keeps a matching swap in the get
        // hook from hiding it.
        EXPECT_EQ(getInt(store::kWanPingFilter), vc.ping) << vc.intent;
        EXPECT_EQ(getInt(store::kL2tpPassThru), vc.l2tp) << vc.intent;
        EXPECT_EQ(getInt(store::kPptpPassThru), vc.pptp) << vc.intent;
        EXPECT_EQ(getInt(store::kIpsecPassThru), vc.ipsec) << vc.intent;
        // The reply carries the stored integers unquoted and unclamped: "12abc" comes back as 12,
        // "on" as 0 and "-5" as -5.
        const Call get = call("getVpnPassCfg");
        EXPECT_EQ(get.result, 0) << vc.intent;
        EXPECT_EQ(get.kind, RUVO_REPLY_GET) << vc.intent;
        EXPECT_EQ(get.text, vc.reply) << vc.intent;
    }
}

TEST_F(WanSettings, VpnGetOnAnEmptyStoreAnswersZeros) {
    const Call get = call("getVpnPassCfg");
    EXPECT_EQ(get.text,
              "{\n\t\"wanPingFilter\":\t0,\n\t\"l2tpPassThru\":\t0,\n\t\"pptpPassThru\":\t0,\n\t\"ipsecPassThru\":\t0\n}");
    // A get must leave the store and the running configuration alone, so neither the commit count
    // nor the reload count may move.
    EXPECT_EQ(get.commitsAfter, get.commitsBefore);
    EXPECT_EQ(reloads(), 0);
}

// ---- Every set hook: commit, reload, then the acknowledgement -----------------

struct SetHookCase {
    const char *hook;
    Fields fields;
};

// Covers each set hook with its switch on and with it off or absent, because the commit, reload
// and answer are due even when a field is ignored or no field is sent.
TEST_F(WanSettings, SetHooksCommitThenReloadThenAcknowledge) {
    const SetHookCase cases[] = {
        {"setVpnPassCfg", {{"wanPingFilter", "1"}}},
        {"setVpnPassCfg", {}},
        {"setRemoteCfg", {{"remoteEnabled", "1"}, {"port", "8080"}}},
        {"setRemoteCfg", {{"remoteEnabled", "0"}}},
        {"setDMZCfg", {{"dmzEnabled", "1"}, {"dmzAddress", "192.168.1.50"}}},
        {"setDMZCfg", {{"dmzEnabled", "0"}}},
    };
    for (const SetHookCase &sc : cases) {
        // Starts the reload count again as well as the store; without that the check for exactly
        // one reload would fail from the second case on.
        freshStore();
        const Call set = call(sc.hook, sc.fields);
        EXPECT_EQ(set.result, 0) << sc.hook;
        EXPECT_EQ(set.answers, 1) << sc.hook;
        EXPECT_EQ(set.kind, RUVO_REPLY_SET) << sc.hook;
        EXPECT_EQ(set.first, "0") << sc.hook;
        EXPECT_EQ(set.second, "reserv") << sc.hook;
        // Commits are compared as a difference, so the count the store begins with does not
        // matter.
        EXPECT_EQ(set.commitsAfter - set.commitsBefore, 1u) << sc.hook;
        // The count seen at the moment of the answer must already equal the final one, which rules
        // out a commit made after the client was told of success.
        EXPECT_EQ(set.commitsAtAnswer, set.commitsAfter) << sc.hook << ": commit before the answer";
        EXPECT_EQ(set.reloadsAtAnswer, 1) << sc.hook << ": reload before the answer";
        EXPECT_EQ(reloads(), 1) << sc.hook;
    }
}

// ---- Remote management -----------------------------------------------------

struct RemoteCase {
    const char *intent;
    Fields fields;
    int enabled;
    int port;
};

TEST_F(WanSettings, RemotePortIsStoredOnlyWhileRemoteManagementIsOn) {
    const RemoteCase cases[] = {
        {"on with a port", {{"remoteEnabled", "1"}, {"port", "8080"}}, 1, 8080},
        {"off keeps the stored port", {{"remoteEnabled", "0"}, {"port", "9090"}}, 0, 8080},
        {"no switch field is off and keeps the port", {{"port", "7070"}}, 0, 8080},
        {"on without a port stores 0", {{"remoteEnabled", "1"}}, 1, 0},
        {"no range check on either", {{"remoteEnabled", "3"}, {"port", "70000"}}, 3, 70000},
    };
    // Gives the first case a known port; the end of the loop restores it, so a case that changes
    // the port, such as the one storing 0, does not affect the next.
    setInt(store::kRemotePort, 8080);
    for (const RemoteCase &rc : cases) {
        call("setRemoteCfg", rc.fields);
        EXPECT_EQ(getInt(store::kRemoteEnabled), rc.enabled) << rc.intent;
        // With the switch at 0, the 9090 sent is ignored and 8080 stays. With the switch at 3,
        // which also counts as on, 70000 is stored whole although it exceeds the 16-bit port
        // range.
        EXPECT_EQ(getInt(store::kRemotePort), rc.port) << rc.intent;
        // Unlike the VPN reply, this one puts numbers in quotes and has a newline before the
        // closing bracket. The ruid is empty because this test never stores one.
        const std::string header = "[{\"remoteEnabled\":\"" + std::to_string(rc.enabled) + "\",\"port\":\"" +
                                   std::to_string(rc.port) + "\",\"ruid\":\"\"}\n]";
        EXPECT_EQ(call("getRemoteCfg").text, header) << rc.intent;
        setInt(store::kRemotePort, 8080);
    }
}

struct RemoteListCase {
    const char *intent;
    const char *ruid;
    // How many entries of the ports table to add, counted from its start; it must not exceed the
    // table's three entries.
    int forwards;
    const char *text;
};

TEST_F(WanSettings, RemoteListingShowsTheForwardedPortsAsStrings) {
    const RemoteListCase cases[] = {
        {"no forwarding rules: the header then the closing", "", 0,
         "[{\"remoteEnabled\":\"1\",\"port\":\"8443\",\"ruid\":\"\"}\n]"},
        {"one rule", "r-01", 1,
         "[{\"remoteEnabled\":\"1\",\"port\":\"8443\",\"ruid\":\"r-01\"}\n"
         ",{\"wanPortFrom\":\"8080\",\"lanPortFrom\":\"80\"}\n]"},
        {"several rules, ports unsigned", "r-01", 3,
         "[{\"remoteEnabled\":\"1\",\"port\":\"8443\",\"ruid\":\"r-01\"}\n"
         ",{\"wanPortFrom\":\"8080\",\"lanPortFrom\":\"80\"}\n"
         ",{\"wanPortFrom\":\"65535\",\"lanPortFrom\":\"0\"}\n"
         ",{\"wanPortFrom\":\"22\",\"lanPortFrom\":\"2222\"}\n]"},
        {"the identification text is escaped", "a\"b\\c", 0,
         "[{\"remoteEnabled\":\"1\",\"port\":\"8443\",\"ruid\":\"a\\\"b\\\\c\"}\n]"},
    };
    // 65535 would print as -1 if the port were read as a signed 16-bit number, and 0 checks that a
    // zero port is still listed.
    const std::pair<uint16_t, uint16_t> ports[] = {{8080, 80}, {65535, 0}, {22, 2222}};
    for (const RemoteListCase &lc : cases) {
        freshStore();
        setInt(store::kRemoteEnabled, 1);
        setInt(store::kRemotePort, 8443);
        // An empty ruid is left unset, so those cases also cover a missing value.
        if (*lc.ruid) setText(store::kRuid, lc.ruid);
        for (int i = 0; i < lc.forwards; ++i) addForward(ports[i].first, ports[i].second);
        const Call get = call("getRemoteCfg");
        EXPECT_EQ(get.result, 0) << lc.intent;
        EXPECT_EQ(get.answers, 1) << lc.intent;
        EXPECT_EQ(get.text, lc.text) << lc.intent;
        // The exact text is compared above; parsing it as well proves that the expected text
        // itself is valid JSON, escapes included.
        EXPECT_TRUE(testhost::parseJson(get.text)) << lc.intent;
        EXPECT_EQ(reloads(), 0) << lc.intent;
    }
}

TEST_F(WanSettings, RemoteGetOnAnEmptyStoreShowsZerosAndAnEmptyText) {
    EXPECT_EQ(call("getRemoteCfg").text, "[{\"remoteEnabled\":\"0\",\"port\":\"0\",\"ruid\":\"\"}\n]");
}

// ---- DMZ host ----------------------------------------------------------------

struct DmzCase {
    const char *intent;
    Fields fields;
    int enabled;
    const char *stored;  // address in the store afterwards
    const char *shown;   // "dmzAddress" of the reply
};

TEST_F(WanSettings, DmzAddressIsStoredOnlyWhileTheDmzIsOn) {
    const DmzCase cases[] = {
        {"on with an address", {{"dmzEnabled", "1"}, {"dmzAddress", "192.168.1.50"}}, 1, "192.168.1.50",
         "192.168.1.50"},
        {"off keeps the stored address", {{"dmzEnabled", "0"}, {"dmzAddress", "192.168.1.60"}}, 0, "192.168.1.40",
         "192.168.1.40"},
        {"no switch field is off", {{"dmzAddress", "192.168.1.60"}}, 0, "192.168.1.40", "192.168.1.40"},
        {"on with an address that does not parse stores none", {{"dmzEnabled", "1"}, {"dmzAddress", "host.lan"}},
         1, "0.0.0.0", ""},
        {"on without an address stores none", {{"dmzEnabled", "1"}}, 1, "0.0.0.0", ""},
        {"0.0.0.0 itself is shown as none", {{"dmzEnabled", "2"}, {"dmzAddress", "0.0.0.0"}}, 2, "0.0.0.0", ""},
    };
    for (const DmzCase &dc : cases) {
        freshStore();
        call("setDMZCfg", {{"dmzEnabled", "1"}, {"dmzAddress", "192.168.1.40"}});
        call("setDMZCfg", dc.fields);
        EXPECT_EQ(getInt(store::kDmzEnabled), dc.enabled) << dc.intent;
        EXPECT_EQ(storedDmzAddress(), dc.stored) << dc.intent;
        const std::string reply = "{\n\t\"dmzEnabled\":\t" + std::to_string(dc.enabled) + ",\n\t\"dmzAddress\":\t\"" +
                                  dc.shown +
                                  "\",\n\t\"lanIp\":\t\"192.168.1.1\",\n\t\"lanNetmask\":\t\"255.255.255.0\","
                                  "\n\t\"stationIp\":\t\"\"\n}";
        EXPECT_EQ(call("getDMZCfg").text, reply) << dc.intent;
    }
}

struct StationCase {
    const char *intent;
    Fields fields;
    const char *echoed;
};

// The station address comes from the request and not from the store, so it is returned without any
// check of its form.
TEST_F(WanSettings, DmzGetEchoesTheStationAddressUnchanged) {
    const StationCase cases[] = {
        {"an address", {{"stationIp", "192.168.1.100"}}, "192.168.1.100"},
        {"no field gives an empty text", {}, ""},
        {"any text, as it came", {{"stationIp", "not an address"}}, "not an address"},
        {"a quote and a backslash still make valid JSON", {{"stationIp", "a\"b\\c"}}, "a\"b\\c"},
    };
    for (const StationCase &sc : cases) {
        const Call get = call("getDMZCfg", sc.fields);
        EXPECT_EQ(get.result, 0) << sc.intent;
        EXPECT_EQ(get.kind, RUVO_REPLY_GET) << sc.intent;
        // Parsed instead of compared as text, so the check is on the decoded value: a"b\c must
        // come back the same after escaping and unescaping. The parsed tree must outlive the
        // station pointer taken from it.
        auto json = testhost::parseJson(get.text);
        ASSERT_TRUE(json) << get.text;
        const cJSON *station = cJSON_GetObjectItemCaseSensitive(json.get(), "stationIp");
        // Stops before valuestring is read if the item is missing or is not a string.
        ASSERT_TRUE(cJSON_IsString(station)) << sc.intent;
        EXPECT_STREQ(station->valuestring, sc.echoed) << sc.intent;
        EXPECT_EQ(get.commitsAfter, get.commitsBefore) << sc.intent;
    }
    EXPECT_EQ(reloads(), 0);
}

TEST_F(WanSettings, DmzGetShowsTheHostsLanAddress) {
    // Replaces the address set by the fixture, so the reply must follow the current LAN settings
    // and not a fixed value.
    ASSERT_EQ(ruvo_set_lan("10.1.2.3", "255.0.0.0"), 1);
    EXPECT_EQ(call("getDMZCfg", {{"stationIp", "10.1.2.9"}}).text,
              "{\n\t\"dmzEnabled\":\t0,\n\t\"dmzAddress\":\t\"\",\n\t\"lanIp\":\t\"10.1.2.3\","
              "\n\t\"lanNetmask\":\t\"255.0.0.0\",\n\t\"stationIp\":\t\"10.1.2.9\"\n}");
}

}  // namespace
