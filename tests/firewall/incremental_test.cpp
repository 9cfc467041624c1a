// The element apply of `sysconf firewall` against the real kernel, in a
// network namespace of this process (root and nft, else skipped): whatever
// the recorded ruleset no longer says about the one in force loads in
// full, and the counts of untouched elements go on across an element apply.
#include "tests/firewall/store_fixture.h"

#include "config/apply_status.h"
#include "sysconf/firewall_command.h"
#include "sysconf/ruleset_origin.h"
#include "sysconf/tables_dump.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool gNamespace = false;

std::string shell(const std::string &command) {
    std::string out;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    char buffer[4096];
    for (size_t n; pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    if (pipe) pclose(pipe);
    return out;
}

class ElementApply : public ::testing::Test {
protected:
    void SetUp() override {
        if (!gNamespace) GTEST_SKIP() << "needs root and nft in a network namespace of its own";
        shell("nft flush ruleset");
        char pattern[] = "/tmp/webcfg-incremental-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        settings_.dir = pattern;
        settings_.storePath = settings_.dir + "/config.db";
        settings_.apply = true;
        settings_.services = false;
        settings_.loader = "libnftables";
        settings_.lanIf = "br-lan";
        settings_.wanIf = "wan0";
    }
    void TearDown() override {
        std::error_code ignored;
        if (!settings_.dir.empty()) fs::remove_all(settings_.dir, ignored);
    }

    struct Window {
        const char *days, *start, *end;
    };
    // The store holds these MAC filter rules, the first on a schedule of
    // this window when one is given.
    // With a URL rule the resolver's table has sets for its names' addresses.
    void store(const std::vector<const char *> &macs, const Window *scheduled = nullptr, bool urlRule = false) {
        fs::remove(settings_.storePath);
        ASSERT_EQ(apmib_open(settings_.storePath.c_str(), 0), 1) << apmib_last_error();
        fixture::setInt(store::kMacFilterEnabled, 1);
        if (urlRule) {
            fixture::setInt(store::kUrlFilterEnabled, 1);
            fixture::add(store::kUrlFilter, fixture::urlRule("example.com"));
        }
        for (const char *mac : macs) fixture::add(store::kMacFilter, fixture::macRule(mac));
        if (scheduled)
            fixture::add(store::kSchedule,
                         fixture::macSchedule(fixture::macRule(macs[0]), scheduled->days, scheduled->start, scheduled->end));
        ASSERT_EQ(apmib_update_web(store::kCommitWeb), 1);
        apmib_close();
    }
    sysconfig::ApplyOutcome apply(bool full = false) {
        const sysconfig::ApplyOutcome out = sysconfig::applyFirewall(settings_, full);
        EXPECT_EQ(out.status, sysconfig::ApplyStatus::kDone) << out.message << "\n" << out.nftMessage;
        config::ApplyStatus status;
        EXPECT_TRUE(config::readApplyStatus(settings_.dir + "/" + config::kApplyStatusFile, status));
        EXPECT_EQ(status.load, out.load);
        EXPECT_EQ(status.loadMessage, out.loadMessage);
        return out;
    }
    std::string file(const char *name) const {
        std::ifstream in(settings_.dir + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    sysconfig::Settings settings_;
};

TEST_F(ElementApply, AChangeOfElementsIsOneTransactionAndItsCounts) {
    store({"02:00:00:00:00:01"});
    EXPECT_EQ(apply().load, "full") << "nothing recorded yet";
    store({"02:00:00:00:00:01", "02:00:00:00:00:02"});
    sysconfig::ApplyOutcome out = apply();
    EXPECT_EQ(out.load, "elements");
    EXPECT_EQ(out.loadMessage, "1 elements added, 0 deleted");
    store({"02:00:00:00:00:02"});
    out = apply();
    EXPECT_EQ(out.load, "elements");
    EXPECT_EQ(out.loadMessage, "0 elements added, 1 deleted");
    EXPECT_EQ(apply().loadMessage, "0 elements added, 0 deleted") << "the same store again";
    const std::string listed = shell("nft list set inet webcfg mac_block");
    EXPECT_NE(listed.find("02:00:00:00:00:02"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("02:00:00:00:00:01"), std::string::npos) << listed;
    EXPECT_EQ(apply(true).load, "full");
    EXPECT_NE(apply(true).loadMessage.find("--full"), std::string::npos);
}

// Scheduled blocks are elements of the day sets: a window moved (to other
// hours, other days, past midnight), a schedule given or taken away changes
// elements only, and the kernel holds the new window.
TEST_F(ElementApply, AScheduleWindowMovedIsAChangeOfElements) {
    const Window kMonday{"1", "8:00", "9:00"}, kLater{"1", "8:30", "10:15"}, kPastMidnight{"3,6", "23:00", "1:30"};
    store({"02:00:00:00:00:01"}, &kMonday);
    EXPECT_EQ(apply().load, "full") << "nothing recorded yet";
    struct Step {
        const char *intent;
        const Window *window;
        const char *set;
        const char *listed;
    };
    const Step kSteps[] = {
        {"later hours of the same day", &kLater, "mac_schedule_mon", "\"08:30\"-\"10:15:59\""},
        {"other days, wrapping midnight", &kPastMidnight, "mac_schedule_thu", "\"00:00\"-\"01:30:59\""},
        {"the schedule taken away", nullptr, "mac_block", "02:00:00:00:00:01"},
        {"a schedule given again", &kMonday, "mac_schedule_mon", "\"08:00\"-\"09:00:59\""},
    };
    for (const Step &step : kSteps) {
        store({"02:00:00:00:00:01"}, step.window);
        const sysconfig::ApplyOutcome out = apply();
        EXPECT_EQ(out.load, "elements") << step.intent << ": " << out.loadMessage;
        const std::string listed = shell(std::string("nft list set inet webcfg ") + step.set);
        EXPECT_NE(listed.find(step.listed), std::string::npos) << step.intent << "\n" << listed;
    }
    EXPECT_EQ(shell("nft list set inet webcfg mac_schedule_thu").find("02:00"), std::string::npos)
        << "the window moved back leaves nothing on Thursday";
}

// Each way the kernel or the text can leave the record behind.
TEST_F(ElementApply, LoadsInFullWhenTheRecordNoLongerHolds) {
    struct Case {
        const char *intent;
        const char *byHand;  // run before the apply
        const char *why;
    };
    const Case kCases[] = {
        {"a rule added by hand", "nft add rule inet webcfg forward counter accept", "not the one recorded"},
        {"the table deleted", "nft delete table inet webcfg", "not the one recorded"},
        {"an element deleted by hand", "nft delete element inet webcfg mac_block { 02:00:00:00:00:01 }",
         "not the one recorded"},
        {"a chain's policy changed by hand", "nft 'chain inet webcfg forward { policy accept ; }'",
         "our tables changed"},
        {"a set added by hand", "nft add set inet webcfg extra '{ type ipv4_addr ; }'", "our tables changed"},
        {"a rule deleted by hand",
         "nft delete rule inet webcfg forward handle $(nft -a list chain inet webcfg forward | "
         "grep -o 'handle [0-9]*' | tail -1 | cut -d' ' -f2)",
         "our tables changed"},
    };
    for (const Case &c : kCases) {
        store({"02:00:00:00:00:01"});
        apply(true);
        if (*c.byHand) shell(c.byHand);
        store({"02:00:00:00:00:01", "02:00:00:00:00:03"});
        const sysconfig::ApplyOutcome out = apply();
        EXPECT_EQ(out.load, "full") << c.intent;
        EXPECT_NE(out.loadMessage.find(c.why), std::string::npos) << c.intent << ": " << out.loadMessage;
        EXPECT_EQ(shell("nft list chain inet webcfg forward").find("\t\tcounter packets 0 bytes 0 accept"), std::string::npos)
            << c.intent;
        EXPECT_EQ(apply().load, "elements") << c.intent << ": recorded again after the full load";
    }
}

// The resolver adds the addresses it resolves to the sets of inet
// webcfg_dns, each a commit that moves the generation: our tables, dumped
// and compared with the dump after our last commit, are still ours, and a
// change goes as elements; a rule added by hand besides is still found.
TEST_F(ElementApply, TheResolversElementsLeaveTheElementApply) {
    const char *resolverAdds[] = {"nft add element inet webcfg_dns url_v4 '{ 192.0.2.1 }'",
                                  "nft add element inet webcfg_dns url_v6 '{ 2001:db8::1 }'"};
    store({"02:00:00:00:00:01"}, nullptr, true);
    apply(true);
    std::vector<const char *> macs = {"02:00:00:00:00:01"};
    const char *more[] = {"02:00:00:00:00:02", "02:00:00:00:00:03"};
    for (int round = 0; round < 2; ++round) {
        shell(resolverAdds[round]);
        macs.push_back(more[round]);
        store(macs, nullptr, true);
        const sysconfig::ApplyOutcome out = apply();
        EXPECT_EQ(out.load, "elements") << "round " << round << ": " << out.loadMessage;
    }
    EXPECT_NE(shell("nft list set inet webcfg_dns url_v4").find("192.0.2.1"), std::string::npos)
        << "the resolver's element stays";
    shell(resolverAdds[0]);  // already there: no commit
    shell("nft add element inet webcfg_dns url_v4 '{ 192.0.2.2 }'");
    shell("nft add rule inet webcfg forward counter accept");
    store({"02:00:00:00:00:01"}, nullptr, true);
    const sysconfig::ApplyOutcome out = apply();
    EXPECT_EQ(out.load, "full");
    EXPECT_NE(out.loadMessage.find("our tables changed"), std::string::npos) << out.loadMessage;
}

// After an element transaction the record's counts are moved by what each
// set gained or lost, not dumped again: they must be what a dump says,
// intervals and their ends, maps and ranges up to 65535 alike.
TEST_F(ElementApply, TheRecordedCountsAreWhatTheKernelHolds) {
    auto storeOf = [&](int variant) {
        fs::remove(settings_.storePath);
        ASSERT_EQ(apmib_open(settings_.storePath.c_str(), 0), 1) << apmib_last_error();
        fixture::setInt(store::kIpPortFilterEnabled, 1);
        fixture::setInt(store::kPortForwardEnabled, 1);
        fixture::add(store::kIpPortFilter, fixture::ipRule("192.168.1.10", 3, 80, 80));
        fixture::add(store::kIpPortFilter, fixture::ipRule("192.168.1.10", 1, 1000, 2000));
        fixture::add(store::kPortForward, fixture::forward("192.168.1.20", 8080, 8080, 8080, 8080, 3));
        if (variant >= 1) {
            fixture::add(store::kIpPortFilter, fixture::ipRule("192.168.1.11", 2, 60000, 65535));
            fixture::add(store::kIpPortFilter, fixture::ipRule("0.0.0.0", 3, 5000, 5010));
            fixture::add(store::kPortForward, fixture::forward("192.168.1.21", 9000, 9100, 9000, 9100, 3));
        }
        if (variant >= 2) fixture::add(store::kIpPortFilter, fixture::ipRule("192.168.1.10", 1, 1500, 2500));
        ASSERT_EQ(apmib_update_web(store::kCommitWeb), 1);
        apmib_close();
    };
    storeOf(0);
    apply(true);
    for (int variant : {1, 2, 0}) {
        storeOf(variant);
        ASSERT_EQ(apply().load, "elements") << variant;
        sysconfig::RulesetOrigin recorded;
        std::string ruleset, why;
        ASSERT_TRUE(sysconfig::readAppliedRecord(file("firewall.applied"), recorded, ruleset));
        sysconfig::TablesDump dump;
        ASSERT_TRUE(sysconfig::dumpOurTables(dump, why)) << why;
        EXPECT_EQ(recorded.counts, dump.counts) << variant;
        EXPECT_EQ(recorded.tables, sysconfig::tablesDigest(dump.structure)) << variant;
    }
}

// A record that claims an element the kernel does not hold, at the
// generation in force: the transaction is refused whole, the full load
// follows in the same run.
TEST_F(ElementApply, ARefusedTransactionLoadsInFull) {
    store({"02:00:00:00:00:01"});
    apply(true);
    std::string record = file("firewall.applied");
    const std::string element = "\t\t\t02:00:00:00:00:01 comment";
    const size_t at = record.find(element);
    ASSERT_NE(at, std::string::npos);
    record.insert(at, "\t\t\t02:00:00:00:00:09,\n");
    std::ofstream(settings_.dir + "/firewall.applied", std::ios::trunc) << record;
    const sysconfig::ApplyOutcome out = apply();
    EXPECT_EQ(out.load, "full");
    EXPECT_NE(out.loadMessage.find("refused"), std::string::npos) << out.loadMessage;
    EXPECT_NE(shell("nft list set inet webcfg mac_block").find("02:00:00:00:00:01"), std::string::npos);
}

// Counts seeded at a load (as after a boot) stay on their element while
// other elements come and go.
TEST_F(ElementApply, UntouchedElementsKeepTheirCounts) {
    store({"02:00:00:00:00:01"});
    apply(true);
    const std::string text = file("firewall.nft");
    const size_t id = text.find("02:00:00:00:00:01 comment \"id:");
    ASSERT_NE(id, std::string::npos);
    const std::string hex = text.substr(id + 30, 16);
    shell("nft delete table inet webcfg");
    std::ofstream(settings_.dir + "/counters.json")
        << "{\"version\": 1, \"rules\": {\"" << hex << "\": {\"packets\": 1234, \"bytes\": 567890}}}";
    apply();
    store({"02:00:00:00:00:01", "02:00:00:00:00:02"});
    EXPECT_EQ(apply().load, "elements");
    const std::string listed = shell("nft list set inet webcfg mac_block");
    EXPECT_NE(listed.find("counter packets 1234 bytes 567890"), std::string::npos) << listed;
    EXPECT_NE(listed.find("02:00:00:00:00:02 counter packets 0 bytes 0"), std::string::npos) << listed;
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The windows' UTC hours and days the tests look for are those of UTC.
    setenv("TZ", "UTC", 1);
    tzset();
    gNamespace = geteuid() == 0 && ::access("/usr/sbin/nft", X_OK) == 0 && unshare(CLONE_NEWNET) == 0;
    return RUN_ALL_TESTS();
}
