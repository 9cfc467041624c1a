// Counts carried from the table in force into the next ruleset: the saved
// counts' file as sysconf takes or refuses it, and a round trip through the
// kernel (root only) showing that the keys of what the kernel lists are the
// keys of what the renderer writes, rule by rule and element by element.
#include "sysconf/carried_counts.h"
#include "sysconf/ruleset.h"
#include "tests/firewall/store_fixture.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace fixture;
using sysconfig::CarriedCounts;
namespace fs = std::filesystem;

// Every ruleset here is rendered for the same interfaces, so two texts differ only through their
// configuration or their counts.
const sysconfig::Interfaces kInterfaces{"br-lan", "wan0", 80};

// seeds tells whether the text is to be accepted; a refused text must leave no counts at all.
struct SeedCase {
    const char *text;
    bool seeds;
    const char *intent;
};

// An accepted file has version 1 and an object of rules. Each key is 16 lower-case hex digits, and
// packets and bytes are both whole numbers from 0 up that fit in 64 bits. Unknown members are
// passed over, but a single bad rule refuses the whole file.
const SeedCase kSeedCases[] = {
    {R"({"version": 1, "rules": {"00000000000000aa": {"packets": 3, "bytes": 300}}})", true, "one rule"},
    {R"({"version": 1, "rules": {"00000000000000aa": {"packets": 3, "bytes": 300, "baseline": {}}},
        "history": [1, 2], "saved": "x"})", true, "members of the daemon's own are ignored"},
    {R"({"version": 1, "rules": {}})", true, "no rule"},
    {"", false, "an empty file"},
    {R"({"version": 1, "rules": {"00000000000000aa": {"packets": 3, "bytes": 300})", false, "cut short"},
    {R"({"version": 2, "rules": {}})", false, "another version"},
    {R"({"rules": {}})", false, "no version"},
    {R"({"version": 1, "rules": []})", false, "rules not an object"},
    {R"([1])", false, "not an object"},
    {R"({"version": 1, "rules": {"00000000000000aa": {"packets": 3, "bytes": 300},
        "00000000000000a": {"packets": 1, "bytes": 1}}})", false, "15 digits are no identity; nothing seeded"},
    {R"({"version": 1, "rules": {"00000000000000AA": {"packets": 3, "bytes": 300}}})", false, "upper case"},
    {R"({"version": 1, "rules": {"00000000000000aa": {"packets": -1, "bytes": 300}}})", false, "below zero"},
    {R"({"version": 1, "rules": {"00000000000000aa": {"packets": 1.5, "bytes": 300}}})", false, "not whole"},
    {R"({"version": 1, "rules": {"00000000000000aa": {"packets": 3}}})", false, "no bytes"},
    {R"({"version": 1, "rules": {"00000000000000aa": {"packets": "3", "bytes": 300}}})", false, "a text"},
    {R"({"version": 1, "rules": {"00000000000000aa": {"packets": 1e30, "bytes": 300}}})", false, "beyond 64 bits"},
};

TEST(SavedCounts, SeedOnlyFromAWholeFile) {
    for (const SeedCase &c : kSeedCases) {
        CarriedCounts counts;
        std::string why;
        EXPECT_EQ(sysconfig::readSeedCounts(c.text, std::strlen(c.text), counts, why), c.seeds) << c.intent;
        if (!c.seeds) {
            // The row with the 15-digit key has a good rule ahead of the bad one, so this fails if
            // counts are handed over while the file is still being read.
            EXPECT_TRUE(counts.empty()) << c.intent;
            EXPECT_FALSE(why.empty()) << c.intent;
        }
    }
    CarriedCounts counts;
    std::string why;
    // Uses the first row by its index, so that row must stay the one with 3 packets and 300 bytes.
    // It is fatal because at() would throw on a missing identity.
    ASSERT_TRUE(sysconfig::readSeedCounts(kSeedCases[0].text, std::strlen(kSeedCases[0].text), counts, why));
    EXPECT_EQ(counts.byIdentity.at("00000000000000aa").packets, 3u);
    EXPECT_EQ(counts.byIdentity.at("00000000000000aa").bytes, 300u);
}

TEST(CarriedCountsText, NothingCarriedLeavesTheTextAsRendered) {
    sysconfig::FirewallConfig config;
    config.macFilterEnabled = 1;
    config.macFilters.push_back(macRule("00:11:22:aa:bb:cc"));
    const std::string text = sysconfig::renderRuleset(config, kInterfaces);
    // The text must be the same to the last byte, not just the same rules.
    EXPECT_EQ(sysconfig::withCounts(text, CarriedCounts{}), text);
    // Counts of identities this ruleset does not hold change nothing either.
    CarriedCounts others;
    // A key is the chain's name, the identity and a number after "#". byIdentity goes by the
    // identity alone, and both ways of looking up must leave a foreign ruleset as it is.
    others.byKey["forward 00000000000000aa #0"] = {5, 500};
    others.byIdentity["00000000000000bb"] = {5, 500};
    EXPECT_EQ(sysconfig::withCounts(text, others), text);
}

// The firewall's own rules and elements (not the resolver's table) take the
// counts; the same chain name in another table is another chain.
TEST(CarriedCountsText, OnlyTheFirewallsTableTakesCounts) {
    // This table's name begins with the firewall's own, and its chain and identity fit the key
    // below. Only a comparison of the whole table name keeps the count out.
    const std::string other =
        "table inet webcfg_dns {\n\tchain forward {\n\t\tiifname \"x\" counter drop comment \"id:00000000000000aa\"\n\t}\n}\n";
    CarriedCounts counts;
    counts.byKey["forward 00000000000000aa #0"] = {5, 500};
    EXPECT_EQ(sysconfig::withCounts(other, counts), other);
    // The interface name holds the word and a blank, just as a counter statement does. A plain
    // search would stop inside the quotes; the count has to go after the second one, giving
    // "counter packets 5 bytes 500 drop".
    const std::string ours = "table inet webcfg {\n\tchain forward {\n\t\tiifname \"counter \" counter drop comment "
                             "\"id:00000000000000aa\"\n\t}\n}\n";
    EXPECT_EQ(sysconfig::withCounts(ours, counts),
              "table inet webcfg {\n\tchain forward {\n\t\tiifname \"counter \" counter packets 5 bytes 500 drop "
              "comment \"id:00000000000000aa\"\n\t}\n}\n")
        << "a quoted interface name is no counter statement";
}

// ---- through the kernel ------------------------------------------------

// What packets would have done: every counted rule and element of table
// inet webcfg that carries an identity gets a count of its own, 1, 2, ...
std::string numbered(const std::string &text) {
    std::istringstream in(text);
    std::string out, line;
    // ours turns true at the firewall's table and holds from there on. countedSet tells whether
    // the set or map being read has a counter line of its own, since only then can its elements
    // carry counts.
    bool ours = false, countedSet = false;
    unsigned n = 0;
    while (std::getline(in, line)) {
        if (line == "table inet webcfg {") ours = true;
        // Each set or map starts without counters until its own counter line is seen; otherwise
        // the elements of a plain set would inherit the answer of the one before.
        if (line.rfind("\tset ", 0) == 0 || line.rfind("\tmap ", 0) == 0) countedSet = false;
        if (line == "\t\tcounter") countedSet = true;
        const size_t comment = line.find(" comment \"id:");
        if (ours && comment != std::string::npos) {
            ++n;
            // The third place gets "packets 3 bytes 300". With a different number at each place a
            // swapped count shows, and with the factor of 100 so do packets taken for bytes.
            const std::string count = " packets " + std::to_string(n) + " bytes " + std::to_string(n * 100);
            const size_t word = line.find(" counter ");
            // An element, indented by three tabs, has no counter word yet, so the whole statement
            // goes in before its comment. A rule has one already and gets only the numbers, 8
            // characters on, right behind " counter". A line with an identity but no counter gives
            // its number back, which keeps the numbering without gaps.
            if (line.rfind("\t\t\t", 0) == 0 && countedSet) line.insert(comment, " counter" + count);
            else if (word != std::string::npos && word < comment) line.insert(word + 8, count);
            else --n;
        }
        out += line + "\n";
    }
    return out;
}

std::string read(const fs::path &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Loads the text in a network namespace of its own and lists the table.
std::string loadAndList(const fs::path &dir, const std::string &text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // nft opens the file.
    std::ofstream(dir / "in.nft") << text;
    // The new network namespace ends with its shell, so loading and listing must happen in the
    // same one, and the machine's own firewall is not touched. nft takes hours of the day in local
    // time, so the load is pinned to UTC.
    const std::string command = "unshare -n sh -c 'TZ=UTC /usr/sbin/nft -f " + (dir / "in.nft").string() +
                                " && /usr/sbin/nft -j list table inet webcfg' > " + (dir / "out.json").string();
    // The checks on the status are not fatal, because a fatal one cannot be used in a function
    // that returns a value. The caller still gets whatever was written.
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    return read(dir / "out.json");
}

// A configuration with single ports, port ranges, rules with and without an address, and a filter
// with a schedule. The tests below change it by position, so the order of the entries matters.
sysconfig::FirewallConfig everyCountedForm() {
    sysconfig::FirewallConfig c;
    c.macFilterEnabled = c.ipPortFilterEnabled = c.portForwardEnabled = 1;
    c.macFilters = {macRule("00:11:22:aa:bb:cc"), macRule("00:11:22:33:44:55")};
    c.schedules = {macSchedule(c.macFilters[1], "5,6", "22:00", "06:30")};
    c.ipPortFilters = {ipRule("192.168.1.10", 3, 53, 53), ipRule("0.0.0.0", 2, 5000, 5010),
                       ipRule("0.0.0.0", 3, 7000, 7000)};
    c.portForwards = {forward("192.168.1.50", 8080, 8080, 80, 80, 1),
                      forward("192.168.1.51", 27015, 27020, 27015, 27020, 3)};
    return c;
}

class KernelRoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here keeps the test's body from running, but TearDown still runs.
        if (geteuid() != 0 || access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "needs root and nft";
        // mkdtemp writes the final name over the X characters, so this has to be an array that can
        // be changed, not a literal.
        char pattern[] = "/tmp/webcfg-carry-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        // The folder is still unset when the test was skipped. The error code keeps a failed
        // removal from throwing out of the clean-up.
        if (!dir_.empty()) fs::remove_all(dir_, ignored);
    }
    // Gives the counts as the kernel lists them after loading the text, the way they would be read
    // from a table in force.
    CarriedCounts inForce(const std::string &text) {
        const std::string json = loadAndList(dir_, text);
        CarriedCounts counts;
        std::string why;
        EXPECT_TRUE(sysconfig::readListedCounts(json.data(), json.size(), counts, why)) << why;
        return counts;
    }
    fs::path dir_;
};

TEST_F(KernelRoundTrip, EveryRuleAndElementGetsBackItsOwnCount) {
    const std::string text = sysconfig::renderRuleset(everyCountedForm(), kInterfaces);
    const std::string counted = numbered(text);
    // Without this, a numbering that found no place to write would let the next check compare the
    // text with itself.
    ASSERT_NE(counted, text);
    // The counts are laid on the text without numbers and must rebuild the numbered one exactly. A
    // key that differs between the kernel's listing and the renderer's text would lose its count
    // here.
    EXPECT_EQ(sysconfig::withCounts(text, inForce(counted)), counted);
}

// Rules added before the others, and one rule changed: the others keep
// their counts, the new ones and the changed one start at 0.
TEST_F(KernelRoundTrip, OtherRulesComingOrChangingLeaveACountWhereItWas) {
    sysconfig::FirewallConfig before = everyCountedForm();
    const std::string counted = numbered(sysconfig::renderRuleset(before, kInterfaces));
    const CarriedCounts counts = inForce(counted);

    sysconfig::FirewallConfig after = before;
    // Added at the front on purpose: every older rule moves down by one, so counts kept by
    // position would land on the wrong rule.
    after.macFilters.insert(after.macFilters.begin(), macRule("00:11:22:00:00:01"));
    after.ipPortFilters.insert(after.ipPortFilters.begin(), ipRule("0.0.0.0", 1, 100, 200));
    // The range rule was at index 1 and is at 2 after the insertion above. Its end goes from 5010
    // to 5011, which makes it a rule without a past.
    after.ipPortFilters[2].portTo = 5011;  // the range rule, now another rule
    after.portForwards.insert(after.portForwards.begin(), forward("192.168.1.52", 9000, 9000, 9000, 9000, 3));
    const std::string carried = sysconfig::withCounts(sysconfig::renderRuleset(after, kInterfaces), counts);

    std::istringstream lines(counted);
    std::string line;
    unsigned kept = 0;
    while (std::getline(lines, line)) {
        if (line.find(" packets ") == std::string::npos) continue;
        // The changed rule is the one exception: its old text must be gone, and it is not counted
        // among the kept ones.
        if (line.find("5000-5010") != std::string::npos) {
            EXPECT_EQ(carried.find("5000-5010"), std::string::npos);
            continue;
        }
        ++kept;
        // A line ending an element list loses or gains its comma.
        std::string bare = line.back() == ',' ? line.substr(0, line.size() - 1) : line;
        // The line is searched for with its numbers in it, so a rule that is still there but has
        // lost its count fails as well.
        EXPECT_NE(carried.find(bare), std::string::npos) << "lost: " << line << "\n" << carried;
    }
    // Keeps the loop from passing by having found almost nothing to compare.
    EXPECT_GE(kept, 9u);
    // In each of these texts the comment follows the match directly. A carried count would stand
    // between the two, so finding them side by side shows that none was given.
    for (const char *fresh : {"00:11:22:00:00:01 comment", "100-200 comment", "9000 comment", "5000-5011 comment"})
        EXPECT_NE(carried.find(fresh), std::string::npos) << fresh << " starts at 0\n" << carried;
}

}  // namespace
