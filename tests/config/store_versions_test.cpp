// The store's versions: made only by real changes, bounded, restored exactly.
#include "tests/config/store_fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using storetest::StoreFile;

class Versions : public StoreFile {};

TEST_F(Versions, OnlyCommitsThatChangeSomethingMakeOne) {
    EXPECT_EQ(apmib_version(), 0u);
    apmib_set_origin("setFirewallType");
    setInt(store::kFirewallType, 2);
    commit();
    EXPECT_EQ(apmib_version(), 1u);

    struct Case {
        const char *what;
        void (*write)();
    };
    const Case unchanged[] = {
        {"the same value again", [] { setInt(store::kFirewallType, 2); }},
        {"zero over a value never stored", [] { setInt(store::kWanPingFilter, 0); }},
        {"an add and its delete", [] {
             IpPortFilterEntry r = ipRule(1);
             apmib_set(store::kIpPortFilter.add(), &r);
             apmib_set(store::kIpPortFilter.remove(), &r);
         }},
        {"a failed delete", [] {
             IpPortFilterEntry r = ipRule(9);
             apmib_set(store::kIpPortFilter.remove(), &r);
         }},
        {"nothing", [] {}},
    };
    for (const Case &c : unchanged) {
        c.write();
        commit();
        EXPECT_EQ(apmib_version(), 1u) << c.what;
    }
    add(store::kIpPortFilter, ipRule(1));
    commit();
    EXPECT_EQ(apmib_version(), 2u);
    const auto kept = apmib::versions();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].number, 2u);
    EXPECT_EQ(kept[1].origin, "setFirewallType");
    EXPECT_GT(kept[1].time, 1700000000);
}

TEST_F(Versions, RevertRestoresAnOldVersionByteForByteInEveryTable) {
    fillEverything();
    commit();
    const unsigned full = apmib_version();
    const apmib::StoreImage atFull = committed();
    // Later changes in every table: deletes, modifies, adds, a setting.
    const IpPortFilterEntry first = ipRule(1);
    apmib_set(store::kIpPortFilter.remove(), const_cast<IpPortFilterEntry *>(&first));
    commit();
    for (store::Table t : {store::kPortForward, store::kMacFilter, store::kUrlFilter, store::kIpQos, store::kSchedule}) {
        uint8_t record[184] = {};
        record[0] = 100;
        ASSERT_EQ(apmib_get(t.entry(), record), 1);
        ASSERT_EQ(apmib_set(t.remove(), record), 1);
        commit();
    }
    setInt(store::kFirewallType, 7);
    char list[256] = "";
    apmib_set(store::kMacQosList, list);
    commit();
    ASSERT_NE(committed(), atFull);

    apmib_set_origin("revert");
    std::string why;
    ASSERT_TRUE(apmib::stageVersion(full, why)) << why;
    commit();
    const apmib::StoreImage now = committed();
    EXPECT_EQ(now.tables, atFull.tables);
    EXPECT_EQ(now.values, atFull.values);
    EXPECT_EQ(apmib::versions().front().origin, "revert");
    // Reverting to what is in force already makes no version.
    const unsigned version = apmib_version();
    ASSERT_TRUE(apmib::stageVersion(version, why)) << why;
    commit();
    EXPECT_EQ(apmib_version(), version);
    // Every kept version can be rebuilt.
    apmib::StoreImage rebuilt;
    ASSERT_TRUE(apmib::imageAt(full, rebuilt, why)) << why;
    EXPECT_EQ(rebuilt.tables, atFull.tables);
    EXPECT_FALSE(apmib::stageVersion(9999, why));
}

TEST_F(Versions, TheHistoryIsBoundedWithFullTables) {
    fillEverything();
    commit();
    // One rule switched back and forth, whole tables replaced now and then.
    for (int i = 0; i < 260; ++i) {
        const IpPortFilterEntry on = ipRule(100), off = ipRule(100, '0');
        uint8_t both[2 * sizeof on];
        std::memcpy(both, i % 2 ? &off : &on, sizeof on);
        std::memcpy(both + sizeof on, i % 2 ? &on : &off, sizeof on);
        ASSERT_EQ(apmib_set(store::kIpPortFilter.modify(), both), 1);
        if (i % 20 == 0) {
            for (int k = 1; k <= store::kMaxIndex; ++k) {
                uint8_t record[184] = {static_cast<uint8_t>(1)};
                ASSERT_EQ(apmib_get(store::kIpQos.entry(), record), 1);
                ASSERT_EQ(apmib_set(store::kIpQos.remove(), record), 1);
                record[0] ^= 0x20;
                ASSERT_EQ(apmib_set(store::kIpQos.add(), record), 1);
            }
        }
        commit();
    }
    const auto kept = apmib::versions();
    EXPECT_LE(kept.size(), apmib::kKeptVersions);
    EXPECT_EQ(kept.front().number, apmib_version());
    std::string why;
    apmib::StoreImage oldest;
    EXPECT_TRUE(apmib::imageAt(kept.back().number, oldest, why)) << why;
    EXPECT_FALSE(apmib::imageAt(kept.back().number - 1, oldest, why));

    // The history's share of the file: the file less a copy without it.
    apmib_request_end();
    apmib_close();
    const std::string bare = path("bare.db");
    const std::string command = "sqlite3 " + path() + " 'PRAGMA wal_checkpoint(TRUNCATE); VACUUM;' >/dev/null && "
                                "cp " + path() + " " + bare + " && sqlite3 " + bare +
                                " 'DROP TABLE history; VACUUM;'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    struct stat withHistory {}, without {};
    ASSERT_EQ(stat(path().c_str(), &withHistory), 0);
    ASSERT_EQ(stat(bare.c_str(), &without), 0);
    EXPECT_LT(withHistory.st_size - without.st_size, 2 * 1024 * 1024);
    ASSERT_EQ(apmib_open(path().c_str(), 0), 1);
    apmib_request_begin();
}

TEST_F(Versions, SurviveKillAndRestart) {
    add(store::kIpPortFilter, ipRule(5));
    commit();
    apmib_request_end();
    apmib_close();
    // A child commits a version and is killed with no clean-up at all.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        apmib_open(path().c_str(), 0);
        apmib_request_begin();
        apmib_set_origin("setIpPortFilterRules");
        IpPortFilterEntry r = ipRule(6);
        apmib_set(store::kIpPortFilter.add(), &r);
        apmib_update_web(store::kCommitWeb);
        r = ipRule(7);
        apmib_set(store::kIpPortFilter.add(), &r);  // left uncommitted
        kill(getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(apmib_open(path().c_str(), 0), 1);
    apmib_request_begin();
    EXPECT_EQ(apmib_version(), 2u);
    EXPECT_EQ(apmib::versions().front().origin, "setIpPortFilterRules");
    EXPECT_EQ(committed().tables[store::kIpPortFilter.count].size(), 2u);
    std::string why;
    ASSERT_TRUE(apmib::stageVersion(1, why)) << why;
    commit();
    EXPECT_EQ(committed().tables[store::kIpPortFilter.count].size(), 1u);
}

}  // namespace
