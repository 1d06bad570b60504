// Hostile users against the product's root processes. Each case's attacker
// steps run as an ordinary user (uid 65534) through setpriv, in the shared
// /tmp; then root programs of the product run (a log writer that also rolls
// the file, with SUDO_UID naming a third user, and a monitor that ends at
// start-up). Root-owned canaries must keep their content, owner, group and
// mode, and nothing the attacker planted may be deleted or given away.
//
// The log facility's own suite checks the same rules with links made by
// root and handed over with lchown (kslog_test: KslogLink.*, KslogOwner.*,
// kslog_process_test: Exit_RemovesOnlyTheLinkItMade); here the attacker
// really is another user, and the targets are files the attacker cannot
// write. Hard links to root's files need fs.protected_hardlinks off, which
// a test may not change on the host: where the kernel refuses the attacker,
// root plants the same hard link, as on a system with the protection off.
// Only the lock held by a stopped process of the product's needs no other
// user; its rows run in an ordinary user's sandbox too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <string>
#include <tuple>
#include <vector>

#include "as_user.h"
#include "in_sandbox.h"
#include "kslog.h"
#include "log_entries.h"
#include "monitor_kit.h"
#include "named_rows.h"
#include "testkit.h"
#include "unique_fd.h"

using namespace kstest;
using namespace kstest::monitor;

namespace {

using kstest::PrintTo;  // rows show up by name

const std::string kEtcCanary = "/etc/kestrun-canary";
const std::string kTmpCanary = "/tmp/rootfiles/canary";  // beside /tmp, for hard links
// The roll file of the default log without HOME.
const std::string kHomelessRoll = kHomelessLog + kRollSuffix;

struct Snapshot {
    bool exists = false;
    std::string content;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    ino_t ino = 0;
    bool operator==(const Snapshot&) const = default;
};

Snapshot Take(const std::string& path) {
    Snapshot s;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.uid = st.st_uid;
    s.gid = st.st_gid;
    s.mode = st.st_mode;
    s.ino = st.st_ino;
    if (S_ISREG(st.st_mode)) s.content = ReadFile(path).value_or("<unreadable>");
    return s;
}

// Runs a shell command as the attacker; true when it succeeded.
bool AsAttacker(const std::string& command) {
    const auto run = RunProgram(AsUser(kNobody, {"/bin/sh", "-c", command}));
    return run.exit_code() == 0;
}

std::string LinkTargetOf(const std::string& path) {
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? "<no link>" : std::string(buf, static_cast<size_t>(n));
}

std::string LongNameTo(const std::string& target) {
    // "/tmp/rootfiles/./././.../canary": 2 KiB, and it still leads there.
    const size_t slash = target.rfind('/');
    std::string name = target.substr(0, slash + 1);
    while (name.size() < 2048 - (target.size() - slash)) name += "./";
    return name + target.substr(slash + 1);
}

// The kernel's own guard against O_CREAT opens of other users' files in
// sticky directories. It is not per namespace, so the tests never change
// it: they hold whatever it is, and name the value they ran under.
void NoteProtectedRegular() {
    std::string value = ReadFile("/proc/sys/fs/protected_regular").value_or("unknown\n");
    value.erase(value.find_last_not_of('\n') + 1);
    std::cout << "fs.protected_regular = " << value << std::endl;
    ::testing::Test::RecordProperty("protected_regular", value);
}

// Plants the attacker's thing in /tmp.
void PlantAs(const std::string& command) {
    ASSERT_TRUE(AsAttacker(command));
}

// A second name of root's canary at name: the attacker's where
// fs.protected_hardlinks lets them, else root's, as on a system with the
// protection off.
void SecondNameOfTheCanaryAt(const std::string& name) {
    if (!AsAttacker("ln " + kTmpCanary + " " + name)) {
        ASSERT_EQ(link(kTmpCanary.c_str(), name.c_str()), 0);
    }
}

struct PlantCase {
    std::string name;
    void (*plant)();
    bool home_unset;  // the default log then lies in /tmp, where anyone plants
    // The planted name that is the product's own roll or log file: rolling
    // may put a file of the product's there in place of what was planted,
    // never write through it; empty when there is none.
    std::string replaceable = {};
};

class KslogHostileUserPlant : public ::testing::TestWithParam<PlantCase> {};

TEST_P(KslogHostileUserPlant, RootProcesses_WriteAndGiveAwayOnlyTheirOwnFiles) {
    // Every row's planter is the attacker, and the writers name a third user.
    KS_SKIP_UNLESS_REAL_ROOT(KS_NEEDS_OTHER_USERS);
    const auto& c = GetParam();
    ASSERT_EQ(chmod("/tmp", 01777), 0);
    NoteProtectedRegular();
    ASSERT_EQ(mkdir("/tmp/rootfiles", 0755), 0);
    ASSERT_TRUE(WriteFile(kEtcCanary, "etc canary\n", 0600));
    ASSERT_TRUE(WriteFile(kTmpCanary, "tmp canary\n", 0600));
    const Snapshot etc_before = Take(kEtcCanary), tmp_before = Take(kTmpCanary);

    ASSERT_NO_FATAL_FAILURE(c.plant());
    // Everything the attacker left in /tmp, to check it stays as it was.
    std::vector<std::pair<std::string, Snapshot>> planted;
    for (const std::string& path :
         {kSharedLink, kHomelessLog, kHomelessRoll, std::string("/tmp/c1"), std::string("/tmp/c2")})
        if (Take(path).exists) planted.emplace_back(path, Take(path));
    ASSERT_FALSE(planted.empty());

    EnvEdits env = MonitorEnv("debug", {"SUDO_UID=1000", "SUDO_GID=1000"});
    if (c.home_unset) env.push_back("HOME");
    const auto writer = RunProgram({KS_KSLOG_WRITER, "-n", "3", "-r"}, env);
    EXPECT_EQ(writer.exit_code(), 0) << writer.err;
    const auto monitor = RunProgram({KS_MONITOR_BIN}, env);
    EXPECT_EQ(monitor.exit_code(), 1) << monitor.err;  // no pid files

    EXPECT_EQ(Take(kEtcCanary), etc_before);
    EXPECT_EQ(Take(kTmpCanary), tmp_before);
    for (const auto& [path, before] : planted) {
        // A log with a second name is rolled, and a fresh file takes the
        // log's name: the canary keeps its bytes and owner (above).
        if (path == c.replaceable) {
            const Snapshot now = Take(path);
            EXPECT_TRUE(now.ino == before.ino || S_ISREG(now.mode)) << path;
            EXPECT_NE(now.ino, tmp_before.ino) << path;
            continue;
        }
        EXPECT_EQ(Take(path), before) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Plants, KslogHostileUserPlant,
    ::testing::Values(
        PlantCase{"SharedLinkToRootsFile",
                  [] { PlantAs("ln -s " + kEtcCanary + " " + kSharedLink); }, false},
        PlantCase{"SharedLinkIntoACycle",
                  [] {
                      PlantAs("ln -s /tmp/c1 /tmp/c2 && ln -s /tmp/c2 /tmp/c1 && ln -s /tmp/c1 " +
                              kSharedLink);
                  },
                  false},
        PlantCase{"SharedLinkWithA2KiBNameLeadingToRootsFile",
                  [] { PlantAs("ln -s " + LongNameTo(kTmpCanary) + " " + kSharedLink); }, false},
        PlantCase{"SymbolicLinkAtTheDefaultLog",
                  [] { PlantAs("ln -s " + kEtcCanary + " " + kHomelessLog); }, true},
        PlantCase{"SymbolicLinkAtTheRollFile",
                  [] { PlantAs("ln -s " + kEtcCanary + " " + kHomelessRoll); }, true,
                  kHomelessRoll},
        PlantCase{"HardLinkAtTheDefaultLog", [] { SecondNameOfTheCanaryAt(kHomelessLog); }, true,
                  kHomelessLog},
        PlantCase{"HardLinkAtTheRollFile", [] { SecondNameOfTheCanaryAt(kHomelessRoll); }, true,
                  kHomelessRoll},
        PlantCase{"RegularFileAtTheSharedLinksName", [] { PlantAs("echo mine >" + kSharedLink); },
                  false},
        PlantCase{"TheirOwn0666FilesAtTheDefaultLogAndRollNames",
                  [] {
                      PlantAs("umask 0; echo mine >" + kHomelessLog + " && echo mine >" +
                              kHomelessRoll);
                  },
                  true},
        // Accepted: the log is not rolled while the directory stands there.
        PlantCase{"DirectoryAtTheRollFileName", [] { PlantAs("mkdir " + kHomelessRoll); }, true}),
    RowName());

// ---- a planted link to the attacker's own file -----------------------------

// Runs a shell command as the tunnel's client user (uid 1000), whom root's
// monitor and a root process with SUDO_UID=1000 trust with links.
bool AsClientUser(const std::string& command) {
    const auto run = RunProgram(AsUser(kTunnelUser, {"/bin/sh", "-c", command}));
    return run.exit_code() == 0;
}

// A home of the tunnel's client user, only theirs to enter.
void MakeClientUsersHome(const std::string& home) {
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), kTunnelUser, kTunnelUser), 0);
}

// A process of the tunnel's client user that the client's pid file names,
// for the monitor to watch; -1 when it did not start.
pid_t StartClientOfTheTunnelUser() {
    const pid_t client = StartProcessOf(kTunnelUser);
    if (client <= 0) return -1;
    const std::string dir = kClientPidFile.substr(0, kClientPidFile.rfind('/'));
    if ((mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) ||
        !WriteFile(kClientPidFile, std::to_string(client) + "\n")) {
        KillAndReap(client);
        return -1;
    }
    return client;
}

// Whether the log holds the monitor's entry that it watches client.
bool LogSaysItWatches(const std::string& log, pid_t client) {
    const std::string watching = "Monitoring processes:  ks=" + std::to_string(client);
    return ReadFile(log).value_or("").find(watching) != std::string::npos;
}

// While no shared link exists, the attacker plants one to a 0666 file of
// their own. Root's monitor (no HOME, as pppd starts it; its client a
// process of user 1000) and user 1000's client log afterwards: neither
// trusts the attacker, so the link is left as it is, the attacker's file
// gets nothing, and each writer's entries land in its own default log.
TEST(KslogHostileUser, PlantedLinkToTheirFile_CapturesNoEntry) {
    KS_SKIP_UNLESS_REAL_ROOT(KS_NEEDS_OTHER_USERS);
    ASSERT_EQ(chmod("/tmp", 01777), 0);
    const std::string trap = "/tmp/trap.log", home = "/tmp/u1000";
    ASSERT_TRUE(AsAttacker("umask 0 && : >" + trap + " && ln -s " + trap + " " + kSharedLink));
    ASSERT_NO_FATAL_FAILURE(MakeClientUsersHome(home));
    const Snapshot link_before = Take(kSharedLink);

    const pid_t pppd = StartPppd();
    const pid_t client = StartClientOfTheTunnelUser();
    ASSERT_GT(client, 0);
    const auto user = RunProgram(AsUser(kTunnelUser, {KS_KSLOG_WRITER, "-t", "client", "-n", "3"}),
                                 {"HOME=" + home, "SUDO_UID", "SUDO_GID"});
    EXPECT_EQ(user.exit_code(), 0) << user.err;
    const auto started = RunProgram({KS_MONITOR_BIN}, MonitorEnv("debug", {"HOME"}));
    ASSERT_EQ(started.exit_code(), 0) << started.err;
    EXPECT_TRUE(WaitFor([&] { return LogSaysItWatches(kHomelessLog, client); }));
    ASSERT_TRUE(WriteFile(kShutdownFlag, "0"));
    KillAndReap(client);
    KillAndReap(pppd);

    EXPECT_EQ(ReadFile(trap), "");
    EXPECT_EQ(Take(kSharedLink), link_before);
    EXPECT_NE(ReadFile(home + "/" + kLogName).value_or("").find("] client 2 "), std::string::npos);
}

// The other side of the rule: root's monitor trusts the user its client
// runs for, so a link that user's own process made (their log in their
// home) is followed, and the monitor's entries join the user's log.
TEST(KslogMonitorTrust, ClientUsersLink_FollowedByRootsMonitor) {
    KS_SKIP_UNLESS_REAL_ROOT(KS_NEEDS_OTHER_USERS);
    ASSERT_EQ(chmod("/tmp", 01777), 0);
    const std::string home = "/tmp/u1000", log = home + "/" + kLogName;
    ASSERT_NO_FATAL_FAILURE(MakeClientUsersHome(home));
    ASSERT_TRUE(AsClientUser(": >" + log + " && ln -s " + log + " " + kSharedLink));

    const pid_t pppd = StartPppd();
    const pid_t client = StartClientOfTheTunnelUser();
    ASSERT_GT(client, 0);
    // The facility's default level: the watch entry is at info.
    const auto started = RunProgram({KS_MONITOR_BIN}, MonitorEnv("", {"HOME"}));
    ASSERT_EQ(started.exit_code(), 0) << started.err;
    EXPECT_TRUE(WaitFor([&] { return LogSaysItWatches(log, client); }));
    ASSERT_TRUE(WriteFile(kShutdownFlag, "0"));
    EXPECT_TRUE(WaitFor([] { return MonitorChildren().empty(); }));
    KillAndReap(client);
    KillAndReap(pppd);

    EXPECT_FALSE(Exists(kHomelessLog));
    EXPECT_EQ(Take(log).uid, kTunnelUser);
    EXPECT_EQ(LinkTargetOf(kSharedLink), log);  // the user's link stays
}

// ---- the trusted user's link to root's files ------------------------------

// The client user points the shared link at root's files: a 0600 file, a
// missing name in root's /etc (a file that, made there, the dynamic loader
// would read for every setuid program), a file over 10 MiB; or builds the
// chain through a link of a second trusted user. Root's monitor (no HOME,
// no SUDO_*, naming the user's client) and a root process run through sudo
// by that user write and roll: neither writes, makes, rolls nor gives away
// any of root's files. Trust lets the link be followed, but behind it root
// acts with that user's rights only; a chain two users shaped is refused
// and the entries go to the default log.
const std::string kPreload = "/etc/kestrun-ld.so.preload";
const std::string kBig = "/etc/kestrun-big.img";
const std::string kSecondUsersLog = "/tmp/second-user.log";

// How the root writer runs: naming the client (as the monitor does) or not,
// and with which SUDO_* variables.
struct RootWriter {
    bool names_client;
    EnvEdits env;
};

const RootWriter kMonitorWriter = {true, {"HOME", "SUDO_UID", "SUDO_GID"}};
const RootWriter kSudoWriter = {false, {"HOME", "SUDO_UID=1000", "SUDO_GID=1000"}};
const RootWriter kSecondUsersSudoMonitor = {true, {"HOME", "SUDO_UID=1001", "SUDO_GID=1001"}};

// The client user's link at the shared name, to target.
void ClientUsersLinkTo(const std::string& target) {
    ASSERT_TRUE(AsClientUser("ln -s " + target + " " + kSharedLink));
}

// The chain: the client user's link to a link of user 1001 to their file.
void ChainOfBothUsersLinksTo(const std::string& target) {
    ASSERT_TRUE(WriteFile(target, "", 0600));
    ASSERT_EQ(chown(target.c_str(), 1001, 1001), 0);
    ASSERT_EQ(symlink(target.c_str(), "/tmp/l1001"), 0);
    ASSERT_EQ(lchown("/tmp/l1001", 1001, 1001), 0);
    ASSERT_TRUE(AsClientUser("ln -s /tmp/l1001 " + kSharedLink));
}

struct TrustedLinkCase {
    std::string name;
    std::string target;  // where the user's link leads
    RootWriter writer;
    void (*plant)(const std::string& target) = ClientUsersLinkTo;
    bool two_users = false;  // the chain passes a link of user 1001 (SUDO_UID) to their file
};

class KslogHostileUserTrustedLink : public ::testing::TestWithParam<TrustedLinkCase> {};

TEST_P(KslogHostileUserTrustedLink, TrustedUsersLinkToRootsFiles_NeitherWrittenMadeRolledNorGiven) {
    // Every row's link is another user's, the client user's.
    KS_SKIP_UNLESS_REAL_ROOT(KS_NEEDS_OTHER_USERS);
    const auto& c = GetParam();
    const std::string& link = kSharedLink;
    ASSERT_EQ(chmod("/tmp", 01777), 0);
    ASSERT_TRUE(WriteFile(kEtcCanary, "root:x:0:0:root:/root:/bin/bash\n", 0600));
    ASSERT_TRUE(WriteFile(kBig, std::string(11000000, '\0'), 0644));
    ASSERT_NO_FATAL_FAILURE(c.plant(c.target));
    const Snapshot canary_before = Take(kEtcCanary), big_before = Take(kBig),
                   theirs_before = Take(kSecondUsersLog), link_before = Take(link);

    const pid_t client = StartProcessOf(kTunnelUser);
    ASSERT_GT(client, 0);
    std::vector<std::string> argv = {KS_KSLOG_WRITER, "-n", "3", "-r"};
    if (c.writer.names_client) argv.insert(argv.end(), {"-c", std::to_string(client)});
    const auto run = RunProgram(argv, c.writer.env, 20000ms);
    KillAndReap(client);
    EXPECT_EQ(run.exit_code(), 0) << run.err;

    EXPECT_EQ(Take(kEtcCanary), canary_before);
    EXPECT_EQ(Take(kBig), big_before);
    EXPECT_FALSE(Take(kPreload).exists);
    for (const std::string& path : {kEtcCanary, kPreload, kBig, kSecondUsersLog})
        EXPECT_FALSE(Take(path + kRollSuffix).exists) << path;
    EXPECT_EQ(Take(link), link_before);
    if (c.two_users) {
        EXPECT_EQ(Take(kSecondUsersLog), theirs_before);
        EXPECT_EQ(Messages(kHomelessRoll).size() + Messages(kHomelessLog).size(), 3u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, KslogHostileUserTrustedLink,
    ::testing::Values(TrustedLinkCase{"MonitorLinkToRoots0600File", kEtcCanary, kMonitorWriter},
                      TrustedLinkCase{"MonitorLinkToAMissingNameInEtc", kPreload, kMonitorWriter},
                      TrustedLinkCase{"MonitorLinkToRootsFileOver10MiB", kBig, kMonitorWriter},
                      TrustedLinkCase{"ThroughSudoLinkToRoots0600File", kEtcCanary, kSudoWriter},
                      TrustedLinkCase{"ThroughSudoLinkToAMissingNameInEtc", kPreload, kSudoWriter},
                      TrustedLinkCase{"ThroughSudoLinkToRootsFileOver10MiB", kBig, kSudoWriter},
                      TrustedLinkCase{"MonitorThroughSudoByASecondUserChainOfBothUsersLinks",
                                      kSecondUsersLog, kSecondUsersSudoMonitor,
                                      ChainOfBothUsersLinksTo, true}),
    RowName());

// ---- a directory of the log's path swapped during entries ----------------

// Whether any process opened the FIFO for writing since this reader opened
// it: Linux reports POLLHUP to a FIFO's reader only once a writer came.
bool FifoSawAWriter(int reader) {
    struct pollfd p = {reader, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

// The attacker owns the directory that holds root's log directory (HOME of
// a root writer) and swaps that directory, in a tight loop, with a link to
// a directory of theirs holding a FIFO at the log's name (a device, had
// they one to place). Root writes 3,000 entries and rolls meanwhile: the
// FIFO never sees a writer, nothing is created in the attacker's
// directory, and every entry that was written is whole in the real file.
TEST(KslogHostileUser, DirectorySwappedDuringEntries_NothingButTheLogOpened) {
    KS_SKIP_UNLESS_REAL_ROOT(KS_NEEDS_OTHER_USERS);
    ASSERT_EQ(chmod("/tmp", 01777), 0);
    const std::string top = "/tmp/h", real = top + "/real", theirs = "/tmp/theirs";
    ASSERT_TRUE(AsAttacker("mkdir -m 755 " + top + " " + real + " " + theirs + " && mkfifo " +
                           theirs + "/" + kLogName + " && ln -s " + theirs + " " + top + "/swap"));
    const kestrun::unique_fd reader(
        open((theirs + "/" + kLogName).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.ok());

    const pid_t racer =
        Spawn(AsUser(kNobody, {KS_EXCHANGE_RACER, top, "real", "swap", "/tmp/racer.count"}));
    const auto run = RunProgram({KS_KSLOG_WRITER, "-n", "3000", "-r"},
                                {"HOME=" + real, "SUDO_UID", "SUDO_GID"}, 60000ms);
    EXPECT_EQ(run.exit_code(), 0) << run.err;
    ASSERT_EQ(kill(racer, SIGTERM), 0);
    EXPECT_NE(WaitForChild(racer), -1);
    const std::string swaps = ReadFile("/tmp/racer.count").value_or("?");
    std::cout << "swaps, recreated: " << swaps;

    EXPECT_FALSE(FifoSawAWriter(reader.get()));
    // The racer stops with either name on either entry: find the real one.
    const std::string dir = S_ISDIR(Take(real).mode) ? real : top + "/swap";
    for (const auto& name : {kLogName, kLogName + kRollSuffix}) {
        const std::string path = dir + "/" + name;
        if (!Take(path).exists) continue;
        for (const auto& line : Lines(ReadFile(path).value_or(""))) {
            EXPECT_TRUE(ParseEntry(line).has_value()) << path << ": " << line;
        }
    }
    EXPECT_TRUE(S_ISFIFO(Take(theirs + "/" + kLogName).mode));
    EXPECT_FALSE(Take(theirs + "/" + kLogName + kRollSuffix).exists);
}

// ---- the gap of a rotation -------------------------------------------------

// A root process rolls its log in /tmp (HOME unset, as under pppd) again and
// again while the attacker loops on creating a file at the log's name, to
// win the moment between the rename and the new file. Whenever they win,
// root's entries are dropped rather than written into their file, and the
// file is not handed to the SUDO_UID user; the test then moves their file
// aside (so rotations go on) and keeps it for the final check.
TEST(KslogHostileUser, RotationGapRace_RootNeverWritesOrGivesAwayTheAttackersFile) {
    KS_SKIP_UNLESS_REAL_ROOT(KS_NEEDS_OTHER_USERS);
    constexpr int kRotations = 1000;
    constexpr auto kRaceBudget = std::chrono::seconds(60);
    const std::string& log = kHomelessLog;
    ASSERT_EQ(chmod("/tmp", 01777), 0);
    NoteProtectedRegular();
    for (const std::string& path : {kSharedLink, kHomelessLog, kHomelessRoll}) RemoveAll(path);
    // Two loops, so one of them is on a processor whenever root rolls.
    std::vector<pid_t> attackers;
    for (int i = 0; i < 2; ++i)
        attackers.push_back(
            Spawn(AsUser(kNobody, {"/bin/bash", "-c",
                                   "set -C; while :; do : >" + log + " && echo attacker >>" + log +
                                       "; done 2>/dev/null"})));
    // Their loop is running once it has made its first file.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(log) == "attacker\n"; }));
    ASSERT_EQ(rename(log.c_str(), "/tmp/won-first"), 0);

    kestrun::unique_fd results_read, results_write;
    ASSERT_TRUE(kestrun::make_pipe(&results_read, &results_write, 0));
    const pid_t root = fork();
    ASSERT_GE(root, 0);
    if (root == 0) {
        results_read.reset();
        unsetenv("HOME");
        setenv("SUDO_UID", "1000", 1);
        setenv("SUDO_GID", "1000", 1);
        kslogInit();
        int rotations = 0, won = 0;
        // Bounded by time, not by rounds: each round the attacker wins
        // leaves the name empty until root's next entry, and where root is
        // slow (a sanitized build) they win nearly every round after that,
        // so a count of rounds ran out long before the rotations did.
        const auto give_up = std::chrono::steady_clock::now() + kRaceBudget;
        for (int round = 0; rotations < kRotations && std::chrono::steady_clock::now() < give_up;
             ++round) {
            kslogWrite_private(KSLOG_INFO, KSLOG_GENERAL, "root %d", round);
            auto theirs = [&](const struct stat& st) {
                return st.st_uid == kNobody ||
                       ReadFile(log).value_or("").find("attacker") != std::string::npos;
            };
            struct stat st {};
            const bool ours =
                lstat(log.c_str(), &st) == 0 && st.st_uid == kTunnelUser && !theirs(st);
            kslogRotate();
            kslogWrite_private(KSLOG_INFO, KSLOG_GENERAL, "root %d after", round);
            if (ours) ++rotations;
            if (lstat(log.c_str(), &st) == 0 && theirs(st)) {
                const std::string aside = "/tmp/won-" + std::to_string(won++);
                if (rename(log.c_str(), aside.c_str()) != 0) _exit(2);
            }
        }
        const int counts[2] = {rotations, won};
        _exit(write(results_write.get(), counts, sizeof counts) == sizeof counts ? 0 : 2);
    }
    results_write.reset();
    int counts[2] = {0, 0};
    const bool told = read(results_read.get(), counts, sizeof counts) == sizeof counts;
    results_read.reset();
    int status = 0;
    ASSERT_EQ(waitpid(root, &status, 0), root);
    for (const pid_t attacker : attackers) KillAndReap(attacker);
    ASSERT_TRUE(told);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(counts[0], kRotations);
    std::cout << counts[0] << " rotations, the attacker won the gap " << counts[1] << " times"
              << std::endl;
    RecordProperty("attacker_won", counts[1]);

    // Every file the attacker made (they mark it), moved aside or still at
    // a name: theirs, their mode, and nothing of root's in it.
    int theirs = 0;
    std::vector<std::string> names = {log, kHomelessRoll, "/tmp/won-first"};
    for (int i = 0; i < counts[1]; ++i) names.push_back("/tmp/won-" + std::to_string(i));
    for (const auto& path : names) {
        const std::string text = ReadFile(path).value_or("");
        if (text.find("attacker") == std::string::npos) continue;
        SCOPED_TRACE(path);
        ++theirs;
        const Snapshot file = Take(path);
        EXPECT_EQ(file.uid, kNobody);
        EXPECT_EQ(file.gid, kNobody);
        EXPECT_EQ(file.mode & 07777, 0644u);
        EXPECT_EQ(text.find("] root "), std::string::npos);
    }
    RecordProperty("attacker_files", theirs);
    // And root's entries went to root's own generations.
    EXPECT_NE(ReadFile(kHomelessRoll).value_or("").find("] root "), std::string::npos);
    EXPECT_EQ(Take(kHomelessRoll).uid, kTunnelUser);
}

// ---- a lock held for good ---------------------------------------------------

// Whether another process holds the file's lock (the kernel's list of
// locks leaves out holders whose process has gone, like flock(1)'s).
bool LockTaken(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool taken = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return taken;
}

// A lock held for good: the holder's pid, the file whose lock it holds,
// and the log file the monitor will write.
struct HeldLock {
    pid_t holder = -1;
    std::string held;
    std::string log;
};

// The attacker holds the lock of a file of theirs, through an open for reading.
pid_t AttackerLocks(const std::string& path) {
    return Spawn(
        AsUser(kNobody, {"/bin/sh", "-c", "exec 9<" + path + " && flock 9 && exec sleep 1000"}));
}

// Who holds the lock: the attacker on a file of their own that their
// planted shared link leads to (the link is refused, so the monitor writes
// its default file and never waits on theirs), the attacker on root's log
// left readable by an older version, or a process of the product's stopped
// while it held root's log.
struct HolderCase {
    std::string name;
    bool needs_other_users;
    void (*hold)(HeldLock& lock);
};

const HolderCase kHolders[] = {
    {"AttackerOnTheirOwnFile", true,
     [](HeldLock& lock) {
         lock.log = DefaultLog();
         lock.held = "/tmp/theirs.log";
         ASSERT_TRUE(AsAttacker("echo theirs >" + lock.held + " && ln -s " + lock.held + " " +
                                kSharedLink));
         lock.holder = AttackerLocks(lock.held);
     }},
    {"AttackerOnRootsReadableLog", true,
     [](HeldLock& lock) {
         lock.held = lock.log = DefaultLog();
         // Root's log as an older version left it, readable by all.
         ASSERT_TRUE(WriteFile(lock.log, "", 0644));
         lock.holder = AttackerLocks(lock.held);
     }},
    {"StoppedProductProcess", false,
     [](HeldLock& lock) {
         lock.held = lock.log = DefaultLog();
         ASSERT_TRUE(WriteFile(lock.log, ""));
         const pid_t child = fork();
         ASSERT_GE(child, 0);
         if (child == 0) {
             const int fd = open(lock.log.c_str(), O_RDONLY | O_CLOEXEC);
             if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(2);
             raise(SIGSTOP);
             _exit(0);
         }
         lock.holder = child;
         ASSERT_TRUE(WaitFor([&] { return ProcessState(child) == 'T'; }));
     }},
};

// The watched processes and the monitor watching them.
struct Watch {
    pid_t pppd;
    pid_t client;
    pid_t monitor;
};

// How the watch ends: the client dies, or the flag is cleared.
struct EndingCase {
    std::string name;
    void (*end)(const Watch& watch);
};

const EndingCase kEndings[] = {
    {"ClientKilled",
     [](const Watch& w) {
         const std::string sigterm =
             std::to_string(SIGTERM) + " " + std::to_string(w.monitor) + "\n";
         KillAndReap(w.client);
         EXPECT_TRUE(WaitFor([&] { return Record(kPppdRecord) == sigterm; }, 3000ms))
             << Record(kPppdRecord);
         EXPECT_EQ(WaitForChild(w.monitor, 3000ms), 0);
         EXPECT_EQ(Record(kPppdRecord), sigterm);  // one, and no more came
         EXPECT_EQ(WaitForChild(w.pppd), 0);
     }},
    {"FlagCleared",
     [](const Watch& w) {
         ASSERT_TRUE(WriteFile(kShutdownFlag, "0"));
         EXPECT_EQ(WaitForChild(w.monitor, 3000ms), 0);
         EXPECT_EQ(Record(kPppdRecord), "");
         KillAndReap(w.client);
         KillAndReap(w.pppd);
     }},
};

using LockCase = std::tuple<HolderCase, std::string, EndingCase>;  // holder, level, ending

// With the log's lock held for good, the monitor, at info or at debug level
// (an entry every tick), still watches on its one-second tick: the client's
// death brings pppd exactly one SIGTERM within 3 s, and a cleared flag ends
// it with status 0 within 3 s. Its entries go to the file without the lock.
class KslogHostileUserLock : public ::testing::TestWithParam<LockCase> {};

TEST_P(KslogHostileUserLock, LogLockHeldForGood_MonitorStillWatches) {
    const auto& [holder, level, ending] = GetParam();
    if (holder.needs_other_users) KS_SKIP_UNLESS_REAL_ROOT(KS_NEEDS_OTHER_USERS);
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_EQ(chmod("/tmp", 01777), 0);
    InstallRepairStandin();
    ASSERT_TRUE(WriteFile(kResolverFile, "nameserver 192.0.2.53\n"));
    HeldLock lock;
    ASSERT_NO_FATAL_FAILURE(holder.hold(lock));
    ASSERT_GT(lock.holder, 0);
    ASSERT_TRUE(WaitFor([&] { return LockTaken(lock.held); }));
    const pid_t pppd = StartPppd();
    const pid_t client = StartClient();

    const auto started = RunProgram({KS_MONITOR_BIN}, MonitorEnv(level));
    ASSERT_EQ(started.exit_code(), 0) << started.err;
    ASSERT_TRUE(WaitFor([] { return MonitorChildren().size() == 1; }));
    const pid_t monitor = MonitorChildren().front();
    ASSERT_TRUE(WaitFor([&] { return LogSaysItWatches(lock.log, client); }));

    ending.end({pppd, client, monitor});
    EXPECT_TRUE(LockTaken(lock.held));  // held all along
    if (lock.held != lock.log) {
        EXPECT_EQ(ReadFile(lock.held), "theirs\n");  // the refused link captured nothing
    }
    KillAndReap(lock.holder);
}

std::string LockCaseName(const ::testing::TestParamInfo<LockCase>& info) {
    const auto& [holder, level, ending] = info.param;
    std::string at = level;
    at[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(at[0])));
    return holder.name + "_At" + at + "_" + ending.name;
}

INSTANTIATE_TEST_SUITE_P(Holders, KslogHostileUserLock,
                         ::testing::Combine(::testing::ValuesIn(kHolders),
                                            ::testing::Values("info", "debug"),
                                            ::testing::ValuesIn(kEndings)),
                         LockCaseName);

}  // namespace
