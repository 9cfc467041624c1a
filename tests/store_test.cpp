// The configuration store: catalogue, table ID scheme, transactions.
#include "tests/module_host.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using testhost::ModuleHost;

class Store : public ModuleHost {
protected:
    struct Rec {
        unsigned char b[74];
    };
    static Rec rec(unsigned char tag) {
        Rec r{};
        r.b[0] = 10;
        r.b[1] = tag;
        return r;
    }
    std::string tags() {
        std::string out;
        for (const Rec &r : entries<Rec>(store::kPortForward)) out += std::to_string(r.b[1]) + " ";
        return out;
    }
};

TEST_F(Store, UnknownIdsFailAndLeaveTheBufferAlone) {
    for (int id : {0, 1, 999, 0x8000, 0x8000 | 946, 0x10000 | 1016, 0x20000 | 112}) {
        unsigned char buf[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        EXPECT_EQ(apmib_get(id, buf), 0) << id;
        EXPECT_EQ(buf[0], 0xAA) << id;
        EXPECT_EQ(apmib_set(id, buf), 0) << id;
    }
}

TEST_F(Store, ScalarsRoundTripByType) {
    setInt(store::kFirewallType, -5);
    EXPECT_EQ(getInt(store::kFirewallType), -5);
    unsigned char addr[4] = {192, 168, 1, 9};
    apmib_set(store::kDmzAddress, addr);
    unsigned char back[4] = {};
    EXPECT_EQ(apmib_get(store::kDmzAddress, back), 1);
    EXPECT_EQ(std::memcmp(addr, back, 4), 0);
    // A text is kept within its buffer size, terminated.
    std::string longText(400, 'x');
    setText(store::kMacQosList, longText.c_str());
    EXPECT_EQ(getText(store::kMacQosList, 256), std::string(255, 'x'));
    // An empty text is a value of its own, not a failed write.
    setText(store::kMacQosList, "");
    EXPECT_EQ(getText(store::kMacQosList, 256), "");
}

TEST_F(Store, CountsAreReadOnly) {
    int n = 3;
    EXPECT_EQ(apmib_set(store::kPortForward.count, &n), 0);
    EXPECT_EQ(count(store::kPortForward), 0);
}

TEST_F(Store, EntriesAreReadByTheirOneByteIndex) {
    for (unsigned char t : {1, 2, 3}) addEntry(store::kPortForward, rec(t));
    EXPECT_EQ(count(store::kPortForward), 3);
    Rec r{};
    for (unsigned char index : {0, 4, 200}) {
        r.b[0] = index;
        EXPECT_EQ(apmib_get(store::kPortForward.entry(), &r), 0) << int(index);
    }
    r.b[0] = 2;
    ASSERT_EQ(apmib_get(store::kPortForward.entry(), &r), 1);
    EXPECT_EQ(r.b[1], 2);
}

TEST_F(Store, DeleteRemovesTheFirstEqualEntryOnly) {
    for (unsigned char t : {1, 2, 1, 3}) addEntry(store::kPortForward, rec(t));
    Rec one = rec(1);
    EXPECT_EQ(apmib_set(store::kPortForward.remove(), &one), 1);
    EXPECT_EQ(tags(), "2 1 3 ");
    Rec none = rec(9);
    EXPECT_EQ(apmib_set(store::kPortForward.remove(), &none), 0);
    EXPECT_EQ(tags(), "2 1 3 ");
}

TEST_F(Store, ModifyReplacesInPlace) {
    for (unsigned char t : {1, 2, 3}) addEntry(store::kPortForward, rec(t));
    struct Pair {
        Rec old, now;
    } pair{rec(2), rec(7)};
    // The port-forwarding table has no modify ID of its own in use, but the
    // scheme gives every table one.
    EXPECT_EQ(apmib_set(store::kPortForward.modify(), &pair), 1);
    EXPECT_EQ(tags(), "1 7 3 ");
}

TEST_F(Store, UncommittedChangesRollBackAtTheEndOfTheRequest) {
    setInt(store::kFirewallType, 1);
    apmib_request_begin();
    int two = 2;
    apmib_set(store::kFirewallType, &two);
    Rec r = rec(5);
    apmib_set(store::kPortForward.add(), &r);
    EXPECT_EQ(getInt(store::kFirewallType), 2) << "the request reads its own writes";
    EXPECT_EQ(count(store::kPortForward), 1);
    apmib_request_end();
    EXPECT_EQ(getInt(store::kFirewallType), 1);
    EXPECT_EQ(count(store::kPortForward), 0);
}

TEST_F(Store, CommitsAreSeenByAnotherProcess) {
    setInt(store::kFirewallType, 3);
    const std::string path = dir_ + "/config.db";
    const pid_t child = fork();
    if (child == 0) {
        // A separate process, as the firewall tool is.
        apmib_close();
        const int ok = apmib_open(path.c_str(), 1);
        int v = 0;
        apmib_get(store::kFirewallType, &v);
        _exit(ok == 1 && v == 3 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Store, ARequestSeesWhatAnotherProcessCommitted) {
    // The image of this process is loaded; the other process's commits must
    // replace it at the next request, every time, however soon they come.
    setInt(store::kFirewallType, 1);
    Rec r = rec(1);
    addEntry(store::kPortForward, r);
    const std::string path = dir_ + "/config.db";
    for (int value = 2; value <= 4; ++value) {
        ASSERT_EQ(getInt(store::kFirewallType), value - 1);
        const pid_t child = fork();
        if (child == 0) {
            apmib_close();
            int ok = apmib_open(path.c_str(), 0);
            Rec added = rec(static_cast<unsigned char>(value));
            ok = ok && apmib_set(store::kFirewallType, &value) && apmib_set(store::kPortForward.add(), &added) &&
                 apmib_update_web(4);
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        apmib_request_begin();
        EXPECT_EQ(getInt(store::kFirewallType), value);
        EXPECT_EQ(count(store::kPortForward), value);
        apmib_request_end();
    }
}

// What a reply cache keys on: moves with every commit, ours or another
// process's, and with nothing else.
TEST_F(Store, CommittedStateMovesWithEveryCommitAndNothingElse) {
    const std::string path = dir_ + "/config.db";
    auto inChild = [&](bool write) {
        const pid_t child = fork();
        if (child == 0) {
            apmib_close();
            int ok = apmib_open(path.c_str(), write ? 0 : 1);
            int v = 7;
            ok = ok && apmib_get(store::kFirewallType, &v);
            if (write) ok = ok && apmib_set(store::kFirewallType, &v) && apmib_update_web(4);
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    setInt(store::kFirewallType, 1);
    const uint64_t start = apmib_committed_state();
    ASSERT_NE(start, 0u);
    getInt(store::kFirewallType);
    apmib_request_begin();
    int two = 2;
    apmib_set(store::kFirewallType, &two);
    EXPECT_EQ(apmib_committed_state(), start) << "an open transaction is not committed";
    apmib_request_end();
    EXPECT_EQ(apmib_committed_state(), start) << "a rollback commits nothing";
    ASSERT_TRUE(inChild(false));
    EXPECT_EQ(apmib_committed_state(), start) << "another process that only reads";

    apmib_set(store::kFirewallType, &two);
    apmib_update_web(4);
    const uint64_t ours = apmib_committed_state();
    EXPECT_NE(ours, start) << "our own commit";
    ASSERT_TRUE(inChild(true));
    const uint64_t theirs = apmib_committed_state();
    EXPECT_NE(theirs, ours) << "another process's commit, seen without a request boundary";
    EXPECT_EQ(apmib_committed_state(), theirs);
    ASSERT_TRUE(inChild(true));
    EXPECT_NE(apmib_committed_state(), theirs) << "and its next one";
}

// ---- Threads ------------------------------------------------------------------

// A thread's store call while another thread's request is open waits for the
// request to end: it neither reads the request's uncommitted writes nor lands
// in its transaction. The wait is shown by the call not having returned
// after a pause, which a call that does not wait would have done long before.
TEST_F(Store, ACallFromAnotherThreadWaitsForTheOpenRequest) {
    setInt(store::kFirewallType, 1);
    apmib_request_begin();
    int two = 2;
    ASSERT_EQ(apmib_set(store::kFirewallType, &two), 1);
    std::atomic<bool> returned{false};
    int seen = 0;
    std::thread other([&] {
        apmib_get(store::kFirewallType, &seen);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned) << "the other thread's read went through the open request";
    ASSERT_EQ(apmib_update_web(4), 1);
    apmib_request_end();
    other.join();
    EXPECT_EQ(seen, 2) << "the read after the request sees what it committed";
}

// The reply cache's threads ask for the committed state while a hook's
// request holds the store: they are answered at once while nothing was
// committed or only the request itself committed, and wait only when another
// process committed (which the request's thread has not looked at yet).
TEST_F(Store, CommittedStateAnswersOtherThreadsWhileARequestIsOpen) {
    setInt(store::kFirewallType, 1);
    const uint64_t start = apmib_committed_state();
    ASSERT_NE(start, 0u);
    auto fromAnotherThread = [] {
        uint64_t token = 0;
        std::thread([&] { token = apmib_committed_state(); }).join();
        return token;
    };
    apmib_request_begin();
    EXPECT_EQ(fromAnotherThread(), start) << "nothing committed since";
    int two = 2;
    apmib_set(store::kFirewallType, &two);
    EXPECT_EQ(fromAnotherThread(), start) << "the request's writes are not committed";
    ASSERT_EQ(apmib_update_web(4), 1);
    const uint64_t ours = apmib_committed_state();
    EXPECT_NE(ours, start);
    EXPECT_EQ(fromAnotherThread(), ours) << "the request's own commit";

    // Another process commits while the request is still open (the child
    // of a process whose request holds the store gets a store of its own).
    const pid_t child = fork();
    if (child == 0) {
        apmib_close();
        int ok = apmib_open((dir_ + "/config.db").c_str(), 0);
        int three = 3;
        ok = ok && apmib_set(store::kFirewallType, &three) && apmib_update_web(4);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::atomic<bool> returned{false};
    uint64_t theirs = 0;
    std::thread waiting([&] {
        theirs = apmib_committed_state();
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned) << "a commit the request has not looked at was answered with the token before it";
    apmib_request_end();
    waiting.join();
    EXPECT_NE(theirs, ours) << "the other process's commit";
    EXPECT_EQ(apmib_committed_state(), theirs);
    EXPECT_EQ(getInt(store::kFirewallType), 3);
}

// Requests on several threads, each writing or reading a table whole, with
// the committed state asked for all along: every request sees the table as
// some commit left it, and every commit is kept.
TEST_F(Store, RequestsOnSeveralThreadsSeeWholeCommits) {
    constexpr int kAdds = 60;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread writer([&] {
        for (int i = 1; i <= kAdds; ++i) {
            apmib_request_begin();
            Rec r = rec(static_cast<unsigned char>(i));
            apmib_set(store::kPortForward.add(), &r);
            apmib_update_web(4);
            apmib_request_end();
        }
        done = true;
    });
    std::thread reader([&] {
        while (!done) {
            apmib_request_begin();
            int n = 0;
            apmib_get(store::kPortForward.count, &n);
            for (int i = 1; i <= n; ++i) {
                Rec r{};
                r.b[0] = static_cast<unsigned char>(i);
                // Entry i of a whole commit is the i-th added.
                if (apmib_get(store::kPortForward.entry(), &r) != 1 || r.b[1] != i) ++torn;
            }
            apmib_request_end();
        }
    });
    std::thread asking([&] {
        uint64_t last = 0;
        while (!done) {
            const uint64_t now = apmib_committed_state();
            if (now == 0 || now < last) ++torn;  // tokens only move on
            last = now;
        }
    });
    writer.join();
    reader.join();
    asking.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(count(store::kPortForward), kAdds);
}

TEST_F(Store, ReadOnlyStoreRefusesWrites) {
    setInt(store::kFirewallType, 3);
    apmib_close();
    ASSERT_EQ(apmib_open((dir_ + "/config.db").c_str(), 1), 1);
    int v = 4;
    EXPECT_EQ(apmib_set(store::kFirewallType, &v), 0);
    EXPECT_EQ(getInt(store::kFirewallType), 3);
}

}  // namespace
