// The daemon's serving pieces that keep system calls off each request: the
// password file's version for session checks, and the buffered access log.
#include "daemon/accounts/password.h"
#include "daemon/accounts/password_watch.h"
#include "daemon/operations/state_dir.h"
#include "daemon/transport/access_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using namespace webcfgd;
namespace fs = std::filesystem;

// Bounded: a watch that never reports fails the test instead of hanging it.
template <typename Condition>
bool within(std::chrono::milliseconds limit, Condition condition) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

class PasswordWatchTest : public testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/webcfgd-watch-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder_ = name;
        file_ = (folder_ / "admin.pwhash").string();
        std::string error;
        ASSERT_TRUE(storePassword(file_, "the first password", error)) << error;
    }
    void TearDown() override { fs::remove_all(folder_); }

    // What another program than ours would do: a new file put in place
    // without a word to anyone.
    void replaceBehindItsBack() {
        std::string error;
        ASSERT_TRUE(writePrivateFile(file_, "not a hash of ours\n", error)) << error;
    }

    fs::path folder_;
    std::string file_;
};

TEST_F(PasswordWatchTest, LooksAtTheFileOnlyWhenAWriterMovedTheCounter) {
    // The counter alone: the folder's watch could not have told it.
    PasswordWatch watch(file_, false);
    ASSERT_TRUE(watch.start());
    const PasswordStamp first = watch.current();
    EXPECT_EQ(first, stampOf(file_));
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(watch.current(), first);
    EXPECT_EQ(watch.looks(), 1u) << "a thousand checks of an unchanged file look at it once";

    // As --set-password of another process: by the time it returns, the
    // very next check sees the new file. No waiting here.
    std::string error;
    ASSERT_TRUE(storePassword(file_, "the second password", error)) << error;
    const PasswordStamp second = watch.current();
    EXPECT_NE(second, first);
    EXPECT_EQ(second, stampOf(file_));
    EXPECT_EQ(watch.looks(), 2u);
    replaceBehindItsBack();
    ASSERT_TRUE(storePassword(file_, "the third password", error)) << error;
    EXPECT_EQ(watch.current(), stampOf(file_));
}

TEST_F(PasswordWatchTest, AReplacementByAnyOtherMeansIsSeenByTheWatch) {
    PasswordWatch watch(file_);
    ASSERT_TRUE(watch.start());
    const PasswordStamp first = watch.current();
    replaceBehindItsBack();
    EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return !(watch.current() == first); }));
    EXPECT_EQ(watch.current(), stampOf(file_));
    fs::remove(file_);
    EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return !watch.current().present; })) << "removed";
}

TEST_F(PasswordWatchTest, WithoutItsCounterEveryCheckLooksAtTheFile) {
    PasswordWatch watch(file_);
    ASSERT_TRUE(watch.start());
    watch.current();
    // The mapped counter no longer hears from the writers.
    fs::remove(file_ + ".generation");
    EXPECT_TRUE(within(std::chrono::seconds(5), [&] {
        const uint64_t before = watch.looks();
        watch.current();
        watch.current();
        return watch.looks() == before + 2;
    }));
    std::string error;
    ASSERT_TRUE(storePassword(file_, "the second password", error)) << error;
    EXPECT_EQ(watch.current(), stampOf(file_));
}

TEST_F(PasswordWatchTest, AStoppedWatchStillAnswersByLooking) {
    PasswordWatch watch(file_);
    EXPECT_EQ(watch.current(), stampOf(file_)) << "never started";
    ASSERT_TRUE(watch.start());
    watch.stop();
    replaceBehindItsBack();
    EXPECT_EQ(watch.current(), stampOf(file_));
}

class AccessLogTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pipe2(pipe_, O_CLOEXEC | O_NONBLOCK), 0);
        ASSERT_GE(fcntl(pipe_[1], F_SETPIPE_SZ, 1 << 20), static_cast<int>(4 * AccessLog::kCapacity));
    }
    void TearDown() override {
        close(pipe_[0]);
        close(pipe_[1]);
    }
    // What has reached the pipe by now.
    std::string written() {
        std::string out;
        char chunk[4096];
        ssize_t n;
        while ((n = read(pipe_[0], chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
        return out;
    }
    int pipe_[2] = {-1, -1};
};

TEST_F(AccessLogTest, ALineArrivesWithinTheFlushInterval) {
    AccessLog log(pipe_[1]);
    log.start();
    const std::string line = "webcfgd: POST /api/getFirewallType 200 127.0.0.1\n";
    log.add(line.data(), line.size());
    std::string got;
    // The interval and a margin for a busy machine.
    EXPECT_TRUE(within(AccessLog::kInterval * 3, [&] { return (got += written()) == line; })) << got;
    log.stop();
}

TEST_F(AccessLogTest, AFullBufferIsWrittenAtOnce) {
    AccessLog log(pipe_[1]);
    log.start();
    const std::string line(100, 'x');
    const std::string row = line + "\n";
    size_t added = 0;
    while (added + row.size() <= AccessLog::kCapacity) {
        log.add(row.data(), row.size());
        added += row.size();
    }
    log.add(row.data(), row.size());  // does not fit: what was held goes out now
    EXPECT_EQ(written().size(), added);
    const std::string huge(AccessLog::kCapacity + 1, 'y');
    log.add(huge.data(), huge.size());
    EXPECT_EQ(written(), row + huge) << "a line larger than the buffer goes out whole, after those before it";
    log.stop();
}

TEST_F(AccessLogTest, StopWritesEverythingHeld) {
    std::string expected;
    {
        AccessLog log(pipe_[1]);
        log.start();
        for (int i = 0; i < 50; ++i) {
            const std::string row = "line " + std::to_string(i) + "\n";
            log.add(row.data(), row.size());
            expected += row;
        }
        log.stop();
        EXPECT_EQ(written(), expected);
        const std::string late = "after the stop\n";
        log.add(late.data(), late.size());
        EXPECT_EQ(written(), late) << "no timer any more: written at once";
    }
}

}  // namespace
