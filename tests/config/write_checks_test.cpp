// The checks every write path shares (the hook routes, the import, the
// pages): what a value must mean, and that the pages' limits are the model's.
#include "config/document.h"
#include "config/field_text.h"
#include "config/model.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <vector>

namespace {

// text, TAB, the name blocked ("" for none), TAB, 1 for a word: the cases
// the URL page's own reading (web/js/pages/url.js) is held to as well.
std::vector<std::vector<std::string>> urlNameCases() {
    std::ifstream in(WEBCFG_SOURCE_DIR "/tests/config/url_names.tsv");
    std::vector<std::vector<std::string>> out;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields(1);
        for (char c : line) {
            if (c == '\t') fields.emplace_back(); else fields.back() += c;
        }
        out.push_back(fields);
    }
    return out;
}

TEST(WriteChecks, AUrlTextBlocksWhatTheNameServiceRefuses) {
    const auto cases = urlNameCases();
    ASSERT_GT(cases.size(), 10u);
    for (const auto &n : cases) {
        ASSERT_EQ(n.size(), 3u) << n[0];
        const config::BlockedName got = config::blockedName(n[0]);
        EXPECT_EQ(got.name, n[1]) << n[0];
        EXPECT_EQ(got.word, n[2] == "1") << n[0];
    }
    EXPECT_EQ(config::blockedName(std::string(63, 'a') + ".com").name.size(), 67u);
    EXPECT_EQ(config::blockedName(std::string(64, 'a') + ".com").name, "");
}

TEST(WriteChecks, UrlTableTextsThatBlockNothingAreNamed) {
    const struct {
        const char *text;
        const char *fault;  // words of the fault, "" for none
    } rows[] = {
        {"news", ""},
        {"games00:11:22:33:44:5500108002000", ""},
        {"games.example00-11-22-33-44-5512708002359", ""},
        {"*.x00:11:22:33:44:5500108002000", "blocks no name"},
        {"games01:00:5e:00:00:0100108002000", "multicast"},
        {"gamesff:ff:ff:ff:ff:ff00108002000", "broadcast"},
        {"games00:11:22:33:44:5500008002000", "no day"},
        {"games00:11:22:33:44:5500124002000", "HHMM"},
        {"a..b", "blocks no name"},
    };
    for (const auto &row : rows) {
        const std::string fault = config::urlRuleFault(row.text);
        if (!*row.fault) EXPECT_EQ(fault, "") << row.text;
        else EXPECT_NE(fault.find(row.fault), std::string::npos) << row.text << ": " << fault;
    }
}

TEST(WriteChecks, FieldsCheckWhatTheirValuesMean) {
    const config::Field &mac = *config::findField(*config::findTable(config::kMacFilterTable), "macAddress");
    const config::Field &key = *config::findField(*config::findTable(config::kScheduleTable), "macAddress");
    const config::Field &url = *config::findField(*config::findTable(config::kUrlFilterTable), "text");
    const config::Field &comment = *config::findField(*config::findTable(config::kIpPortFilterTable), "comment");
    const config::SettingModel &type = *config::findSetting("firewallType");
    const auto fits = [](const config::Field &f, const std::string &text) {
        std::string why;
        return config::checkFieldText(f, text, why);
    };
    const auto fitsSetting = [&type](const char *text) {
        std::string why;
        return config::checkSettingText(type, text, why);
    };
    const struct {
        const char *intent;
        bool good;
        bool got;
    } rows[] = {
        {"a device's MAC", true, fits(mac, "00:11:22:aa:bb:cc")},
        {"a locally administered one", true, fits(mac, "02:00:00:00:00:01")},
        {"broadcast", false, fits(mac, "ff:ff:ff:ff:ff:ff")},
        {"multicast", false, fits(mac, "33:33:00:00:00:01")},
        {"all zero", false, fits(mac, "00:00:00:00:00:00")},
        {"a schedule's empty key (an IP rule's)", true, fits(key, "00:00:00:00:00:00")},
        {"a URL word", true, fits(url, "news")},
        {"a URL wildcard", false, fits(url, "*.example")},
        {"a comment of 62", true, fits(comment, std::string(62, 'c'))},
        {"a comment of 63", false, fits(comment, std::string(63, 'c'))},
        {"firewall type 255", true, fitsSetting("255")},
        {"firewall type 256", false, fitsSetting("256")},
        {"firewall type -1", false, fitsSetting("-1")},
    };
    for (const auto &row : rows) EXPECT_EQ(row.got, row.good) << row.intent;
}

TEST(WriteChecks, TheStringHoldingANulIsNamedByItsPointer) {
    const struct {
        const char *json;
        const char *pointer;
    } rows[] = {
        {R"({"a": "x", "b": "y\u0000z"})", "/b"},
        {R"({"tables": {"mac_filter": [{"comment": "ok"}, {"macAddress": "1", "comment": "a\u0000"}]}})",
         "/tables/mac_filter/1/comment"},
        {R"({"settings": {"ruid": "\u0000"}, "schema": 2})", "/settings/ruid"},
        {R"({"a": "\\u0000", "b": [1, "\"\u0000"]})", "/b/1"},  // an escaped backslash is no escape
        {R"({"a": "\\u0000", "u0000": "\u0001"})", ""},
        {R"({"a/b": {"c~d": ["x", "\u0000"]}})", "/a~1b/c~0d/1"},
        {R"({"\u0061\/": [[], {}, "\u0000"]})", "/a~1/2"},  // the key as it decodes
    };
    for (const auto &row : rows) EXPECT_EQ(config::nulStringPath(row.json), row.pointer) << row.json;
}

TEST(WriteChecks, TheSecondOfARepeatedKeyIsNamedByItsPointer) {
    const struct {
        const char *json;
        const char *pointer;
    } rows[] = {
        {R"({"a": 1, "b": 2})", ""},
        {R"({"a": 1, "a": 2})", "/a"},
        {R"({"settings": {"dmzEnabled": true, "ruid": "x", "dmzEnabled": false}})", "/settings/dmzEnabled"},
        // The same key in different objects, or as a value, is no repeat.
        {R"({"a": {"k": 1}, "b": {"k": 1}, "k": "k"})", ""},
        {R"({"items": [{"x": 1}, {"x": 1, "y": 2, "x": 3}]})", "/items/1/x"},
        // Written differently, the same key: compared as they decode.
        {R"({"ab": 1, "\u0061b": 2})", "/ab"},
        {R"({"a/b": 1, "a\/b": 2})", "/a~1b"},
        // The first repeat in the text wins, however deep.
        {R"({"t": {"z": [{"q": 1, "q": 2}]}, "t": 3})", "/t/z/0/q"},
        {R"({"s": "{\"a\": 1, \"a\": 2}"})", ""},  // inside a string is no object
        {R"([{"a": 1}, {"a": 1}])", ""},
    };
    for (const auto &row : rows) EXPECT_EQ(config::duplicateKeyPointer(row.json), row.pointer) << row.json;
}

// The pages' limits (web/js/checks.js) are the model's: a page that let
// through what the store refuses, or refused what it holds, differs here.
TEST(WriteChecks, ThePagesLimitsAreTheModels) {
    std::ifstream file(WEBCFG_SOURCE_DIR "/web/js/checks.js");
    std::stringstream text;
    text << file.rdbuf();
    std::smatch found;
    const std::string source = text.str();
    ASSERT_TRUE(std::regex_search(source, found, std::regex(R"(export const LIMITS = \{([^}]*)\})")));
    std::map<std::string, std::string> page;
    const std::string body = found[1];
    const std::regex pair(R"((\w+): (\[\d+, \d+\]|\d+))");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), pair); it != std::sregex_iterator(); ++it)
        page[(*it)[1]] = (*it)[2];

    // Appends, not "[" + std::string: GCC 12 warns falsely there at -O3 (bug 105329).
    const auto range = [](int64_t min, int64_t max) {
        std::string text = "[";
        text += std::to_string(min);
        text += ", ";
        text += std::to_string(max);
        text += "]";
        return text;
    };
    const auto field = [](std::string_view table, const char *name) {
        return *config::findField(*config::findTable(table), name);
    };
    const config::SettingModel &type = *config::findSetting("firewallType");
    const config::Field &from = field(config::kIpPortFilterTable, "portFrom"), &to = field(config::kIpPortFilterTable, "portTo");
    ASSERT_EQ(range(from.min, from.max), range(to.min, to.max));
    const std::map<std::string, std::string> model = {
        {"fwType", range(type.min, type.max)},
        {"port", range(from.min, from.max)},
        {"ipComment", std::to_string(field(config::kIpPortFilterTable, "comment").max)},
        {"macComment", std::to_string(field(config::kMacFilterTable, "comment").size - 1)},
        {"url", std::to_string(field(config::kUrlFilterTable, "text").size - 1)},
        {"keyword", std::to_string(config::kParentalKeywordMax)},
    };
    EXPECT_EQ(page, model);
}

}  // namespace
