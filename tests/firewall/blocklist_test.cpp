// URL and parental rules as the DNS resolver's blocklists.
#include "tests/firewall/store_fixture.h"
#include "sysconf/dns_blocklist.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct BlocklistRow {
    const char *name;
    const char *intent;
    // Governs the parental rules too: with 0 both texts are empty.
    int urlSwitch;
    std::vector<const char *> rules;
    // The exact text expected, one entry a line, so order and line ends count as well.
    const char *domains;
    const char *parental;
};

const BlocklistRow kRows[] = {
    {"url_rules", "URL rules give their site, one a line, without scheme, user, path, port, case or leading www.", 1,
     {"http://user@WWW.Example.COM:8080/some/path?q=1", "http://news.example.org/today?x=1",
      "https://user@shop.example.net:8443/", "ads.example.com.", "www.com"},
     "example.com\nnews.example.org\nshop.example.net\nads.example.com\nwww.com\n", ""},
    {"keywords", "a text without a dot is a keyword, kept apart from the domains", 1,
     {"facebook", "Games", "http://video/", "example.com"},
     "example.com\nkeyword facebook\nkeyword games\nkeyword video\n", ""},
    {"switch_off", "the switch off empties both lists", 0, {"www.example.com", "games.example00:11:22:33:44:5512709002100"}, "", ""},
    {"no_domain_or_repeated", "a text that is no domain name is left out; a repeated domain is written once", 1,
     {"not a domain", "bad_\"quote\".com", "a..b", "example.com", "EXAMPLE.com/x", "-lead.com"},
     "example.com\n", ""},
    {"parental", "parental rules go beside, with their device, days and window", 1,
     {"games.example00:11:22:33:44:5512709002100", "video.exampleAA-BB-CC-DD-EE-FF06518302000",
      "chat00:11:22:33:44:5512709002100"},
     "",
     "games.example 00:11:22:33:44:55 Mon,Tue,Wed,Thu,Fri,Sat,Sun 09:00-21:00\n"
     "keyword chat 00:11:22:33:44:55 Mon,Tue,Wed,Thu,Fri,Sat,Sun 09:00-21:00\n"
     "video.example aa:bb:cc:dd:ee:ff Mon,Sun 18:30-20:00\n"},
    {"parental_not_in_force", "a parental rule with no day or an impossible time is not in force", 1,
     {"games.example00:11:22:33:44:5500009002100", "games.example00:11:22:33:44:5500125002100",
      "video.example00:11:22:33:44:5506518002000"},
     "", "video.example 00:11:22:33:44:55 Mon,Sun 18:00-20:00\n"},
};

class Blocklist : public ::testing::TestWithParam<BlocklistRow> {};

TEST_P(Blocklist, Renders) {
    const BlocklistRow &row = GetParam();
    sysconfig::FirewallConfig config;
    config.urlFilterEnabled = row.urlSwitch;
    // Plain and parental rules go into the same list; only the text of a rule tells them apart.
    for (const char *text : row.rules) config.urlRules.push_back(fixture::urlRule(text));
    const sysconfig::Blocklists lists = sysconfig::renderBlocklists(config);
    EXPECT_EQ(lists.domainsText, row.domains) << row.intent;
    EXPECT_EQ(lists.parentalText, row.parental) << row.intent;
}

// The row's name becomes the test's name. GoogleTest takes only letters, digits and underscores
// there, and each name must be unique.
INSTANTIATE_TEST_SUITE_P(Rows, Blocklist, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<BlocklistRow> &info) { return std::string(info.param.name); });

}  // namespace
