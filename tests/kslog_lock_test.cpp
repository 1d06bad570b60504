// The lock on the log file: a lock held for a moment is waited for, one
// held for good costs one bounded wait, once, and a lock a stranger or
// another user puts on a fresh file before each entry costs no more than
// that. The bounds are wall-clock time, so the suite runs alone (RUN_SERIAL).
// Each case runs in a fresh sandbox process, as in kslog_test.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "in_sandbox.h"
#include "kslog.h"
#include "kslog_kit.h"
#include "testkit.h"
#include "unique_fd.h"

using namespace kstest;
using namespace kstest::kslog;
using ::testing::ElementsAre;

namespace {

// Another process holding the log's lock: for a while (hold_for), or until
// it is killed. It tells, as it lets go, how large the file was then.
class LockHolder {
  public:
    LockHolder(const std::string& path, std::chrono::milliseconds hold_for) {
        kestrun::unique_fd ready, ready_write, report_write;
        if (!kestrun::make_pipe(&ready, &ready_write, 0) ||
            !kestrun::make_pipe(&report_, &report_write, 0))
            return;
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(2);
            if (write(ready_write.get(), "r", 1) != 1) _exit(2);
            if (hold_for.count() == 0) pause();  // for good
            usleep(static_cast<useconds_t>(hold_for.count() * 1000));
            struct stat st {};
            (void)fstat(fd, &st);
            const long long size = st.st_size;
            if (write(report_write.get(), &size, sizeof size) != sizeof size) _exit(2);
            _exit(0);
        }
        ready_write.reset();
        report_write.reset();
        char byte;
        held_ = read(ready.get(), &byte, 1) == 1;
    }
    ~LockHolder() { KillAndReap(pid_); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool held() const { return held_; }
    // The file's size as the holder let go; -1 when it did not say.
    long long SizeAtRelease() {
        long long size = -1;
        if (read(report_.get(), &size, sizeof size) != sizeof size) size = -1;
        return size;
    }

  private:
    pid_t pid_ = -1;
    kestrun::unique_fd report_;
    bool held_ = false;
};

off_t SizeOf(const std::string& path) {
    return Lstat(path).st_size;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A lock held for a moment is waited for: the entry follows its release.
// One held for good costs one second of waiting, once: the entry goes
// without it, and so do the next ones at once, until an entry takes the
// lock again, after which a short hold is waited for as before.
TEST(KslogLock, HeldLock_WaitedForUpToASecondOnce) {
    kslogInit();
    kslogWrite_private(KSLOG_INFO, KSLOG_GENERAL, "first");
    {
        LockHolder holder(DefaultLog(), 300ms);
        ASSERT_TRUE(holder.held());
        const off_t before = SizeOf(DefaultLog());
        kslogWrite_private(KSLOG_INFO, KSLOG_GENERAL, "after the hold");
        EXPECT_EQ(holder.SizeAtRelease(), before);  // nothing written during the hold
    }
    {
        LockHolder holder(DefaultLog(), 0ms);
        ASSERT_TRUE(holder.held());
        const auto start = std::chrono::steady_clock::now();
        kslogWrite_private(KSLOG_INFO, KSLOG_GENERAL, "unlocked 0");
        const double first = SecondsSince(start);
        for (int i = 1; i < 5; ++i) kslogWrite_private(KSLOG_INFO, KSLOG_GENERAL, "unlocked %d", i);
        EXPECT_GE(first, 0.9);
        // Five full waits would take five seconds.
        EXPECT_LT(SecondsSince(start), 3.0);
    }
    kslogWrite_private(KSLOG_INFO, KSLOG_GENERAL, "locked again");
    {
        LockHolder holder(DefaultLog(), 300ms);
        ASSERT_TRUE(holder.held());
        const off_t before = SizeOf(DefaultLog());
        kslogWrite_private(KSLOG_INFO, KSLOG_GENERAL, "waited again");
        EXPECT_EQ(holder.SizeAtRelease(), before);
    }
    EXPECT_THAT(Messages(DefaultLog()),
                ElementsAre("first", "after the hold", "unlocked 0", "unlocked 1", "unlocked 2",
                            "unlocked 3", "unlocked 4", "locked again", "waited again"));
}

// A stranger's file at the log's name in a directory others can write gets
// no entry, and its lock is not waited for either: otherwise whoever planted
// it could cost every entry the whole bound by putting a fresh locked file
// there each time (a new file is not the one remembered as held).
TEST(KslogLock, StrangersLockedFileInSharedDirectory_NotWaitedFor) {
    KS_SKIP_UNLESS_REAL_ROOT(KS_NEEDS_OTHER_USERS);
    constexpr uid_t kStranger = 4321;
    ASSERT_EQ(chmod("/tmp", 01777), 0);
    const std::string log = kHomelessLog, fresh = "/tmp/fresh";
    unsetenv("HOME");
    kslogInit();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(WriteFile(fresh, "planted\n"));
        ASSERT_EQ(chown(fresh.c_str(), kStranger, kStranger), 0);
        LockHolder holder(fresh, 0ms);
        ASSERT_TRUE(holder.held());
        ASSERT_EQ(rename(fresh.c_str(), log.c_str()), 0);
        kslogWrite_private(KSLOG_INFO, KSLOG_GENERAL, "entry %d", i);
        EXPECT_EQ(ReadFile(log), "planted\n");
        EXPECT_EQ(OwnerOf(log), kStranger);
    }
    // Three full waits would take three seconds.
    EXPECT_LT(SecondsSince(start), 1.0);
    kslogCleanup();
}

// Through the SUDO_UID user's link to a file of theirs, that user may put a
// fresh locked file at the name before each entry: once one wait has timed
// out, the others do not wait, or every entry would cost the whole bound.
TEST(KslogLock, OtherUsersFreshLockedFileEachEntry_WaitedForOnce) {
    KS_SKIP_UNLESS_REAL_ROOT(KS_NEEDS_OTHER_USERS);
    constexpr uid_t kUser = 4321;
    ASSERT_EQ(chmod("/tmp", 01777), 0);
    setenv("SUDO_UID", "4321", 1);
    setenv("SUDO_GID", "4321", 1);
    const std::string theirs = "/tmp/theirs.log", fresh = "/tmp/fresh";
    ASSERT_TRUE(WriteFile(theirs, ""));
    ASSERT_EQ(chown(theirs.c_str(), kUser, kUser), 0);
    ASSERT_TRUE(MakeLink(theirs, kSharedLink, kUser));
    kslogInit();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(WriteFile(fresh, ""));
        ASSERT_EQ(chown(fresh.c_str(), kUser, kUser), 0);
        LockHolder holder(fresh, 0ms);
        ASSERT_TRUE(holder.held());
        ASSERT_EQ(rename(fresh.c_str(), theirs.c_str()), 0);
        kslogWrite_private(KSLOG_INFO, KSLOG_GENERAL, "entry %d", i);
        EXPECT_THAT(Messages(theirs), ElementsAre("entry " + std::to_string(i)));
    }
    // One full wait, not three.
    EXPECT_LT(SecondsSince(start), 2.0);
}

}  // namespace
