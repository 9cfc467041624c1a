// Port forwarding through the loaded module: listing, adding or switching,
// and deleting by marker fields.
#include "rules/port_forward.h"
#include "tests/module_host.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

namespace {

using testhost::Call;
using testhost::Fields;
using testhost::ModuleHost;

// Drives the module's port forwarding calls by name through a host fixture and checks the reply,
// the stored records, and the commit and reload counts. A test either sends request fields to the
// set call or puts records straight into the table, then reads the result back from the table,
// from the listing text, or from both. The store is shared by the calls within a test, so loops
// that leave rules behind call freshStore before the next case. Rules are numbered from 1 in the
// listing's idx but from 0 in the delete markers, and the delete tests depend on that offset.
PortForwardEntry rule(const char *ip, uint16_t wanFrom, uint16_t wanTo, uint16_t lanFrom, uint16_t lanTo,
                      uint8_t protocol, const char *comment) {
    PortForwardEntry r;
    // Clears the reserved bytes and the tail of the comment too, so a record built here can be
    // compared with a stored one by memcmp.
    std::memset(&r, 0, sizeof r);
    in_addr addr{};
    inet_aton(ip, &addr);
    std::memcpy(r.ipAddress, &addr, 4);
    r.wanPortFrom = wanFrom;
    r.wanPortTo = wanTo;
    r.lanPortFrom = lanFrom;
    r.lanPortTo = lanTo;
    r.protocol = protocol;
    // Copies at most one byte less than the field; the zero left by memset in the last byte ends
    // the string.
    std::strncpy(r.comment, comment, sizeof r.comment - 1);
    return r;
}

// A rule told apart from the others by its first WAN port.
PortForwardEntry tagged(uint16_t tag) { return rule("192.168.1.9", tag, tag, 80, 80, 1, "web"); }

// Request fields of a complete rule; the given fields replace or add to them.
Fields addRequest(const Fields &changes = {}) {
    Fields fields = {{"addEffect", "0"},     {"ipAddress", "192.168.1.20"}, {"wanPortFrom", "8080"},
                     {"wanPortTo", "8081"},  {"lanPortFrom", "80"},         {"lanPortTo", "81"},
                     {"protocol", "TCP"},    {"comment", "web"}};
    // A change with a known name overwrites the value in place, and one with a new name is
    // appended. An empty value stays in the request as an empty field; to leave a field out, use
    // without().
    for (const auto &[name, value] : changes) {
        bool replaced = false;
        for (auto &field : fields)
            if (field.first == name) field.second = value, replaced = true;
        if (!replaced) fields.emplace_back(name, value);
    }
    return fields;
}

// Drops the field from the complete request, so that a missing field can be tested apart from an
// empty one.
Fields without(const char *name) {
    Fields fields = addRequest();
    std::erase_if(fields, [&](const auto &field) { return field.first == name; });
    return fields;
}

class PortForward : public ModuleHost {
protected:
    void SetUp() override {
        ModuleHost::SetUp();
        // The listing's header is expected to show this address and mask, even in cases that call
        // freshStore afterwards without setting the LAN again.
        ASSERT_EQ(ruvo_set_lan("192.168.1.1", "255.255.255.0"), 1);
    }
    // Expects exactly one stored rule. The size check does not stop the test, so an empty table
    // yields a zeroed record instead of an access past the end.
    static PortForwardEntry onlyRule() {
        const auto rules = entries<PortForwardEntry>(store::kPortForward);
        EXPECT_EQ(rules.size(), 1u);
        return rules.empty() ? PortForwardEntry{} : rules[0];
    }
    // Gives the first WAN ports in table order, each followed by a space. Tags 1 and 3 give "1 3 "
    // and an empty table gives "", so one comparison covers both which rules are left and their
    // order.
    static std::string tags() {
        std::string out;
        for (const PortForwardEntry &r : entries<PortForwardEntry>(store::kPortForward))
            out += std::to_string(r.wanPortFrom) + " ";
        return out;
    }
    // The listing's line for the one rule, checked to be valid JSON.
    std::string listedLine() {
        const Call get = call("getPortForwardRules");
        EXPECT_TRUE(testhost::parseJson(get.text)) << get.text;
        const auto start = get.text.find("\n,");
        // A listing with one rule has the form header, newline, comma and rule, newline, closing
        // bracket. The cut runs from the comma to just before the last newline, giving ",{...}".
        // With several rules it would return all of their lines, so callers store just one; with
        // none it returns an empty string.
        return start == std::string::npos ? "" : get.text.substr(start + 1, get.text.rfind('\n') - start - 1);
    }
    // Checks a successful set or delete call. The counters taken at the answer must equal those
    // taken after the return, so a commit or reload that follows the answer fails: one late reload
    // would give 0 against 1. The reload check also holds when no reload happens, which is why
    // tests that need one compare reloads() with 1 themselves.
    static void expectAnsweredAfterReload(const Call &c, const char *intent) {
        EXPECT_EQ(c.result, 0) << intent;
        EXPECT_EQ(c.answers, 1) << intent;
        EXPECT_EQ(c.kind, RUVO_REPLY_SET) << intent;
        EXPECT_EQ(c.first, "0") << intent;
        EXPECT_EQ(c.second, "reserv") << intent;
        EXPECT_EQ(c.commitsAfter - c.commitsBefore, 1u) << intent << ": one commit";
        EXPECT_EQ(c.commitsAtAnswer, c.commitsAfter) << intent << ": commit before the answer";
        EXPECT_EQ(c.reloadsAtAnswer, c.reloadsAfterReturn) << intent << ": reload before the answer";
    }
};

// One store content with the complete reply expected for it, compared character by character, line
// breaks included.
struct ListCase {
    const char *intent;
    int enable;
    int remotePort;
    std::vector<PortForwardEntry> rules;
    const char *text;
};

TEST_F(PortForward, ListsTheHeaderAndEveryRule) {
    // The third case lists ports as stored, even a range running from 65535 down to 1, and shows
    // that delRuleName carries idx minus one: idx 3 goes with delRule2.
    const ListCase cases[] = {
        {"no rules: the header then the closing", 0, 0, {},
         "[{\"enable\":\"0\",\"lanNetmask\":\"255.255.255.0\",\"lanIp\":\"192.168.1.1\",\"remoteCfg\":\"0\"}\n]"},
        {"one rule; the remote port shows though remote management is off", 1, 8443,
         {rule("192.168.1.20", 8080, 8081, 80, 81, 1, "web")},
         "[{\"enable\":\"1\",\"lanNetmask\":\"255.255.255.0\",\"lanIp\":\"192.168.1.1\",\"remoteCfg\":\"8443\"}\n"
         ",{\"idx\":\"1\",\"ip\":\"192.168.1.20\",\"proto\":\"TCP\",\"wanPortFrom\":\"8080\",\"wanPortTo\":\"8081\","
         "\"lanPortFrom\":\"80\",\"lanPortTo\":\"81\",\"comment\":\"web\",\"delRuleName\":\"delRule0\"}\n]"},
        {"several rules, numbered, with no address as dashes and ports unsigned", 0, 0,
         {rule("10.0.0.2", 53, 53, 53, 53, 2, "dns"), rule("0.0.0.0", 65535, 1, 0, 65535, 3, ""),
          rule("192.168.1.30", 22, 22, 2222, 2222, 1, "ssh box")},
         "[{\"enable\":\"0\",\"lanNetmask\":\"255.255.255.0\",\"lanIp\":\"192.168.1.1\",\"remoteCfg\":\"0\"}\n"
         ",{\"idx\":\"1\",\"ip\":\"10.0.0.2\",\"proto\":\"UDP\",\"wanPortFrom\":\"53\",\"wanPortTo\":\"53\","
         "\"lanPortFrom\":\"53\",\"lanPortTo\":\"53\",\"comment\":\"dns\",\"delRuleName\":\"delRule0\"}\n"
         ",{\"idx\":\"2\",\"ip\":\"----\",\"proto\":\"TCP+UDP\",\"wanPortFrom\":\"65535\",\"wanPortTo\":\"1\","
         "\"lanPortFrom\":\"0\",\"lanPortTo\":\"65535\",\"comment\":\"\",\"delRuleName\":\"delRule1\"}\n"
         ",{\"idx\":\"3\",\"ip\":\"192.168.1.30\",\"proto\":\"TCP\",\"wanPortFrom\":\"22\",\"wanPortTo\":\"22\","
         "\"lanPortFrom\":\"2222\",\"lanPortTo\":\"2222\",\"comment\":\"ssh box\",\"delRuleName\":\"delRule2\"}\n]"},
    };
    for (const ListCase &lc : cases) {
        freshStore();
        setInt(store::kPortForwardEnabled, lc.enable);
        setInt(store::kRemotePort, lc.remotePort);
        // Goes into the table directly, so the listing is tested without depending on the set
        // call.
        for (const PortForwardEntry &r : lc.rules) addEntry(store::kPortForward, r);
        const Call get = call("getPortForwardRules");
        EXPECT_EQ(get.result, 0) << lc.intent;
        EXPECT_EQ(get.answers, 1) << lc.intent;
        EXPECT_EQ(get.kind, RUVO_REPLY_GET) << lc.intent;
        EXPECT_EQ(get.text, lc.text) << lc.intent;
        EXPECT_TRUE(testhost::parseJson(get.text)) << lc.intent;
        // Listing must leave the store alone: no commit and, below, no reload.
        EXPECT_EQ(get.commitsAfter, get.commitsBefore) << lc.intent;
        EXPECT_EQ(reloads(), 0) << lc.intent;
    }
}

// The request word and the listed name are kept apart because they differ for code 3: "TCP&UDP" is
// sent but "TCP+UDP" is listed.
struct ProtocolWordCase {
    const char *word;
    uint8_t code;
    const char *listed;
};

TEST_F(PortForward, ProtocolWordsAreStoredAsCodesAndListedByName) {
    const ProtocolWordCase cases[] = {{"TCP", 1, "TCP"}, {"UDP", 2, "UDP"}, {"TCP&UDP", 3, "TCP+UDP"}};
    for (const ProtocolWordCase &pc : cases) {
        freshStore();
        expectAnsweredAfterReload(call("setPortForwardRules", addRequest({{"protocol", pc.word}})), pc.word);
        EXPECT_EQ(onlyRule().protocol, pc.code) << pc.word;
        // The closing quote belongs to the search text; without it, a search for TCP would also
        // match TCP+UDP.
        EXPECT_NE(listedLine().find(std::string("\"proto\":\"") + pc.listed + "\""), std::string::npos) << pc.word;
    }
}

TEST_F(PortForward, StoredCodesOtherThanOneAndThreeAreListedAsUdp) {
    const std::pair<uint8_t, const char *> cases[] = {{0, "UDP"}, {1, "TCP"}, {2, "UDP"},
                                                      {3, "TCP+UDP"}, {4, "UDP"}, {255, "UDP"}};
    for (const auto &[code, listed] : cases) {
        freshStore();
        // Stored directly, because the request words map to codes 1, 2 and 3 and could not produce
        // 0, 4 or 255.
        addEntry(store::kPortForward, rule("192.168.1.9", 1, 2, 3, 4, code, ""));
        EXPECT_NE(listedLine().find(std::string("\"proto\":\"") + listed + "\""), std::string::npos)
            << "code " << int(code);
    }
}

// A request with its description. The address test below reuses this type for requests that are
// accepted.
struct RefusedCase {
    const char *intent;
    Fields fields;
};

TEST_F(PortForward, AnUnknownProtocolWordChangesNothingAndSendsNothing) {
    const RefusedCase cases[] = {
        {"lower case", addRequest({{"protocol", "tcp"}})},
        {"no protocol field", without("protocol")},
        {"empty protocol", addRequest({{"protocol", ""}})},
        {"the listed word is not a request word", addRequest({{"protocol", "TCP+UDP"}})},
        {"trailing space", addRequest({{"protocol", "UDP "}})},
    };
    for (const RefusedCase &rc : cases) {
        // 5 is neither of the usual switch values 0 and 1, so a write of either would show. The
        // store is not renewed between cases; a rule added by one refused request would also fail
        // the count in the next.
        setInt(store::kPortForwardEnabled, 5);
        const Call set = call("setPortForwardRules", rc.fields);
        EXPECT_NE(set.result, 0) << rc.intent;
        EXPECT_EQ(set.answers, 0) << rc.intent;
        EXPECT_EQ(set.commitsAfter, set.commitsBefore) << rc.intent << ": no commit";
        EXPECT_EQ(count(store::kPortForward), 0) << rc.intent;
        EXPECT_EQ(getInt(store::kPortForwardEnabled), 5) << rc.intent;
        EXPECT_EQ(reloads(), 0) << rc.intent;
    }
}

TEST_F(PortForward, AddBuildsTheRecordFieldByField) {
    const Call set = call("setPortForwardRules", addRequest({{"protocol", "TCP&UDP"}, {"comment", "cam"}}));
    expectAnsweredAfterReload(set, "add");
    EXPECT_EQ(reloads(), 1);
    const PortForwardEntry expected = rule("192.168.1.20", 8080, 8081, 80, 81, 3, "cam");
    const PortForwardEntry stored = onlyRule();
    // Covers the bytes no field check would reach, such as anything left behind the comment's end.
    EXPECT_EQ(std::memcmp(&stored, &expected, sizeof stored), 0) << "every byte, reserved ones zero";
    // The comparison above uses the same record type on both sides, so it cannot reveal a wrong
    // field position or byte order. These checks pin both: 8080 is 0x1F90, so byte 4 holds 0x90
    // and byte 5 holds 0x1F.
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&stored);
    EXPECT_EQ(bytes[0], 192);
    EXPECT_EQ(bytes[3], 20) << "address in network order";
    EXPECT_EQ(bytes[4], 8080 & 0xff) << "ports low byte first";
    EXPECT_EQ(bytes[5], 8080 >> 8);
}

TEST_F(PortForward, AddingTheSameRuleTwiceKeepsOneEntry) {
    call("setPortForwardRules", addRequest());
    call("setPortForwardRules", addRequest());
    EXPECT_EQ(count(store::kPortForward), 1);
    // A different comment alone makes it another rule, although address, ports and protocol are
    // the same.
    call("setPortForwardRules", addRequest({{"comment", "other"}}));
    EXPECT_EQ(count(store::kPortForward), 2);
}

TEST_F(PortForward, PortsKeepTheirLow16Bits) {
    // Out-of-range numbers are reduced, not refused: 65617 is 65536 + 81 and is stored as 81, and
    // -1 becomes 65535. Digits before other characters count, and text without leading digits
    // gives 0.
    const std::pair<const char *, uint16_t> cases[] = {
        {"80", 80}, {"65535", 65535}, {"65536", 0}, {"65617", 81}, {"", 0},
        {"-1", 65535}, {"8080abc", 8080}, {"abc", 0},
    };
    for (const auto &[text, stored] : cases) {
        freshStore();
        call("setPortForwardRules", addRequest({{"wanPortFrom", text}, {"wanPortTo", text},
                                                {"lanPortFrom", text}, {"lanPortTo", text}}));
        const PortForwardEntry r = onlyRule();
        EXPECT_EQ(r.wanPortFrom, stored) << text;
        EXPECT_EQ(r.wanPortTo, stored) << text;
        EXPECT_EQ(r.lanPortFrom, stored) << text;
        EXPECT_EQ(r.lanPortTo, stored) << text;
        const std::string n = std::to_string(stored);
        EXPECT_NE(listedLine().find("\"wanPortFrom\":\"" + n + "\",\"wanPortTo\":\"" + n + "\",\"lanPortFrom\":\"" +
                                    n + "\",\"lanPortTo\":\"" + n + "\""),
                  std::string::npos)
            << text;
    }
}

TEST_F(PortForward, AnAddressThatDoesNotParseIsStoredAsNoneAndListedAsDashes) {
    const RefusedCase cases[] = {
        {"no address field", without("ipAddress")},
        {"empty address", addRequest({{"ipAddress", ""}})},
        {"not an address", addRequest({{"ipAddress", "router.lan"}})},
    };
    for (const RefusedCase &ac : cases) {
        freshStore();
        expectAnsweredAfterReload(call("setPortForwardRules", ac.fields), ac.intent);
        const PortForwardEntry r = onlyRule();
        // The OR of the four bytes is 0 only if all four are 0.
        EXPECT_EQ(r.ipAddress[0] | r.ipAddress[1] | r.ipAddress[2] | r.ipAddress[3], 0) << ac.intent;
        EXPECT_NE(listedLine().find("\"ip\":\"----\""), std::string::npos) << ac.intent;
    }
}

// The switch value and the number of rules expected after one request.
struct SwitchCase {
    const char *intent;
    Fields fields;
    int switchAfter;
    int rulesAfter;
};

TEST_F(PortForward, AddEffectStoresOnlyTheSwitchOtherwiseAddsARule) {
    // A nonzero addEffect stores the switch and ignores the rule fields, so even an unknown
    // protocol word is accepted there. With 0 or no addEffect a rule is added and enable is
    // ignored.
    const SwitchCase cases[] = {
        {"switch on, rule fields ignored", addRequest({{"addEffect", "1"}, {"enable", "1"}}), 1, 0},
        {"switch off", {{"addEffect", "1"}, {"enable", "0"}}, 0, 0},
        {"no enable field switches off", {{"addEffect", "1"}}, 0, 0},
        {"any nonzero addEffect, even with a bad protocol", addRequest({{"addEffect", "2"}, {"enable", "1"},
                                                                        {"protocol", "bogus"}}), 1, 0},
        {"addEffect 0 adds and leaves the switch", addRequest({{"enable", "1"}}), 7, 1},
        {"no addEffect field adds", without("addEffect"), 7, 1},
    };
    for (const SwitchCase &sc : cases) {
        freshStore();
        // 7 is a value that none of the requests carries, so finding it afterwards shows that the
        // switch was not written.
        setInt(store::kPortForwardEnabled, 7);
        expectAnsweredAfterReload(call("setPortForwardRules", sc.fields), sc.intent);
        EXPECT_EQ(getInt(store::kPortForwardEnabled), sc.switchAfter) << sc.intent;
        EXPECT_EQ(count(store::kPortForward), sc.rulesAfter) << sc.intent;
        EXPECT_EQ(reloads(), 1) << sc.intent;
    }
}

TEST_F(PortForward, ALongCommentIsCutToTheField) {
    // The comment field has 30 bytes: 29 characters and the ending NUL. Of the 30 characters in
    // max + "d", the last one is dropped.
    const std::string max(29, 'c');
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {max, max}, {max + "d", max}, {std::string(200, 'x'), std::string(29, 'x')},
    };
    for (const auto &[given, kept] : cases) {
        freshStore();
        call("setPortForwardRules", addRequest({{"comment", given}}));
        const PortForwardEntry r = onlyRule();
        EXPECT_EQ(std::string(r.comment), kept) << given.size() << " characters";
        EXPECT_EQ(r.comment[sizeof r.comment - 1], '\0');
        EXPECT_NE(listedLine().find("\"comment\":\"" + kept + "\""), std::string::npos);
    }
}

TEST_F(PortForward, StoredCommentsAreListedAsValidJsonStrings) {
    // Characters that JSON requires to be escaped inside a string. The test compares the parsed
    // value, so it does not fix which escape form the listing uses.
    const char *comments[] = {"say \"hi\"", "back\\slash", "two\nlines", "tab\there"};
    for (const char *comment : comments) {
        freshStore();
        call("setPortForwardRules", addRequest({{"comment", comment}}));
        const Call get = call("getPortForwardRules");
        auto json = testhost::parseJson(get.text);
        ASSERT_TRUE(json) << get.text;
        // Item 0 of the array is the header, so the first rule is item 1.
        const cJSON *listed = cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(json.get(), 1), "comment");
        ASSERT_TRUE(cJSON_IsString(listed)) << get.text;
        EXPECT_STREQ(listed->valuestring, comment);
    }
}

TEST_F(PortForward, ACommentThatFillsItsFieldWithoutNulIsListedNoFurther) {
    PortForwardEntry r = rule("192.168.1.9", 1, 2, 3, 4, 1, "");
    // Fills all 30 bytes and leaves no NUL. The record is stored directly because the set call
    // cuts comments to 29 characters.
    std::memset(r.comment, 'z', sizeof r.comment);
    addEntry(store::kPortForward, r);
    // The search text runs on into the next key, so any extra character read from beyond the field
    // would break the match.
    EXPECT_NE(listedLine().find("\"comment\":\"" + std::string(30, 'z') + "\",\"delRuleName\""), std::string::npos);
}

struct DeleteCase {
    const char *intent;
    int rules;
    Fields markers;
    const char *left;
};

TEST_F(PortForward, DeletesTheRulesMarkedInTheRequest) {
    // Markers count from 0 and tags from 1, so delRule0 and delRule2 remove tags 1 and 3. The
    // second case shows why deletion must run from the highest position down: removing position 0
    // first would shift the rest, position 1 would then hold tag 3, and "2 " would be left instead
    // of "3 ".
    const DeleteCase cases[] = {
        {"markers 0 and 2 of three delete rules 3 and 1", 3, {{"delRule0", "x"}, {"delRule2", "x"}}, "2 "},
        {"markers 0 and 1 delete rule 2 before rule 1", 3, {{"delRule0", ""}, {"delRule1", ""}}, "3 "},
        {"an empty value counts as present", 3, {{"delRule1", ""}}, "1 3 "},
        {"markers at or past the count are ignored", 3, {{"delRule3", "1"}, {"delRule9", "1"}}, "1 2 3 "},
        {"other fields are no markers", 2, {{"delrule0", ""}, {"delRule", ""}, {"rule1", ""}}, "1 2 "},
        {"no marker deletes nothing", 2, {}, "1 2 "},
        {"an empty table still answers", 0, {{"delRule0", ""}}, ""},
        {"every marker empties the table", 3, {{"delRule0", ""}, {"delRule1", ""}, {"delRule2", ""}}, ""},
    };
    for (const DeleteCase &dc : cases) {
        freshStore();
        for (int i = 1; i <= dc.rules; ++i) addEntry(store::kPortForward, tagged(static_cast<uint16_t>(i)));
        const Call del = call("delPortForwardRules", dc.markers);
        // Requests that delete nothing are held to the same result: one commit, one reload and a
        // normal answer.
        expectAnsweredAfterReload(del, dc.intent);
        EXPECT_EQ(reloads(), 1) << dc.intent;
        EXPECT_EQ(tags(), dc.left) << dc.intent;
    }
}

TEST_F(PortForward, TheListedMarkerNameDeletesExactlyThatRule) {
    for (uint16_t tag = 1; tag <= 4; ++tag) addEntry(store::kPortForward, tagged(tag));
    auto json = testhost::parseJson(call("getPortForwardRules").text);
    ASSERT_TRUE(json);
    // Item 3 is the third rule, because the header takes item 0.
    const cJSON *third = cJSON_GetArrayItem(json.get(), 3);
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(third, "idx")->valuestring, "3");
    // Points into the parsed tree, so json has to stay alive until the delete call has used the
    // name.
    const char *marker = cJSON_GetObjectItemCaseSensitive(third, "delRuleName")->valuestring;
    EXPECT_STREQ(marker, "delRule2");
    call("delPortForwardRules", {{marker, ""}});
    EXPECT_EQ(tags(), "1 2 4 ");
}

}  // namespace
