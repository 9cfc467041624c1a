// The resolver's and the shaper's rendering: golden texts of every file they
// write, and the checks of the programs that will read them.
#include "sysconf/dns_blocklist.h"
#include "sysconf/dns_probe.h"
#include "sysconf/resolver.h"
#include "sysconf/resolver_rules.h"
#include "sysconf/ruleset.h"
#include "sysconf/shaper.h"
#include "tests/firewall/store_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Each table entry fills a default FirewallConfig; render() turns it into blocklists, the resolver
// and shaper plans and nftables text, and document() joins those into one string. The
// parameterized suite takes every entry down two paths: one compares that string with a stored
// file, the other gives the rendered files to nft, dnsdist and dnsmasq in check mode. Both use the
// fixed names and paths of settings() and kInterfaces, so the text does not depend on the host's
// own configuration. The tests after the suite call the DoH list, DNS question and MAC address
// functions without the table.
struct RenderCase {
    const char *name;
    const char *intent;
    std::function<void(sysconfig::FirewallConfig &)> setup;
};

const RenderCase kCases[] = {
    {"nothing_blocked", "without rules LAN DNS still goes to the router's resolver, and nothing else is added",
     [](sysconfig::FirewallConfig &c) {
         // The filter is on with an empty rule list, so this covers "enabled but nothing to block"
         // rather than "switched off".
         c.urlFilterEnabled = 1;
     }},
    {"url_and_parental",
     "domains answered with nothing and their addresses dropped, keywords through dnsdist, parental groups "
     "per device and window (one wrapping midnight), DoT dropped",
     [](sysconfig::FirewallConfig &c) {
         c.urlFilterEnabled = 1;
         // The first text has a scheme, user, capitals, port and path around its host name.
         // games.test and chat carry the same MAC and the same digits, so two names share one
         // device and window; the video text differs in both, and its 2200 to 0630 is the window
         // that wraps midnight.
         for (const char *text : {"http://user@WWW.Example.COM:8080/some/path?q=1", "blocked.test", "facebook",
                                  "games.test00:11:22:33:44:5512709002100", "chat00:11:22:33:44:5512709002100",
                                  "video.testAA-BB-CC-DD-EE-FF06522000630"})
             c.urlRules.push_back(fixture::urlRule(text));
     }},
    {"qos",
     "link speeds and per-host limits as HTB classes, MAC priorities as classes, IPv6 of limited hosts learned",
     [](sysconfig::FirewallConfig &c) {
         c.ipQosEnabled = 1;
         c.ipQosUplink = 20000;
         c.ipQosDownlink = 100000;
         c.ipQosRules.push_back(fixture::qosRule("192.168.1.10", "192.168.1.20", 1000, 8000));
         // A range of one address, with one of its two limits at zero.
         c.ipQosRules.push_back(fixture::qosRule("192.168.1.60", "192.168.1.60", 256, 0));
         c.ipQosRules.push_back(fixture::qosRule("", "", 100, 100));
         c.macQosEnabled = 1;
         // Entries are split by semicolons, with a number after each '#'. The two addresses use
         // different separators and different numbers, and the third entry is no address at all.
         c.macQosList = "00:11:22:33:44:55#1;AA-BB-CC-DD-EE-FF#2;garbage#1";
     }},
    {"qos_limits_only", "a per-host limit without link speeds shapes under an unlimited link",
     [](sysconfig::FirewallConfig &c) {
         c.ipQosEnabled = 1;
         c.ipQosRules.push_back(fixture::qosRule("192.168.1.10", "192.168.1.10", 2000, 4000));
     }},
};

// These names must match lanIf and wanIf in settings(): the resolver plan is made from the
// settings, the shaper plan and the nft rules from this.
const sysconfig::Interfaces kInterfaces{"br-lan", "wan0", 80};

// Returns a new object on each call, so a test can change its copy without affecting the others.
config::Settings settings() {
    config::Settings s;
    s.storePath = "/var/lib/webcfg/config.db";
    s.dir = "/var/lib/webcfg";
    s.lanIf = "br-lan";
    s.wanIf = "wan0";
    s.dnsUpstream = "192.0.2.53,2001:db8::53";
    // ProgramsAcceptTheFiles searches the rendered texts for this path to redirect them to its
    // temporary folder.
    s.resolverDir = "/run/webcfgd-dns";
    // A small list of its own, so that a change to the shipped list leaves the golden files as
    // they are.
    s.dohList = RESOLVER_DOH_FIXTURE;
    return s;
}

struct Rendered {
    std::string nft;  // the resolver's and the shaper's tables
    sysconfig::ResolverPlan resolver;
    sysconfig::ShaperPlan shaper;
};

Rendered render(const RenderCase &c) {
    sysconfig::FirewallConfig config;
    c.setup(config);
    const sysconfig::Blocklists lists = sysconfig::renderBlocklists(config);
    // nft starts empty because its rules need the parental groups and DoH addresses of the
    // resolver plan, which is made here.
    Rendered out{"", sysconfig::planResolver(lists, settings()), sysconfig::planShaper(config, kInterfaces)};
    out.nft = sysconfig::renderResolverRules(lists, out.resolver.parentalGroups, kInterfaces, sysconfig::TimeBasis{},
                                             out.resolver.doh) +
              out.shaper.marks;
    return out;
}

// The headings and the order of the sections are part of every golden file; changing either means
// regenerating them all.
std::string document(const Rendered &r) {
    std::string text = "==== nft\n" + r.nft;
    for (const auto &instance : r.resolver.instances) text += "==== " + instance.fileName + "\n" + instance.text;
    if (!r.resolver.filterLists.empty()) text += "==== resolver-filter.lists\n" + r.resolver.filterLists;
    text += "==== lookups that fill the sets\n";
    for (const std::string &name : r.resolver.primeNames) text += name + "\n";
    // Only the batch for the first leaf kind is held in the golden files.
    for (const auto &link : r.shaper.links)
        text += "==== tc " + link.direction + "\n" + sysconfig::tcBatch(link, sysconfig::kLeafKinds[0]);
    for (const std::string &note : r.shaper.notes) text += "==== shaper note: " + note + "\n";
    return text;
}

// A file that cannot be opened reads as empty text, so the caller checks that it exists first.
std::string readFile(const fs::path &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Appends stdout and stderr to output without clearing it. Returns the exit status, or -1 when the
// pipe could not be opened or the command did not exit normally.
int runQuiet(const std::string &command, std::string &output) {
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ResolverRender : public ::testing::TestWithParam<RenderCase> {};

TEST_P(ResolverRender, RendersExactly) {
    const RenderCase &c = GetParam();
    const fs::path expected = fs::path(RESOLVER_CASES_DIR) / (std::string(c.name) + ".txt");
    const std::string text = document(render(c));
    const char *update = std::getenv("WEBCFG_UPDATE_GOLDEN");
    // The file is rewritten before it is read back, so an update run compares the text with itself
    // and passes; the changed files have to be read by eye. The temporary stream closes at the end
    // of this statement, before readFile opens the file.
    if (update && std::string(update) == "1") std::ofstream(expected) << text;
    ASSERT_TRUE(fs::exists(expected)) << expected;
    EXPECT_EQ(text, readFile(expected)) << c.intent;
}

// The tables must load beside the firewall's, and each program must accept
// its file (checked the way sysconf checks them before a replacement).
TEST_P(ResolverRender, ProgramsAcceptTheFiles) {
    const RenderCase &c = GetParam();
    // Skips before the temporary folder is made, so nothing is left behind.
    if (geteuid() != 0) GTEST_SKIP() << "nft -c needs root; not root here";
    const Rendered r = render(c);
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/webcfg-resolver-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    std::string output;
    sysconfig::FirewallConfig empty;
    std::ofstream(dir + "/all.nft") << sysconfig::renderRuleset(empty, kInterfaces) << r.nft;
    if (access("/usr/sbin/nft", X_OK) == 0) {
        EXPECT_EQ(runQuiet("/usr/sbin/nft -c -f " + dir + "/all.nft", output), 0) << c.intent << "\n" << output;
    }
    // Written before the loop, since the filter's configuration refers to this file when it is
    // checked.
    std::ofstream(dir + "/resolver-filter.lists") << r.resolver.filterLists;
    for (const auto &instance : r.resolver.instances) {
        const std::string path = dir + "/" + instance.fileName;
        std::string text = instance.text;  // the filter opens its lists in the resolvers' folder
        // Two passes move the paths: "/run/webcfgd-dns/x" becomes "<dir>/#x" here, then "<dir>/x"
        // below. Each search starts again from the front, so it ends only because the replacement
        // does not contain the text searched for.
        for (size_t at; (at = text.find(settings().resolverDir + "/")) != std::string::npos;)
            text.replace(at, settings().resolverDir.size() + 1, dir + "/#");
        for (size_t at; (at = text.find(dir + "/#")) != std::string::npos;) text.replace(at, dir.size() + 2, dir + "/");
        std::ofstream(path) << text;
        const char *program = instance.dnsdist ? "/usr/bin/dnsdist" : "/usr/sbin/dnsmasq";
        if (access(program, X_OK) != 0) continue;
        // runQuiet appends, so without this a failure would also print the messages of the
        // programs before it.
        output.clear();
        const std::string command = instance.dnsdist ? std::string(program) + " --check-config -C " + path
                                                     : std::string(program) + " --test -C " + path;
        EXPECT_EQ(runQuiet(command, output), 0) << instance.fileName << "\n" << output;
    }
    fs::remove_all(dir);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ResolverRender, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RenderCase> &info) { return std::string(info.param.name); });

// The list shipped with the package is read whole; a line that is not an
// address stops it (nothing half-read reaches the ruleset).
TEST(DohList, ShippedListAndForms) {
    sysconfig::DohAddresses shipped;
    std::string why;
    ASSERT_TRUE(sysconfig::readDohList(RESOLVER_DOH_SHIPPED, shipped, why)) << why;
    // A lower bound, so that addresses can be added to the shipped list without touching the test.
    EXPECT_GE(shipped.v4.size(), 10u);
    EXPECT_GE(shipped.v6.size(), 10u);
    sysconfig::DohAddresses fixture;
    ASSERT_TRUE(sysconfig::readDohList(RESOLVER_DOH_FIXTURE, fixture, why)) << why;
    EXPECT_EQ(fixture.v4, std::vector<std::string>{"192.0.2.200"});
    EXPECT_EQ(fixture.v6, std::vector<std::string>{"2001:db8::200"}) << "a longer form of one address is that address";
    EXPECT_FALSE(sysconfig::parseDohList("192.0.2.1\ndns.example\n", fixture, why));
    EXPECT_EQ(why, "line 2 is not an address");
    EXPECT_FALSE(sysconfig::readDohList("/nonexistent/doh.txt", fixture, why));
}

// Only while names are refused: without a rule the sets stay empty, and
// doh_block = 0 leaves them empty with rules too.
TEST(DohList, InForceOnlyWithRulesAndTheSetting) {
    sysconfig::FirewallConfig config;
    config.urlFilterEnabled = 1;
    config.urlRules.push_back(fixture::urlRule("blocked.test"));
    const sysconfig::Blocklists lists = sysconfig::renderBlocklists(config);
    config::Settings s = settings();
    EXPECT_EQ(sysconfig::planResolver(lists, s).doh.v4, std::vector<std::string>{"192.0.2.200"});
    EXPECT_TRUE(sysconfig::planResolver(sysconfig::Blocklists{}, s).doh.v4.empty());
    s.dohBlock = false;
    EXPECT_TRUE(sysconfig::planResolver(lists, s).doh.v4.empty());
    s.dohBlock = true;
    s.dohList = "/nonexistent/doh.txt";
    // An unreadable list does not stop the plan: the DoH set stays empty and a note says why.
    const sysconfig::ResolverPlan missing = sysconfig::planResolver(lists, s);
    EXPECT_TRUE(missing.doh.v4.empty());
    ASSERT_EQ(missing.notes.size(), 1u);
    EXPECT_NE(missing.notes[0].find("DNS over HTTPS not blocked: cannot read /nonexistent/doh.txt"), std::string::npos);
}

TEST(DnsQuestion, WireForm) {
    const auto q = sysconfig::dnsQuestion(0x1234, "a.bc", 28);
    // ID 0x1234, flags with only recursion desired, one question and three zero counts; then each
    // label after its length, the zero that ends the name, type 28 (AAAA) and class 1 (IN).
    const std::vector<unsigned char> expected = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                                                 1, 'a', 2, 'b', 'c', 0, 0, 28, 0, 1};
    EXPECT_EQ(q, expected);
    EXPECT_TRUE(sysconfig::dnsQuestion(1, "a..b", 1).empty()) << "an empty label cannot be asked";
    EXPECT_TRUE(sysconfig::dnsQuestion(1, std::string(64, 'a') + ".b", 1).empty()) << "labels end at 63";
}

TEST(MacAddressText, Forms) {
    EXPECT_EQ(sysconfig::macAddressText("AA-BB-CC-DD-EE-FF"), "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(sysconfig::macAddressText("001122334455"), "00:11:22:33:44:55");
    EXPECT_EQ(sysconfig::macAddressText("00:11:22:33:44"), "");
    EXPECT_EQ(sysconfig::macAddressText("00:11:22:33:44:55:66"), "");
    // Twelve digits in six groups, so counting digits or groups alone would accept it; each group
    // must have exactly two.
    EXPECT_EQ(sysconfig::macAddressText("0:011:22:33:44:55"), "");
}

}  // namespace
