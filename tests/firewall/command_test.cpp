// "sysconf firewall" as the module runs it: settings, the read-only store,
// the files beside it, check and load through nft (a stand-in here), and
// runs serialised by the lock.
#include "tests/firewall/store_fixture.h"

#include "config/apply_status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, the same as an empty one. A search for
// expected text then fails as it should, while a search that expects absence proves something only
// if the file is known to exist.
std::string readFile(const fs::path &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class SysconfCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X's in place. The folder it creates has
        // mode 0700, which sysconf needs: it refuses a folder that others can write.
        char pattern[] = "/tmp/webcfg-sysconf-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        store_ = dir_ + "/config.db";
        ASSERT_EQ(apmib_open(store_.c_str(), 0), 1) << apmib_last_error();
        fixture::setInt(store::kFirewallType, 3);
        fixture::setInt(store::kMacFilterEnabled, 1);
        fixture::add(store::kMacFilter, fixture::macRule("00:11:22:33:44:55"));
        // sysconf reads the store from another process and sees committed values only, so without
        // this commit the rule and the type set above would be missing from every run.
        ASSERT_EQ(apmib_update_web(store::kCommitWeb), 1);
        apmib_close();
    }
    // Closes the store again because a failed ASSERT can leave a test while it is open. The
    // error_code overload keeps a failed removal from throwing out of the teardown.
    void TearDown() override {
        apmib_close();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Runs sysconf with these settings in its environment; its exit status.
    int run(const std::string &environment, const std::string &mode = "ok") const {
        const std::string command = "env -u WEBCFG_LAN_IF -u WEBCFG_WAN_IF -u WEBCFG_FIREWALL_APPLY "
                                    "-u WEBCFG_MGMT_PORT -u WEBCFG_NFT -u WEBCFG_LOCK_TIMEOUT -u WEBCFG_NAT_LOOPBACK "
                                    "WEBCFG_SERVICES=0 APMIB_STORE='" + store_ + "' WEBCFG_NFT_LOADER=nft WEBCFG_NFT='" FAKE_NFT
                                    "' FAKE_NFT_LOG='" + dir_ + "/nft.calls' FAKE_NFT_MODE=" + mode + " " +
                                    environment + " '" SYSCONF_PATH "' firewall 2>/dev/null";
        // std::system returns a wait status, not an exit code. A shell that did not exit normally
        // gives -1, which matches no status the tests expect.
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string file(const char *name) const { return readFile(dir_ + "/" + name); }
    bool exists(const char *name) const { return fs::exists(dir_ + "/" + name); }

    std::string dir_, store_;
};

TEST_F(SysconfCommand, ApplyingOffOnlyWritesTheFilesAndLeavesTheStoreAlone) {
    const std::string before = readFile(store_);
    // run() unsets WEBCFG_FIREWALL_APPLY, so an empty environment means applying is off. The
    // ruleset and its companion files are still written.
    ASSERT_EQ(run(""), 0);
    EXPECT_FALSE(exists("nft.calls")) << "nft ran with applying off";
    EXPECT_NE(file("firewall.nft").find("\t\t\t00:11:22:33:44:55 comment \"id:"), std::string::npos);
    EXPECT_NE(file("firewall.nft").find("# firewall type 3\n"), std::string::npos);
    EXPECT_NE(file("firewall.state").find("macFilter.1=macAddr=00:11:22:33:44:55 state=1\n"), std::string::npos);
    EXPECT_NE(file("sysconf.log").find("firewall: ruleset rendered to firewall.nft, applying is off\n"),
              std::string::npos);
    EXPECT_TRUE(exists("url-blocklist.txt"));
    EXPECT_TRUE(exists("url-parental.txt"));
    // Compares the store's whole content with the copy taken before the run, so even a write that
    // left the settings equal would show.
    EXPECT_EQ(readFile(store_), before);
}

// One load is one transaction: a refused ruleset changes nothing, so there
// is no separate check.
TEST_F(SysconfCommand, ApplyingOnLoadsOnce) {
    ASSERT_EQ(run("WEBCFG_FIREWALL_APPLY=1"), 0);
    const std::string candidate = dir_ + "/firewall.nft.new";
    // Compares the whole call log instead of searching it, so an extra call, such as a separate
    // check or a listing, fails the test too.
    EXPECT_EQ(file("nft.calls"), "-f " + candidate + "\n");
    EXPECT_NE(file("firewall.nft").find("table inet webcfg {\n"), std::string::npos);
    // The candidate name lasts only for the run: after a successful load the ruleset is found
    // under firewall.nft.
    EXPECT_FALSE(exists("firewall.nft.new"));
    EXPECT_NE(file("sysconf.log").find("firewall: ruleset loaded\n"), std::string::npos);
}

TEST_F(SysconfCommand, RefusedRulesetFailsKeepsTheLoadedOneAndLogsNftsMessage) {
    // A good load first, so that the refusal below has a ruleset in force and a firewall.nft to
    // preserve.
    ASSERT_EQ(run("WEBCFG_FIREWALL_APPLY=1"), 0);
    const std::string loaded = file("firewall.nft");
    // Runs add to the same call log, so it is removed to leave only the second run's calls for the
    // exact comparison.
    fs::remove(dir_ + "/nft.calls");
    EXPECT_EQ(run("WEBCFG_FIREWALL_APPLY=1", "refuse"), 1);
    // After the refusal sysconf lists our table to learn whether it is still loaded. Here it is,
    // so no third call follows; the next test covers the other answer.
    EXPECT_EQ(file("nft.calls"), "-f " + dir_ + "/firewall.nft.new\nlist table inet webcfg\n")
        << "something but the asked ruleset was loaded while ours is in force";
    EXPECT_EQ(file("firewall.nft"), loaded);
    EXPECT_TRUE(exists("firewall.nft.rejected"));
    const std::string log = file("sysconf.log");
    EXPECT_NE(log.find("firewall failed: nft refused the ruleset, the loaded one stays in force"), std::string::npos)
        << log;
    // nft's own message goes into the log on a line of its own, indented by four spaces, with the
    // position in the candidate file kept.
    EXPECT_NE(log.find("\n    " + dir_ + "/firewall.nft.new:7:3-9: Error: syntax error, unexpected junk\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("base ruleset"), std::string::npos) << log;
}

// A fresh boot: nothing of ours is loaded, so a refused ruleset or an
// unusable store leaves the base ruleset in force, never an open router.
TEST_F(SysconfCommand, WithNothingLoadedAFailureLoadsTheBaseRuleset) {
    EXPECT_EQ(run("WEBCFG_FIREWALL_APPLY=1", "refuse-unloaded"), 1);
    const std::string base = dir_ + "/firewall.nft.base";
    // Three calls in order: the refused load, the question whether our table exists, and, as it
    // does not, the load of the base ruleset.
    EXPECT_EQ(file("nft.calls"), "-f " + dir_ + "/firewall.nft.new\nlist table inet webcfg\n-f " + base + "\n");
    EXPECT_NE(file("firewall.nft.base").find("policy drop;"), std::string::npos);
    EXPECT_EQ(file("firewall.nft.base").find("00:11:22:33:44:55"), std::string::npos) << "the base holds no rule";
    EXPECT_NE(file("sysconf.log").find("nothing was in force, the base ruleset (forward drop, NAT, router services) is loaded"),
              std::string::npos)
        << file("sysconf.log");

    // Second way to fail: with no store there is nothing to render, so the calls start at the
    // listing and no candidate is tried. The status is 2 here, against 1 when nft refuses a
    // rendered ruleset.
    fs::remove(dir_ + "/nft.calls");
    fs::remove(store_);
    EXPECT_EQ(run("WEBCFG_FIREWALL_APPLY=1", "refuse-unloaded"), 2);
    EXPECT_EQ(file("nft.calls"), "list table inet webcfg\n-f " + base + "\n");
    const std::string log = file("sysconf.log");
    EXPECT_NE(log.find("firewall failed: cannot open the store"), std::string::npos) << log;
    EXPECT_NE(log.rfind("the base ruleset (forward drop, NAT, router services) is loaded"), log.find("cannot open"));
}

TEST_F(SysconfCommand, MissingNftIsAFailure) {
    EXPECT_EQ(run("WEBCFG_FIREWALL_APPLY=1 WEBCFG_NFT=/nonexistent/nft"), 1);
    EXPECT_NE(file("sysconf.log").find("cannot run /nonexistent/nft"), std::string::npos);
}

// A run that hangs holding the lock stalls later ones only for the timeout.
TEST_F(SysconfCommand, HeldLockFailsClearlyAfterItsTimeout) {
    // flock belongs to the open file description. sysconf opens the lock file itself and gets
    // another description, so the lock held here blocks it although it is a child of this process.
    const int fd = ::open((dir_ + "/sysconf.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_EQ(run("WEBCFG_FIREWALL_APPLY=1 WEBCFG_LOCK_TIMEOUT=1"), 2);
    ::close(fd);
    // No call to nft was made: the lock is taken before anything is loaded.
    EXPECT_FALSE(exists("nft.calls"));
    EXPECT_NE(file("sysconf.log").find("cannot lock " + dir_ + "/sysconf.lock within 1 s: another run holds it"),
              std::string::npos)
        << file("sysconf.log");
}

TEST_F(SysconfCommand, SettingsFileBesideTheStoreAndEnvironmentOverIt) {
    // The temporary stream is destroyed at the end of this statement, which flushes the file
    // before sysconf reads it. The lines cover a comment and keys both with and without spaces
    // around the equals sign.
    std::ofstream(dir_ + "/sysconf.conf") << "# router sides\nlan_if = lan7\nwan_if=wan7\nmgmt_port=8081\n";
    ASSERT_EQ(run(""), 0);
    EXPECT_NE(file("firewall.nft").find("# LAN \"lan7\", WAN \"wan7\", management port 8081\n"), std::string::npos);
    // Only the WAN side changes; lan7 and 8081 still come from the file, so the environment
    // overrides single settings and not the file as a whole.
    ASSERT_EQ(run("WEBCFG_WAN_IF=ppp0"), 0);
    EXPECT_NE(file("firewall.nft").find("# LAN \"lan7\", WAN \"ppp0\", management port 8081\n"), std::string::npos);
}

// One refused setting, given either in the environment or in the settings file, with the other
// left empty. The logged text names the setting as it was written there: the variable or the
// file's key.
struct BadSetting {
    const char *intent;
    const char *environment;
    const char *conf;
    const char *logged;
};

// Values carry shell quotes where run() needs them, so sysconf receives the inner double quote or
// newline intact. The long interface name has 16 characters, one more than Linux allows, since its
// 16-byte limit includes the ending null.
const BadSetting kBadSettings[] = {
    {"an interface name that would end the quoted name", "WEBCFG_WAN_IF='eth0\"; flush ruleset'", "",
     "bad value for WEBCFG_WAN_IF"},
    {"an interface name longer than the kernel allows", "WEBCFG_LAN_IF=abcdefghijklmnop", "",
     "bad value for WEBCFG_LAN_IF"},
    {"an apply switch other than 0 or 1", "WEBCFG_FIREWALL_APPLY=yes", "", "bad value for WEBCFG_FIREWALL_APPLY"},
    {"a management port out of range", "WEBCFG_MGMT_PORT=0", "", "bad value for WEBCFG_MGMT_PORT"},
    {"a relative nft path", "WEBCFG_NFT=nft", "", "bad value for WEBCFG_NFT"},
    {"a relative lease file path", "", "leases = dnsmasq.leases\n", "bad value for leases"},
    {"a lock timeout of no time", "WEBCFG_LOCK_TIMEOUT=0", "", "bad value for WEBCFG_LOCK_TIMEOUT"},
    {"a loopback switch other than 0 or 1", "WEBCFG_NAT_LOOPBACK=on", "", "bad value for WEBCFG_NAT_LOOPBACK"},
    {"an unknown loader", "WEBCFG_NFT_LOADER=iptables", "", "bad value for WEBCFG_NFT_LOADER"},
    {"an upstream server that is a name, which the resolver's file would take as more",
     "WEBCFG_DNS_UPSTREAM='9.9.9.9,resolver.example\nuser=root'", "", "bad value for WEBCFG_DNS_UPSTREAM"},
    {"an empty item among the upstream servers", "", "dns_upstream = 9.9.9.9,,2620:fe::fe\n", "bad value for dns_upstream"},
    {"a services switch other than 0 or 1", "WEBCFG_SERVICES=yes", "", "bad value for WEBCFG_SERVICES"},
    {"a relative dnsmasq path", "WEBCFG_DNSMASQ=dnsmasq", "", "bad value for WEBCFG_DNSMASQ"},
    {"an unknown key in the settings file", "", "lan_iface=br0\n", "sysconf.conf line 1: unknown setting"},
};

TEST_F(SysconfCommand, BadSettingsStopBeforeAnythingIsWritten) {
    for (const BadSetting &bad : kBadSettings) {
        // Without this, a message logged for an earlier row could satisfy the search for this one.
        // The settings file needs no removal: opening it for writing truncates it, so a row with
        // no file text leaves it empty.
        fs::remove(dir_ + "/sysconf.log");
        std::ofstream(dir_ + "/sysconf.conf") << bad.conf;
        // The valid switch stands first so that a row with its own WEBCFG_FIREWALL_APPLY overrides
        // it. For the other rows applying is on, which makes the absence of nft.calls below
        // meaningful.
        EXPECT_EQ(run(std::string("WEBCFG_FIREWALL_APPLY=1 ") + bad.environment), 2) << bad.intent;
        EXPECT_NE(file("sysconf.log").find(bad.logged), std::string::npos) << bad.intent << "\n" << file("sysconf.log");
        EXPECT_FALSE(exists("firewall.nft")) << bad.intent;
        EXPECT_FALSE(exists("nft.calls")) << bad.intent;
    }
}

TEST_F(SysconfCommand, MissingStoreIsAFailure) {
    fs::remove(store_);
    EXPECT_EQ(run(""), 2);
    EXPECT_NE(file("sysconf.log").find("firewall failed: cannot open the store"), std::string::npos);
    // Opening a missing store must fail and not leave a new, empty one behind, which a later run
    // could take for real settings.
    EXPECT_FALSE(exists("config.db")) << "the tool created the store";
}

TEST_F(SysconfCommand, SeesOnlyCommittedValues) {
    ASSERT_EQ(apmib_open(store_.c_str(), 0), 1);
    // No apmib_update_web follows, so the run must still render the 3 that SetUp committed.
    fixture::setInt(store::kFirewallType, 9);  // left uncommitted while sysconf runs
    ASSERT_EQ(run(""), 0);
    apmib_request_end();
    apmib_close();
    EXPECT_NE(file("firewall.state").find("firewallType=3\n"), std::string::npos) << file("firewall.state");
}

TEST_F(SysconfCommand, OverlappingRunsTakeTurns) {
    std::vector<std::thread> runs;
    // One slot per thread, each written by its own run and read after the joins, so no locking is
    // needed. The -1 start value makes a slot that was never filled fail the check.
    std::vector<int> results(3, -1);
    for (int i = 0; i < 3; ++i)
        runs.emplace_back([&, i] { results[i] = run("WEBCFG_FIREWALL_APPLY=1", "slow"); });
    for (std::thread &t : runs) t.join();
    for (int result : results) EXPECT_EQ(result, 0);
    // Each run loads once: three nft calls, none starting before the
    // previous one ended.
    std::istringstream calls(file("nft.calls"));
    std::string word, args;
    double lastEnd = 0;
    int loads = 0;
    std::string line;
    while (std::getline(calls, line)) {
        // A line is either start or end followed by a time, or the arguments of a call; a load is
        // recognised by its leading -f.
        std::istringstream fields(line);
        fields >> word;
        if (word == "start" || word == "end") {
            double at = 0;
            fields >> at;
            if (word == "start") EXPECT_GE(at, lastEnd) << "an nft call began while another ran";
            else lastEnd = at;
        } else if (word == "-f") {
            ++loads;
        }
    }
    // Waiting for the lock must not turn into skipping: all three runs load, even though the store
    // did not change between them.
    EXPECT_EQ(loads, 3);
}

TEST_F(SysconfCommand, WritesForItsOwnerOnlyAndRefusesAFolderOthersCanWrite) {
    // A log an older version left readable to all becomes private too.
    std::ofstream(dir_ + "/sysconf.log") << "an older line\n";
    // A mode passed when opening a file applies only if the file is created, so an existing log
    // stays at 0644 unless sysconf changes it explicitly.
    fs::permissions(dir_ + "/sysconf.log", fs::perms(0644));
    ASSERT_EQ(run(""), 0);
    for (const char *name : {"firewall.nft", "firewall.state", "url-blocklist.txt", "url-parental.txt", "sysconf.log",
                             "sysconf.lock"})
        EXPECT_EQ(fs::status(dir_ + "/" + name).permissions(), fs::perms(0600)) << name;

    // Removed so that its absence after the next run shows that nothing was written, and not
    // merely that the old file was kept.
    fs::remove(dir_ + "/firewall.nft");
    fs::permissions(dir_, fs::perms(0770));
    EXPECT_EQ(run(""), 2);
    EXPECT_FALSE(exists("firewall.nft"));
    fs::permissions(dir_, fs::perms(0700));
}

// The resolver and the shaper start only on interfaces the machine has: a
// missing one is a failure that says so, with the ruleset in force and
// nothing started.
TEST_F(SysconfCommand, MissingInterfaceStartsNoServices) {
    // Status 1 although nft accepted the ruleset: the run as a whole failed. The status file keeps
    // the two apart, with the result refused but a version in force known.
    EXPECT_EQ(run("WEBCFG_FIREWALL_APPLY=1 WEBCFG_SERVICES=1 WEBCFG_LAN_IF=nosuchlan0 WEBCFG_WAN_IF=nosuchwan0"), 1);
    EXPECT_NE(file("sysconf.log").find("interface nosuchlan0 does not exist: the resolver and the shaper were not started"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ + "/resolver-lan.conf"));
    config::ApplyStatus status;
    ASSERT_TRUE(config::readApplyStatus(dir_ + "/apply-status.json", status));
    EXPECT_EQ(status.result, "refused");
    EXPECT_TRUE(status.inForceKnown) << "the ruleset itself loaded";
}

// A plain TEST, since the command is rejected without needing a store or a folder.
TEST(SysconfUsage, UnknownCommandIsAUsageError) {
    const int status = std::system("'" SYSCONF_PATH "' frobnicate 2>/dev/null");
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

// The apply status file: the version in force moves only to a ruleset that
// loaded; a run with applying off knows of none in force.
TEST_F(SysconfCommand, ApplyStatusKeepsTheVersionInForceWhenNftRefuses) {
    EXPECT_EQ(run("WEBCFG_FIREWALL_APPLY=1"), 0);
    config::ApplyStatus status;
    ASSERT_TRUE(config::readApplyStatus(dir_ + "/apply-status.json", status));
    EXPECT_EQ(status.result, "applied");
    // The version follows the store's commits, not the runs: SetUp committed once, giving 1. The
    // commit further down gives 2, and both runs after it report 2.
    EXPECT_EQ(status.rendered, 1u);
    EXPECT_TRUE(status.inForceKnown);
    EXPECT_EQ(status.inForce, 1u);
    EXPECT_EQ(status.time.size(), 20u) << status.time;
    struct stat mode {};
    ASSERT_EQ(stat((dir_ + "/apply-status.json").c_str(), &mode), 0);
    // The mask drops the file type bits that st_mode also holds, leaving the permissions to
    // compare.
    EXPECT_EQ(mode.st_mode & 0777, 0600u);

    ASSERT_EQ(apmib_open(store_.c_str(), 0), 1);
    fixture::setInt(store::kFirewallType, 4);
    ASSERT_EQ(apmib_update_web(store::kCommitWeb), 1);
    apmib_close();
    struct Case {
        const char *mode;
        const char *apply;
        int exit;
        const char *result;
        bool inForceKnown;
        unsigned inForce;
        const char *message;
    };
    // The rows run in order over the same status file. The refusal renders version 2 while 1 stays
    // in force; the run with applying off then also has to clear the message the refusal left.
    const Case cases[] = {
        {"refuse", "1", 1, "refused", true, 1, "syntax error, unexpected junk"},
        {"ok", "0", 0, "rendered", false, 0, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(run(std::string("WEBCFG_FIREWALL_APPLY=") + c.apply, c.mode), c.exit) << c.mode;
        ASSERT_TRUE(config::readApplyStatus(dir_ + "/apply-status.json", status));
        EXPECT_EQ(status.result, c.result) << c.mode;
        EXPECT_EQ(status.rendered, 2u) << c.mode;
        EXPECT_EQ(status.inForceKnown, c.inForceKnown) << c.mode;
        // The number in force has a meaning only when it is known, so it is not compared for the
        // run with applying off.
        if (c.inForceKnown) {
            EXPECT_EQ(status.inForce, c.inForce) << c.mode;
        }
        EXPECT_NE(status.message.find(c.message), std::string::npos) << status.message;
        // Searching for an empty string succeeds in any text, so the check above proves nothing
        // for a row without a message; this one demands that the message really is empty.
        if (!*c.message) {
            EXPECT_EQ(status.message, "");
        }
    }
}

}  // namespace
