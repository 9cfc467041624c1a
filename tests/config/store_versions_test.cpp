// The store's versions: made only by real changes, bounded, restored exactly.
#include "tests/config/store_fixture.h"
#include "store/version_log.h"

#include <sqlite3.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using apmib::Bytes;
using storetest::StoreFile;

// A change to the IP/port filter table: rules are named by the number
// ipRule() makes them from.
struct RuleOp {
    enum Kind { Add, Remove, Modify } kind;
    int rule;
    int to = 0;  // Modify: the rule it becomes
};

// Adds two things to the store fixture: a way to apply changes named by rule numbers, and readers
// that look into the file past the store's own interface. The tests use the readers to see what a
// commit really wrote, and the pictures to see what the store says it holds.
class Versions : public StoreFile {
protected:
    // The operation has to name a rule that is in the table at that moment: after rule 4 has
    // become 104, the next change to the same entry must name 104.
    static void applyOp(const RuleOp &op) {
        const IpPortFilterEntry rule = ipRule(op.rule), to = ipRule(op.to);
        // A modify takes the old record with the new one directly behind it. Add and remove use
        // just the first, so the same buffer serves all three.
        uint8_t both[2 * sizeof rule];
        std::memcpy(both, &rule, sizeof rule);
        std::memcpy(both + sizeof rule, &to, sizeof to);
        const int id = op.kind == RuleOp::Add      ? store::kIpPortFilter.add()
                       : op.kind == RuleOp::Remove ? store::kIpPortFilter.remove()
                                                   : store::kIpPortFilter.modify();
        ASSERT_EQ(apmib_set(id, both), 1);
    }

    // The delta blob of version n as the history table holds it, read
    // through a connection of its own.
    Bytes storedDelta(unsigned n) const {
        // A separate connection sees what is committed and nothing of the open transaction. A
        // version that is not in the table gives an empty result.
        sqlite3 *db = nullptr;
        sqlite3_stmt *query = nullptr;
        Bytes out;
        // If the open fails, the statement is never prepared and stays null; finalizing or closing
        // null does nothing, so the clean-up below fits each way out.
        if (sqlite3_open_v2(path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db, "SELECT delta FROM history WHERE num=?1", -1, &query, nullptr) == SQLITE_OK) {
            sqlite3_bind_int64(query, 1, n);
            if (sqlite3_step(query) == SQLITE_ROW) {
                const auto *p = static_cast<const uint8_t *>(sqlite3_column_blob(query, 0));
                // Copied at once, because SQLite's pointer is good only until the statement is
                // stepped or finalized.
                out.assign(p, p + sqlite3_column_bytes(query, 0));
            }
        }
        sqlite3_finalize(query);
        sqlite3_close(db);
        return out;
    }
    // The table's rows as (seq, record) in the file, through a connection of
    // its own.
    std::vector<std::pair<int64_t, Bytes>> storedRows(store::Table table) const {
        sqlite3 *db = nullptr;
        sqlite3_stmt *query = nullptr;
        // The seq is returned with the data so that a test can tell a row that was kept or updated
        // in place from one deleted and written anew.
        std::vector<std::pair<int64_t, Bytes>> out;
        if (sqlite3_open_v2(path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db, "SELECT seq, data FROM entry WHERE tbl=?1 ORDER BY seq", -1, &query, nullptr) ==
                SQLITE_OK) {
            // The table's count id is its key in the file, just as it is in the picture's tables.
            sqlite3_bind_int(query, 1, table.count);
            while (sqlite3_step(query) == SQLITE_ROW) {
                const auto *p = static_cast<const uint8_t *>(sqlite3_column_blob(query, 1));
                out.emplace_back(sqlite3_column_int64(query, 0), Bytes(p, p + sqlite3_column_bytes(query, 1)));
            }
        }
        sqlite3_finalize(query);
        sqlite3_close(db);
        return out;
    }
};

// Table deltas: what one item of the history blob holds for a table.
// [id: 4 bytes][1: a table][length: 4 bytes][delta], low byte first.
Bytes tableItem(int id, const Bytes &delta) {
    Bytes out;
    // Writes 258 as 2, 1, 0, 0. A delta of 5 bytes so gives an item of 14: 4 for the id, 1 for the
    // kind, 4 for the length and the delta.
    auto put = [&out](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put(static_cast<uint32_t>(id));
    out.push_back(1);
    put(static_cast<uint32_t>(delta.size()));
    out.insert(out.end(), delta.begin(), delta.end());
    return out;
}

// Several changes to one table in one transaction, at its start, middle and
// end, in either order: the version keeps exactly the table as it was (the
// delta byte for byte what the whole before and after pictures give), and
// reverting gives it back.
TEST_F(Versions, ChangesAtSeveralPlacesOfATableInOneTransaction) {
    struct Case {
        const char *what;
        std::vector<RuleOp> ops;
    };
    // The table starts with rules 1 to 12, so a higher number is a rule that was not there before.
    // Several cases pass through a state that must leave no trace: rule 4 becomes 104 and then
    // 204, and the version may record only the step from 4 to 204.
    const Case cases[] = {
        {"the first and the last modified", {{RuleOp::Modify, 1, 101}, {RuleOp::Modify, 12, 112}}},
        {"the last, then the first modified", {{RuleOp::Modify, 12, 112}, {RuleOp::Modify, 1, 101}}},
        {"a middle one deleted, one added", {{RuleOp::Remove, 6}, {RuleOp::Add, 50}}},
        {"an add, then an earlier delete", {{RuleOp::Add, 50}, {RuleOp::Remove, 3}}},
        {"deletes walking to the start", {{RuleOp::Remove, 9}, {RuleOp::Remove, 5}, {RuleOp::Remove, 1}}},
        {"deletes walking to the end", {{RuleOp::Remove, 2}, {RuleOp::Remove, 7}, {RuleOp::Remove, 12}}},
        {"the same entry changed twice", {{RuleOp::Modify, 4, 104}, {RuleOp::Modify, 104, 204}}},
        {"one change undone, another kept",
         {{RuleOp::Modify, 4, 104}, {RuleOp::Modify, 9, 109}, {RuleOp::Modify, 104, 4}}},
        {"the added entry deleted again, a middle one changed",
         {{RuleOp::Add, 60}, {RuleOp::Modify, 6, 106}, {RuleOp::Remove, 60}}},
        {"the last deleted and added back changed", {{RuleOp::Remove, 12}, {RuleOp::Add, 112}}},
        {"a middle one modified, then its neighbours after and before it",
         {{RuleOp::Modify, 6, 106}, {RuleOp::Modify, 7, 107}, {RuleOp::Modify, 5, 105}}},
        {"a middle one deleted, then one after it modified, then the first",
         {{RuleOp::Remove, 6}, {RuleOp::Modify, 10, 110}, {RuleOp::Modify, 1, 101}}},
        {"every entry deleted", {{RuleOp::Remove, 1}, {RuleOp::Remove, 2}, {RuleOp::Remove, 3}, {RuleOp::Remove, 4},
                                 {RuleOp::Remove, 5}, {RuleOp::Remove, 6}, {RuleOp::Remove, 7}, {RuleOp::Remove, 8},
                                 {RuleOp::Remove, 9}, {RuleOp::Remove, 10}, {RuleOp::Remove, 11},
                                 {RuleOp::Remove, 12}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new store, so that its twelve rules are the whole content and the
        // history holds nothing from the case before.
        apmib_request_end();
        apmib_close();
        std::filesystem::remove(path());
        // SQLite's log and shared-memory files must go with the store; a log left behind belongs
        // to the deleted file and has no place beside the new one.
        std::filesystem::remove(path("config.db-wal"));
        std::filesystem::remove(path("config.db-shm"));
        ASSERT_EQ(apmib_open(path().c_str(), 0), 1);
        apmib_request_begin();
        for (int i = 1; i <= 12; ++i) add(store::kIpPortFilter, ipRule(i));
        commit();
        // The version of the twelve rules: the one the case is compared with and reverted to.
        const unsigned start = apmib_version();
        const apmib::StoreImage before = committed();
        for (const RuleOp &op : c.ops) applyOp(op);
        commit();
        // However many operations the case has, its one commit makes one version.
        ASSERT_EQ(apmib_version(), start + 1);
        const apmib::StoreImage after = committed();
        const auto &was = before.tables.at(store::kIpPortFilter.count);
        // A table emptied by the case may have no key in the picture, and at() would throw then.
        // It counts as a table without records.
        const auto now = after.tables.count(store::kIpPortFilter.count) ? after.tables.at(store::kIpPortFilter.count)
                                                                           : std::vector<Bytes>{};
        // One table changed, so the blob is exactly one item. The delta is worked out here from
        // the two whole pictures, whatever order the operations came in.
        EXPECT_EQ(storedDelta(start + 1), tableItem(store::kIpPortFilter.count, apmib::tableDelta(was, now)));

        apmib::VersionInfo info;
        apmib::StoreImage changedFrom, changedTo;
        ASSERT_TRUE(apmib::versionChanges(start + 1, info, changedFrom, changedTo));
        // The picture rebuilt for the time before the change must match what was read before it
        // was made.
        EXPECT_EQ(changedFrom.tables.at(store::kIpPortFilter.count), was);
        std::string why;
        // Staging only prepares the old content; it takes the commit below to put it in force.
        ASSERT_TRUE(apmib::stageVersion(start, why)) << why;
        commit();
        EXPECT_EQ(committed(), before);
    }
}

// Changes that leave everything as it was make no version and keep the
// stored rows, an entry deleted and added back at its place included.
TEST_F(Versions, ChangesThatCancelOutMakeNoVersion) {
    for (int i = 1; i <= 12; ++i) add(store::kIpPortFilter, ipRule(i));
    commit();
    const unsigned start = apmib_version();
    const apmib::StoreImage before = committed();
    // Taken with their seq, so the last check also notices rows that were deleted and written
    // again with the same content.
    const auto rows = storedRows(store::kIpPortFilter);
    struct Case {
        const char *what;
        std::vector<RuleOp> ops;
    };
    // Each list must end with the rules 1 to 12 in their places, since the cases follow one
    // another on the same store. In the last one 7 becomes 107 and then 7 again, while 70 comes
    // and goes at the end.
    const Case cases[] = {
        {"a modify and its reverse", {{RuleOp::Modify, 5, 105}, {RuleOp::Modify, 105, 5}}},
        {"the last deleted and added back", {{RuleOp::Remove, 12}, {RuleOp::Add, 12}}},
        {"changes at both ends undone",
         {{RuleOp::Modify, 1, 101}, {RuleOp::Modify, 12, 112}, {RuleOp::Modify, 112, 12}, {RuleOp::Modify, 101, 1}}},
        {"an add and its delete after a changed entry put back",
         {{RuleOp::Modify, 7, 107}, {RuleOp::Add, 70}, {RuleOp::Modify, 107, 7}, {RuleOp::Remove, 70}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const RuleOp &op : c.ops) applyOp(op);
        commit();
        // Compared with the version before the first case, so a version made by any of them shows.
        EXPECT_EQ(apmib_version(), start);
        EXPECT_EQ(committed(), before);
    }
    EXPECT_EQ(storedRows(store::kIpPortFilter), rows);
}

// A delete is written with the next write or the commit: alone it is
// committed, rolled back it is gone, and an entry deleted and added back
// changed keeps its place in the file.
TEST_F(Versions, DeletesReachTheFileWithTheirTransaction) {
    for (int i = 1; i <= 5; ++i) add(store::kIpPortFilter, ipRule(i));
    commit();
    // The five rows as first written; the seq values below are compared with these.
    const auto rows = storedRows(store::kIpPortFilter);

    applyOp({RuleOp::Remove, 5});
    // Ending the request without a commit must undo the delete both in the file and in what the
    // store reports, which the next two checks look at separately.
    apmib_request_end();  // rolled back
    apmib_request_begin();
    EXPECT_EQ(storedRows(store::kIpPortFilter), rows);
    EXPECT_EQ(committed().tables.at(store::kIpPortFilter.count).size(), 5u);

    // Deleting the last rule and adding another in its place, in one transaction, has to come out
    // as an update of the same row: the same seq with new data.
    applyOp({RuleOp::Remove, 5});
    applyOp({RuleOp::Add, 105});
    commit();
    auto now = storedRows(store::kIpPortFilter);
    ASSERT_EQ(now.size(), 5u);
    EXPECT_EQ(now.back().first, rows.back().first);
    const IpPortFilterEntry changed = ipRule(105);
    // The whole struct can be compared, padding included, because ipRule() zeroes it first.
    EXPECT_EQ(now.back().second, Bytes(reinterpret_cast<const uint8_t *>(&changed),
                                       reinterpret_cast<const uint8_t *>(&changed) + sizeof changed));

    applyOp({RuleOp::Remove, 3});
    commit();
    now = storedRows(store::kIpPortFilter);
    ASSERT_EQ(now.size(), 4u);
    // With the third of five gone, the third row left is the old fourth one. It keeps its seq, as
    // a delete does not renumber the rows behind it.
    EXPECT_EQ(now[2].first, rows[3].first);

    // A delete followed by an add elsewhere: both reach the file.
    applyOp({RuleOp::Remove, 1});
    applyOp({RuleOp::Add, 6});
    commit();
    now = storedRows(store::kIpPortFilter);
    // Four rows, less rule 1, plus rule 6, are four again. The old second row is now the first.
    ASSERT_EQ(now.size(), 4u);
    EXPECT_EQ(now.front().first, rows[1].first);
    EXPECT_EQ(committed().tables.at(store::kIpPortFilter.count).size(), 4u);
}

// Versions committed by two processes in turn are numbered on without gaps:
// a process does not number its version from what it saw before the
// other's commit.
TEST_F(Versions, TwoProcessesNumberTheirVersionsInTurn) {
    add(store::kIpPortFilter, ipRule(1));
    commit();
    // The parent ends its request before each fork, so it has no transaction under way while the
    // child commits. It keeps its store open, and so has to notice the child's version when it
    // begins again.
    apmib_request_end();
    for (int round = 0; round < 3; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            apmib_close();
            // The child works through a store it opens itself, not the one it took over from the
            // parent.
            const bool ok = apmib_open(path().c_str(), 0) == 1;
            apmib_request_begin();
            apmib_set_origin("child");
            // The child adds 20 to 22 and the parent 40 to 42, so each commit brings a new rule
            // and must make a version.
            IpPortFilterEntry r = ipRule(20 + round);
            const bool added = apmib_set(store::kIpPortFilter.add(), &r) == 1;
            const bool committedOk = apmib_update_web(store::kCommitWeb) == 1;
            apmib_request_end();
            // _exit leaves at once, without the parent's exit handlers or the fixture's tear-down,
            // which would delete the folder still in use. The result goes back as the exit status,
            // since a failed check in the child would not reach the parent's test.
            _exit(ok && added && committedOk ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        apmib_request_begin();
        apmib_set_origin("parent");
        add(store::kIpPortFilter, ipRule(40 + round));
        commit();
        apmib_request_end();
    }
    apmib_request_begin();
    const auto kept = apmib::versions();
    // One version from the start and two from each of three rounds make seven.
    ASSERT_EQ(kept.size(), 7u);
    // The newest comes first: index 0 holds number 7 and index 6 holds number 1.
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].number, kept.size() - i);
    EXPECT_EQ(kept[0].origin, "parent");
    EXPECT_EQ(kept[1].origin, "child");
    std::string why;
    apmib::StoreImage first;
    // Version 1 had a single rule, so rebuilding it has to undo the six commits of both processes.
    ASSERT_TRUE(apmib::imageAt(1, first, why)) << why;
    EXPECT_EQ(first.tables.at(store::kIpPortFilter.count).size(), 1u);
}

TEST_F(Versions, OnlyCommitsThatChangeSomethingMakeOne) {
    // A new store has no version until a commit changes something.
    EXPECT_EQ(apmib_version(), 0u);
    apmib_set_origin("setFirewallType");
    setInt(store::kFirewallType, 2);
    commit();
    EXPECT_EQ(apmib_version(), 1u);

    struct Case {
        const char *what;
        void (*write)();
    };
    // A value never stored reads as zero, so writing zero to it is no change. The delete fails
    // because rule 9 was never added, and a commit after a failed write must not count either.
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
        // The number is checked after each commit, so the message names the case that made a
        // version.
        EXPECT_EQ(apmib_version(), 1u) << c.what;
    }
    add(store::kIpPortFilter, ipRule(1));
    commit();
    // The number goes straight from 1 to 2: the commits without a change used up none.
    EXPECT_EQ(apmib_version(), 2u);
    const auto kept = apmib::versions();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].number, 2u);
    EXPECT_EQ(kept[1].origin, "setFirewallType");
    EXPECT_GT(kept[1].time, 1700000000);
}

// Makes a change in each table and in two settings over several versions, then goes back to the
// full store in one step and compares everything.
TEST_F(Versions, RevertRestoresAnOldVersionByteForByteInEveryTable) {
    fillEverything();
    commit();
    const unsigned full = apmib_version();
    const apmib::StoreImage atFull = committed();
    // Later changes in every table: deletes, modifies, adds, a setting.
    const IpPortFilterEntry first = ipRule(1);
    // The rule is rebuilt from its number, since a remove is given the record itself and not its
    // place. The cast is there because apmib_set takes a pointer that is not const.
    apmib_set(store::kIpPortFilter.remove(), const_cast<IpPortFilterEntry *>(&first));
    commit();
    for (store::Table t : {store::kPortForward, store::kMacFilter, store::kUrlFilter, store::kIpQos, store::kSchedule}) {
        // One buffer serves five kinds of record, so it must be at least as large as the largest
        // of them.
        uint8_t record[184] = {};
        // The buffer goes both ways: its first byte asks for entry 100, and the record comes back
        // over it. The remove below is then given those same bytes.
        record[0] = 100;
        ASSERT_EQ(apmib_get(t.entry(), record), 1);
        ASSERT_EQ(apmib_set(t.remove(), record), 1);
        // A commit for each table, so with the filter rule before and the settings after, the
        // revert has to go back over seven versions.
        commit();
    }
    setInt(store::kFirewallType, 7);
    char list[256] = "";
    apmib_set(store::kMacQosList, list);
    commit();
    // Makes sure there is something to revert; without a difference the checks below would prove
    // nothing.
    ASSERT_NE(committed(), atFull);

    apmib_set_origin("revert");
    std::string why;
    ASSERT_TRUE(apmib::stageVersion(full, why)) << why;
    commit();
    const apmib::StoreImage now = committed();
    EXPECT_EQ(now.tables, atFull.tables);
    EXPECT_EQ(now.values, atFull.values);
    // A revert is a version of its own, with its own origin, put on top of the others. The
    // versions between are not cut away by it.
    EXPECT_EQ(apmib::versions().front().origin, "revert");
    // Reverting to what is in force already makes no version.
    const unsigned version = apmib_version();
    // The current version is staged, so the commit finds no difference and the number stays.
    ASSERT_TRUE(apmib::stageVersion(version, why)) << why;
    commit();
    EXPECT_EQ(apmib_version(), version);
    // Every kept version can be rebuilt.
    apmib::StoreImage rebuilt;
    ASSERT_TRUE(apmib::imageAt(full, rebuilt, why)) << why;
    EXPECT_EQ(rebuilt.tables, atFull.tables);
    // A number beyond the newest version has to be refused.
    EXPECT_FALSE(apmib::stageVersion(9999, why));
}

// Makes far more versions than are to be kept, small ones mixed with some that rewrite a whole
// table. Then it checks the number kept, that the oldest can still be rebuilt, and the room the
// history takes in the file.
TEST_F(Versions, TheHistoryIsBoundedWithFullTables) {
    fillEverything();
    commit();
    // One rule switched back and forth, whole tables replaced now and then.
    for (int i = 0; i < 260; ++i) {
        // The fill leaves rule 100 on, so turn 0 goes from on to off, turn 1 back to on, and so
        // forth. If the fill stored that rule as off, the first modify would name a record that is
        // not there.
        const IpPortFilterEntry on = ipRule(100), off = ipRule(100, '0');
        uint8_t both[2 * sizeof on];
        std::memcpy(both, i % 2 ? &off : &on, sizeof on);
        std::memcpy(both + sizeof on, i % 2 ? &on : &off, sizeof on);
        ASSERT_EQ(apmib_set(store::kIpPortFilter.modify(), both), 1);
        // Happens in 13 of the 260 turns, from 0 to 240.
        if (i % 20 == 0) {
            // Each step takes the first entry away and adds it back changed at the end. After 255
            // steps each entry has been rewritten once and the order is the old one.
            for (int k = 1; k <= store::kMaxIndex; ++k) {
                uint8_t record[184] = {static_cast<uint8_t>(1)};
                ASSERT_EQ(apmib_get(store::kIpQos.entry(), record), 1);
                ASSERT_EQ(apmib_set(store::kIpQos.remove(), record), 1);
                // Flipping one bit makes the record differ from the one just removed, and the next
                // pass flips it back.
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
    // The version just below the oldest kept one must be gone. This needs the commits, 261 with
    // the fill, to be more than are kept.
    EXPECT_FALSE(apmib::imageAt(kept.back().number - 1, oldest, why));

    // The history's share of the file: the file less a copy without it.
    apmib_request_end();
    // The sqlite3 tool and cp work on the file from outside, so the store lets go of it first.
    apmib_close();
    const std::string bare = path("bare.db");
    // The checkpoint moves the write-ahead log into the main file, since cp copies that file
    // alone. Both files are vacuumed, or pages left free would count as history.
    const std::string command = "sqlite3 " + path() + " 'PRAGMA wal_checkpoint(TRUNCATE); VACUUM;' >/dev/null && "
                                "cp " + path() + " " + bare + " && sqlite3 " + bare +
                                " 'DROP TABLE history; VACUUM;'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    struct stat withHistory {}, without {};
    ASSERT_EQ(stat(path().c_str(), &withHistory), 0);
    ASSERT_EQ(stat(bare.c_str(), &without), 0);
    EXPECT_LT(withHistory.st_size - without.st_size, 2 * 1024 * 1024);
    // The tear-down ends a request and closes the store, so both have to be there again.
    ASSERT_EQ(apmib_open(path().c_str(), 0), 1);
    apmib_request_begin();
}

// Versions whose deltas are large (a whole table rewritten each time) are
// kept only while their deltas together stay within the byte budget: the
// oldest go, and no more than that.
TEST_F(Versions, LargeDeltasAreKeptWithinTheBudget) {
    for (int i = 1; i <= store::kMaxIndex; ++i) {
        IpQosEntry qos;
        std::memset(&qos, 0, sizeof qos);
        std::snprintf(qos.comment, sizeof qos.comment, "tv %d", i);
        add(store::kIpQos, qos);
    }
    commit();
    // The size of the table's records together, 255 times one record, used below as the measure of
    // how close to the budget the history must come.
    constexpr size_t kWholeTable = store::kMaxIndex * sizeof(IpQosEntry);
    // Forty rewrites and the first commit would be 41 versions if none were dropped.
    for (int round = 0; round < 40; ++round) {
        for (int k = 1; k <= store::kMaxIndex; ++k) {
            uint8_t record[sizeof(IpQosEntry)] = {1};
            ASSERT_EQ(apmib_get(store::kIpQos.entry(), record), 1);
            ASSERT_EQ(apmib_set(store::kIpQos.remove(), record), 1);
            // Flips the lowest bit of the last byte, so each record differs from the one removed
            // and no round ends with the table it began with.
            record[sizeof record - 1] ^= 1;
            ASSERT_EQ(apmib_set(store::kIpQos.add(), record), 1);
        }
        commit();
    }
    sqlite3 *db = nullptr;
    sqlite3_stmt *query = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // total() gives a floating-point number, and 0.0 instead of null when there are no rows, which
    // is why it is read as a double below.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT total(size), count(*) FROM history", -1, &query, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
    const auto kept = static_cast<size_t>(sqlite3_column_double(query, 0));
    const auto rows = static_cast<size_t>(sqlite3_column_int64(query, 1));
    sqlite3_finalize(query);
    sqlite3_close(db);
    EXPECT_LE(kept, apmib::kHistoryBudget);
    // Keeps the trimming from going too far: what is left may fall short of the budget by less
    // than two whole tables. A history cut to a few versions would pass the check above but not
    // this one.
    EXPECT_GT(kept + 2 * kWholeTable, apmib::kHistoryBudget);
    EXPECT_LT(rows, 41u);
    // The list the store gives must match the rows in the file.
    EXPECT_EQ(apmib::versions().size(), rows);
    std::string why;
    apmib::StoreImage oldest;
    // Dropping old versions must leave the oldest remaining one rebuildable from what is still
    // stored.
    EXPECT_TRUE(apmib::imageAt(apmib::versions().back().number, oldest, why)) << why;
}

TEST_F(Versions, SurviveKillAndRestart) {
    add(store::kIpPortFilter, ipRule(5));
    commit();
    apmib_request_end();
    // Closed before the fork, so that no open store is shared with the child about to be killed.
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
        // The child's one commit; rule 6 and version 2 have to outlive the kill.
        apmib_update_web(store::kCommitWeb);
        r = ipRule(7);
        apmib_set(store::kIpPortFilter.add(), &r);  // left uncommitted
        // SIGKILL cannot be caught, so neither the end of the request nor the close runs, and the
        // add of rule 7 is still in an open transaction.
        kill(getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Shows that the child really died by a signal and did not get to a normal exit.
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(apmib_open(path().c_str(), 0), 1);
    apmib_request_begin();
    // Version 1 is the parent's rule 5 and version 2 the child's rule 6. Rule 7 left neither a
    // version nor a record, so the table holds two rules.
    EXPECT_EQ(apmib_version(), 2u);
    EXPECT_EQ(apmib::versions().front().origin, "setIpPortFilterRules");
    EXPECT_EQ(committed().tables[store::kIpPortFilter.count].size(), 2u);
    std::string why;
    // The history must still be usable after the kill: going back to version 1 takes rule 6 out
    // and leaves one rule.
    ASSERT_TRUE(apmib::stageVersion(1, why)) << why;
    commit();
    EXPECT_EQ(committed().tables[store::kIpPortFilter.count].size(), 1u);
}

}  // namespace
