// Fault injection against the monitor, each fault with its stated outcome:
// a log that cannot be written, a flag directory that cannot be written, a
// pppd that ignores SIGTERM, resolver and flag files of every kind, repair
// commands that fail. Runs inside ks_sandbox; the extra mounts (a full or
// read-only tmpfs) live and die with the test's own namespace.
//
// Faults covered elsewhere and not repeated here: client and pppd killed
// with SIGKILL (ksMonitor_test: KsMonitorClientDeath, PppdDeath_Ends...), a
// missing resolver file (ksMonitor_watch_test: KsMonitorDnsWatch table and counters),
// a short write (kslog_test: KslogRotation.ShortWrite_CutBackToWholeEntries).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "dns_watch.h"
#include "ks_monitor_flag.h"
#include "kslog.h"
#include "monitor_kit.h"
#include "named_rows.h"

using namespace kstest;
using namespace kstest::monitor;
using namespace kestrun::monitor;

namespace {

using kstest::PrintTo;  // rows show up by name

const std::string kShutdown = "ksMonitor received shutdown command; ksMonitor exiting";
const std::string kGiveUp = "Fixed DNS settings 3 times in a row; giving up for 1 minute";

void MountTmpfs(const std::string& dir, const std::string& options) {
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
    ASSERT_EQ(mount("reliab", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()), 0)
        << dir << ": " << std::strerror(errno);
}

void RemountReadOnly(const std::string& dir) {
    ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << dir << ": " << std::strerror(errno);
}

// Writes until the file system says it is full.
void FillUp(const std::string& dir) {
    const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    const bool full = errno == ENOSPC;
    close(fd);
    ASSERT_TRUE(full) << std::strerror(errno);
}

class KsMonitorFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        InstallRepairStandin();
        ASSERT_TRUE(WriteFile(kResolverFile, "nameserver 192.0.2.53\n"));
    }

    // Starts the monitor and expects it to detach; leaves its pid in monitor_.
    void Launch(const EnvEdits& extra = {}) {
        const auto started = RunProgram({KS_MONITOR_BIN}, MonitorEnv("debug", extra));
        ASSERT_EQ(started.exit_code(), 0) << started.err;
        ASSERT_EQ(started.err, "");
        ASSERT_TRUE(WaitFor([] { return MonitorChildren().size() == 1; }));
        monitor_ = MonitorChildren().front();
    }

    int MonitorExit() { return WaitForChild(monitor_, 5000ms); }

    pid_t monitor_ = 0;
};

// ---- the log cannot be written ------------------------------------------------

// Makes the log under home unwritable in one way.
using LogFault = void (*)(const std::string& home, const std::string& log);

struct LogFaultCase {
    std::string name;
    LogFault fault;
};

class KsMonitorFaultsLog : public KsMonitorFaults,
                           public ::testing::WithParamInterface<LogFaultCase> {};

// Whatever keeps entries from the log, the monitor goes on watching: the
// client's death still brings pppd exactly one SIGTERM and the monitor ends
// with status 0. A log that takes some bytes holds whole entries only.
TEST_P(KsMonitorFaultsLog, UnwritableLog_EntriesDroppedWatchGoesOn) {
    const std::string home = "/tmp/faulty-home";
    const std::string log = home + "/" + kLogName;
    ASSERT_NO_FATAL_FAILURE(GetParam().fault(home, log));
    const pid_t pppd = StartPppd();
    const pid_t client = StartClient();
    Launch({"HOME=" + home});
    // The monitor has started watching once its process descriptors are
    // open; then the client dies.
    ASSERT_TRUE(WaitFor([&] { return ProcessState(monitor_) == 'S'; }));
    KillAndReap(client);
    EXPECT_EQ(MonitorExit(), 0);
    EXPECT_EQ(WaitForChild(pppd), 0);  // ended on its SIGTERM
    EXPECT_EQ(Record(kPppdRecord), std::to_string(SIGTERM) + " " + std::to_string(monitor_) + "\n");
    EXPECT_FALSE(Exists(kShutdownFlag));
    struct stat st {};
    if (lstat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // Nothing fitted, so nothing stands there: no torn entry.
        EXPECT_EQ(ReadFile(log), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Logs, KsMonitorFaultsLog,
    ::testing::Values(LogFaultCase{"LogDirectoryOnAFullTmpfs",
                                   [](const std::string& home, const std::string&) {
                                       MountTmpfs(home, "size=64k,mode=0755");
                                       FillUp(home);
                                   }},
                      LogFaultCase{"LogDirectoryReadOnly",
                                   [](const std::string& home, const std::string&) {
                                       MountTmpfs(home, "size=64k,mode=0755");
                                       RemountReadOnly(home);
                                   }},
                      LogFaultCase{"LogFileReadOnly",
                                   [](const std::string& home, const std::string& log) {
                                       ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
                                       ASSERT_TRUE(WriteFile(log, ""));
                                       ASSERT_EQ(mount(log.c_str(), log.c_str(), nullptr, MS_BIND,
                                                       nullptr),
                                                 0);
                                       RemountReadOnly(log);
                                   }},
                      LogFaultCase{"DirectoryAtTheLogName",
                                   [](const std::string& home, const std::string& log) {
                                       ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
                                       ASSERT_EQ(mkdir(log.c_str(), 0755), 0);
                                   }}),
    RowName());

// ---- the flag directory cannot be written ---------------------------------------

// The flag file cannot be created: nothing is reported, the first tick reads
// 0, logs the shutdown entry and ends the monitor with status 0; nobody is
// signalled.
TEST_F(KsMonitorFaults, ReadOnlyFlagDirectory_FirstTickStops) {
    const pid_t pppd = StartPppd();  // its pid file goes to /run first
    const pid_t client = StartClient();
    RemountReadOnly("/run");
    Launch();
    EXPECT_EQ(MonitorExit(), 0);
    EXPECT_FALSE(Exists(kShutdownFlag));
    EXPECT_EQ(CountEntries(kShutdown), 1);
    EXPECT_EQ(CountEntries("test_processes:"), 0);  // stopped before any watch
    EXPECT_EQ(Record(kPppdRecord), "");
    EXPECT_EQ(Record(kClientRecord), "");
    EXPECT_TRUE(ProcessRunning(pppd));
    EXPECT_TRUE(ProcessRunning(client));
}

// ---- pppd ignores SIGTERM -------------------------------------------------------

// The monitor sends one SIGTERM and ends; it neither waits for pppd nor
// sends another signal.
TEST_F(KsMonitorFaults, PppdIgnoringSigterm_MonitorStillExits) {
    // A pppd that notes each SIGTERM and carries on.
    const std::string pid_file = PppdPidFile();
    const pid_t pppd =
        Spawn({"/bin/sh", "-c",
               "trap 'echo TERM >>/tmp/pppd.terms' TERM; echo $$ >" + pid_file + ".new; mv " +
                   pid_file + ".new " + pid_file + "; while :; do sleep 0.05; done"});
    ASSERT_TRUE(WaitFor([&] { return ReadFile(pid_file) == std::to_string(pppd) + "\n"; }));
    const pid_t client = StartClient();
    Launch();
    ASSERT_TRUE(WaitFor([] { return CountEntries("test_processes:") >= 1; }));
    KillAndReap(client);
    EXPECT_EQ(MonitorExit(), 0);
    EXPECT_EQ(CountEntries("Kestrun " + std::to_string(client) + " closed unexpectedly"), 1);
    EXPECT_TRUE(WaitFor([] { return ReadFile("/tmp/pppd.terms") == "TERM\n"; }));
    EXPECT_TRUE(ProcessRunning(pppd));
    EXPECT_EQ(ReadFile("/tmp/pppd.terms"), "TERM\n");  // one, and no more came
    KillAndReap(pppd);
}

// ---- the resolver file --------------------------------------------------------

const char* const kServer = "10.0.0.1";

// One DNS check in a child with the log at debug; the caller's entries.
struct DnsOutcome {
    bool returned = false;
    std::vector<std::string> entries;
    int repairs = 0;
};

DnsOutcome CheckDnsOnce(std::chrono::milliseconds timeout = 10000ms) {
    RemoveAll(DefaultLog());
    RemoveAll(kRepairRecord);
    const auto outcome = RunInChild(
        [] {
            setenv("KSLOGPRIORITY", "debug", 1);
            kslogInit();
            test_dns(kServer, nullptr, DnsSuffixList{});
        },
        timeout);
    return {outcome.returned, CallerLogLines(), RecordLines(kRepairRecord)};
}

class DnsFaultsFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        InstallRepairStandin();
        ASSERT_TRUE(WriteFile(kShutdownFlag, "1"));
        ASSERT_TRUE(WriteFile("/tmp/good.conf", "nameserver 10.0.0.1\n"));
    }
};

const std::string kTesting = "dns debug test_dns:Testing DNS servers: 10.0.0.1 / <NULL>";
const std::string kFound = "general debug test_dns:DNS result: 1/0/0";

struct ResolverKindCase {
    std::string name;
    void (*place)();  // puts something at /etc/resolv.conf
    std::vector<std::string> entries;
};

class KsMonitorDnsFaults : public DnsFaultsFixture,
                           public ::testing::WithParamInterface<ResolverKindCase> {};

// Anything at /etc/resolv.conf that is not a regular file (after links) is
// unreadable: only the testing entry, no judgement, no repair, no hang. A
// regular file is judged by its bytes, however long its one line.
TEST_P(KsMonitorDnsFaults, ResolverFileOfEveryKind_OnlyRegularFilesJudged) {
    const auto& c = GetParam();
    RemoveAll(kResolverFile);
    ASSERT_NO_FATAL_FAILURE(c.place());
    const auto outcome = CheckDnsOnce();
    EXPECT_TRUE(outcome.returned);
    EXPECT_EQ(outcome.entries, c.entries);
    EXPECT_EQ(outcome.repairs, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, KsMonitorDnsFaults,
    ::testing::Values(
        ResolverKindCase{
            "Directory", [] { ASSERT_EQ(mkdir(kResolverFile.c_str(), 0755), 0); }, {kTesting}},
        ResolverKindCase{"DanglingLink",
                         [] { ASSERT_EQ(symlink("/tmp/nowhere.conf", kResolverFile.c_str()), 0); },
                         {kTesting}},
        ResolverKindCase{"FifoNobodyWrites",
                         [] { ASSERT_EQ(mkfifo(kResolverFile.c_str(), 0644), 0); },
                         {kTesting}},
        ResolverKindCase{"LinkToAnEndlessDevice",
                         [] { ASSERT_EQ(symlink("/dev/zero", kResolverFile.c_str()), 0); },
                         {kTesting}},
        ResolverKindCase{"LinkToARegularFile",
                         [] { ASSERT_EQ(symlink("/tmp/good.conf", kResolverFile.c_str()), 0); },
                         {kTesting, kFound}},
        ResolverKindCase{"SixteenMiBLineEndingInTheServer",
                         [] {
                             ASSERT_TRUE(WriteFile(kResolverFile, std::string(16 << 20, 'x') +
                                                                      " nameserver 10.0.0.1"));
                         },
                         {kTesting, kFound}}),
    RowName());

// How a resolver manager puts a new /etc/resolv.conf in place.
struct ResolverWriterCase {
    std::string name;
    void (*write)(const std::string& text);
    bool whole;  // a reader only ever sees a whole file
};

class KsMonitorDnsFaultsWhileRead : public DnsFaultsFixture,
                                    public ::testing::WithParamInterface<ResolverWriterCase> {};

// The file replaced while checks run. Replaced whole (written aside and
// renamed, as resolver managers do), every check sees a whole file: no
// repair ever. Rewritten in place, a check may catch it half written and
// repair; the checks still end and judge.
TEST_P(KsMonitorDnsFaultsWhileRead, ResolverFileChangingWhileRead_EveryCheckEndsAndJudges) {
    const auto& c = GetParam();
    // Long enough that a read takes several chunks.
    const std::string kPadding(64 << 10, '#');
    ASSERT_TRUE(WriteFile(kResolverFile, kPadding + "\nnameserver 10.0.0.1\n"));
    RemoveAll(kRepairRecord);
    // The writer is a process, not a thread: the checks run in a forked
    // child, and a fork taken while another thread holds an allocator
    // lock (the sanitizers' among them) leaves the child stuck on it.
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        for (int i = 0;; ++i)
            c.write(kPadding + "\n# " + std::to_string(i) + "\nnameserver 10.0.0.1\n" +
                    std::string(i % 4096, '-'));
    }
    RemoveAll(DefaultLog());
    const auto outcome = RunInChild(
        [] {
            setenv("KSLOGPRIORITY", "debug", 1);
            kslogInit();
            for (int call = 0; call < 200; ++call) test_dns(kServer, nullptr, DnsSuffixList{});
        },
        60000ms);
    KillAndReap(writer);
    EXPECT_TRUE(outcome.returned);
    // Every call judged, unless a pause skipped it.
    EXPECT_EQ(CountEntries("test_dns:Testing DNS servers:"), CountEntries("test_dns:DNS result:"));
    if (c.whole) {
        EXPECT_EQ(CountEntries("test_dns:DNS result:"), 200);
        EXPECT_EQ(RecordLines(kRepairRecord), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Writers, KsMonitorDnsFaultsWhileRead,
    ::testing::Values(ResolverWriterCase{"ReplacedWhole",
                                         [](const std::string& text) {
                                             const std::string aside = kResolverFile + ".new";
                                             WriteFile(aside, text);
                                             (void)rename(aside.c_str(), kResolverFile.c_str());
                                         },
                                         true},
                      ResolverWriterCase{
                          "RewrittenInPlace",
                          [](const std::string& text) { WriteFile(kResolverFile, text); }, false}),
    RowName());

// The repair command as it stands at /usr/sbin/kestRun; note is a script
// that records each call in /tmp/attempts.
struct RepairCommandCase {
    std::string name;
    void (*install)(const std::string& note);
    int attempts;  // calls the command records
};

class KsMonitorDnsFaultsRepair : public DnsFaultsFixture,
                                 public ::testing::WithParamInterface<RepairCommandCase> {};

// A repair command that fails, cannot run or is missing is not detected:
// the next checks find the server still missing and repair again, three
// times, then the pause starts.
TEST_P(KsMonitorDnsFaultsRepair, FailingRepairCommand_RetriedThenPaused) {
    const auto& c = GetParam();
    ASSERT_TRUE(WriteFile(kResolverFile, "nameserver 192.0.2.53\n"));
    RemoveAll(kRepairCommand);
    RemoveAll("/tmp/attempts");
    ASSERT_NO_FATAL_FAILURE(c.install("#!/bin/sh\necho \"$*\" >>/tmp/attempts\n"));
    RemoveAll(DefaultLog());
    const auto outcome = RunInChild([] {
        setenv("KSLOGPRIORITY", "info", 1);
        kslogInit();
        for (int call = 0; call < 5; ++call) test_dns(kServer, nullptr, DnsSuffixList{});
    });
    EXPECT_TRUE(outcome.returned);
    EXPECT_EQ(CountEntries("DNS server 10.0.0.1 is no longer configured locally"), 3);
    EXPECT_EQ(CountEntries(kGiveUp), 1);
    EXPECT_EQ(RecordLines("/tmp/attempts"), c.attempts);
    EXPECT_EQ(ReadFile(kResolverFile), "nameserver 192.0.2.53\n");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, KsMonitorDnsFaultsRepair,
    ::testing::Values(
        RepairCommandCase{"Missing", [](const std::string&) {}, 0},
        RepairCommandCase{"ExitsWithStatus1",
                          [](const std::string& note) {
                              ASSERT_TRUE(WriteFile(kRepairCommand, note + "exit 1\n", 0755));
                          },
                          3},
        RepairCommandCase{
            "NotExecutable",
            [](const std::string& note) { ASSERT_TRUE(WriteFile(kRepairCommand, note, 0644)); }, 0},
        RepairCommandCase{"KilledBySignal",
                          [](const std::string& note) {
                              ASSERT_TRUE(
                                  WriteFile(kRepairCommand, note + "kill -KILL $$\n", 0755));
                          },
                          3}),
    RowName());

// ---- the flag file ------------------------------------------------------------

struct FlagKindCase {
    std::string name;
    void (*place)();  // puts something at the flag's name
    bool keeps_running;
};

class KsMonitorFlagFaults : public ::testing::TestWithParam<FlagKindCase> {};

// Whatever stands at the flag's name, a check reads at most its first 4 KiB
// and never hangs: it keeps the monitor running only when that reads as 1.
TEST_P(KsMonitorFlagFaults, FlagFileOfEveryKind_OnlyOneKeepsItRunning) {
    const auto& c = GetParam();
    RemoveAll(kShutdownFlag);
    RemoveAll(DefaultLog());
    ASSERT_NO_FATAL_FAILURE(c.place());
    const auto outcome = RunInChild(
        [] {
            setenv("KSLOGPRIORITY", "info", 1);
            kslogInit();
            assert_ks_monitor_flag();
        },
        5000ms);
    if (c.keeps_running) {
        EXPECT_TRUE(outcome.returned);
        EXPECT_EQ(CountEntries(kShutdown), 0);
    } else {
        EXPECT_TRUE(outcome.exited_with(0));
        EXPECT_EQ(CountEntries(kShutdown), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, KsMonitorFlagFaults,
    ::testing::Values(
        FlagKindCase{"Directory", [] { ASSERT_EQ(mkdir(kShutdownFlag.c_str(), 0755), 0); }, false},
        FlagKindCase{"LinkToAFileHolding1",
                     [] {
                         ASSERT_TRUE(WriteFile("/tmp/one", "1"));
                         ASSERT_EQ(symlink("/tmp/one", kShutdownFlag.c_str()), 0);
                     },
                     true},
        FlagKindCase{"LinkToAFileHolding0",
                     [] {
                         ASSERT_TRUE(WriteFile("/tmp/zero", "0"));
                         ASSERT_EQ(symlink("/tmp/zero", kShutdownFlag.c_str()), 0);
                     },
                     false},
        FlagKindCase{"DanglingLink",
                     [] { ASSERT_EQ(symlink("/tmp/nowhere", kShutdownFlag.c_str()), 0); }, false},
        FlagKindCase{"FifoNobodyWrites", [] { ASSERT_EQ(mkfifo(kShutdownFlag.c_str(), 0666), 0); },
                     false},
        FlagKindCase{"LinkToAnEndlessDevice",
                     [] { ASSERT_EQ(symlink("/dev/zero", kShutdownFlag.c_str()), 0); }, false},
        FlagKindCase{
            "SixtyFourMiBStartingWith1AndALineEnd",
            [] { ASSERT_TRUE(WriteFile(kShutdownFlag, "1\n" + std::string(64 << 20, 'x'))); },
            true},
        FlagKindCase{"SixtyFourMiBOfTheDigit1",
                     [] { ASSERT_TRUE(WriteFile(kShutdownFlag, std::string(64 << 20, '1'))); },
                     false}),
    RowName());

}  // namespace
