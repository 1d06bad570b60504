// The shared base (base/): the number grammar, read_chunks' limit, the
// checked open's refusals and the walk of this process's descriptors. Runs
// as any user, outside the sandbox: it touches nothing but its own
// descriptors, children and directories in the build tree. A row that
// needs root (another owner, a device node) skips for anyone else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checked_open.h"
#include "fd_io.h"
#include "open_descriptors.h"
#include "parse_decimal.h"
#include "syscall_denial.h"
#include "testkit.h"
#include "unique_fd.h"

using kestrun::DecimalGrammar;

namespace {

// A file in memory holding text, read from its start.
kestrun::unique_fd MemFile(std::string_view text) {
    kestrun::unique_fd fd(memfd_create("base_test", MFD_CLOEXEC));
    EXPECT_TRUE(fd.ok());
    EXPECT_TRUE(kestrun::write_all(fd.get(), text.data(), text.size()));
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_SET), 0);
    return fd;
}

// A directory of the test's own in the build tree (the host's /tmp is not
// the tests' to change), removed with everything in it.
class ScratchDir {
  public:
    ScratchDir() {
        std::string templ = KS_BINARY_DIR "/base_test.XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) std::abort();
        path_ = templ;
    }
    ~ScratchDir() { kstest::RemoveAll(path_); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The lowest descriptor number free now: a descriptor an open left behind
// shows as a higher one.
int LowestFree() {
    const int fd = dup(STDIN_FILENO);
    if (fd >= 0) close(fd);
    return fd;
}

// ---------------------------------------------------------------- numbers

// What a reading of a text came to, the value written out in decimal so
// that every type's rows compare alike.
struct Reading {
    std::optional<std::string> value;
    bool out_of_range = false;
    size_t end = 0;
    bool operator==(const Reading&) const = default;
};

void PrintTo(const Reading& r, std::ostream* os) {
    *os << (r.value ? *r.value : "no value") << (r.out_of_range ? " (out of range)" : "")
        << " ending at " << r.end;
}

template <typename T>
std::optional<std::string> Written(std::optional<T> value) {
    if (!value) return std::nullopt;
    return std::to_string(+*value);  // + : an int8_t as a number, not a character
}

template <typename T>
Reading ReadText(std::string_view text, DecimalGrammar grammar) {
    const auto r = kestrun::leading_decimal<T>(text, grammar);
    return {Written(r.value), r.out_of_range, r.end};
}

// The same text as a stream: read from a file through read_chunks in reads
// of `piece` bytes, one DecimalReader across all of them, stopping where
// the reader says the number is over.
template <typename T>
Reading ReadStream(std::string_view text, DecimalGrammar grammar, size_t piece) {
    const auto fd = MemFile(text);
    kestrun::DecimalReader<T> reader(grammar);
    size_t taken = 0;
    char buf[16];
    const auto end =
        kestrun::read_chunks(fd.get(), std::span<char>(buf, piece), [&](std::span<char> chunk) {
            for (const char c : chunk) {
                if (!reader.take(c)) return false;
                ++taken;
            }
            return true;
        });
    // The stream ends early exactly when the text goes on past the number.
    EXPECT_EQ(end == kestrun::ReadEnd::kStopped, taken < text.size());
    return {Written(reader.value()), reader.out_of_range(), taken};
}

struct NumberCase {
    std::string name;
    std::string text;
    DecimalGrammar grammar;
    Reading (*read_text)(std::string_view, DecimalGrammar);
    Reading (*read_stream)(std::string_view, DecimalGrammar, size_t);
    Reading expected;
};

void PrintTo(const NumberCase& c, std::ostream* os) {
    *os << c.name;
}

template <typename T>
NumberCase Row(std::string name, std::string text, DecimalGrammar grammar, Reading expected) {
    return {std::move(name), std::move(text), grammar, ReadText<T>, ReadStream<T>, expected};
}

constexpr DecimalGrammar kBare{};
constexpr DecimalGrammar kPlus{.plus_sign = true};
constexpr DecimalGrammar kSpace{.skip_space = true};
constexpr DecimalGrammar kSpacePlus{.skip_space = true, .plus_sign = true};

Reading Value(const char* value, size_t end) {
    return {value, false, end};
}
Reading NoNumber(size_t end) {
    return {std::nullopt, false, end};
}
Reading TooLarge(size_t end) {
    return {std::nullopt, true, end};
}

const NumberCase kNumberCases[] = {
    // Digits and what follows them.
    Row<uint32_t>("Digits", "42", kBare, Value("42", 2)),
    Row<uint32_t>("DigitsThenJunk", "42abc", kBare, Value("42", 2)),
    Row<uint32_t>("DigitsThenNewLine", "42\n", kBare, Value("42", 2)),
    Row<uint32_t>("LeadingZeros", "007", kBare, Value("7", 3)),
    Row<uint32_t>("Empty", "", kBare, NoNumber(0)),
    Row<uint32_t>("NoDigits", "abc", kBare, NoNumber(0)),
    Row<uint32_t>("NonAsciiDigit", "\xd9\xa1", kBare, NoNumber(0)),
    // Signs.
    Row<uint32_t>("Unsigned_MinusNeverTaken", "-1", kSpacePlus, NoNumber(0)),
    Row<uint32_t>("Unsigned_MinusZeroNeverTaken", "-0", kSpacePlus, NoNumber(0)),
    Row<uint32_t>("Plus_RefusedUnlessAsked", "+5", kBare, NoNumber(0)),
    Row<uint32_t>("Plus_TakenWhenAsked", "+5", kPlus, Value("5", 2)),
    Row<uint32_t>("Plus_AloneIsNoNumber", "+", kPlus, NoNumber(1)),
    Row<uint32_t>("Plus_TwiceRefused", "++5", kPlus, NoNumber(1)),
    Row<uint32_t>("Plus_SpaceAfterRefused", "+ 5", kSpacePlus, NoNumber(1)),
    Row<int32_t>("Signed_MinusTakenWithoutAsking", "-5", kBare, Value("-5", 2)),
    Row<int32_t>("Signed_MinusAloneIsNoNumber", "-", kBare, NoNumber(1)),
    Row<int32_t>("Signed_MinusThenJunk", "-x", kBare, NoNumber(1)),
    Row<int32_t>("Signed_MinusZero", "-0", kBare, Value("0", 2)),
    Row<int32_t>("Signed_PlusThenMinus", "+-1", kPlus, NoNumber(1)),
    Row<int32_t>("Signed_MinusThenPlus", "-+1", kPlus, NoNumber(1)),
    Row<int32_t>("Signed_PlusRefusedUnlessAsked", "+5", kBare, NoNumber(0)),
    // White space.
    Row<uint32_t>("Space_RefusedUnlessAsked", " 5", kBare, NoNumber(0)),
    Row<uint32_t>("Space_EveryKindSkipped", " \t\n\v\f\r5", kSpace, Value("5", 7)),
    Row<uint32_t>("Space_ThenPlus", "  +7", kSpacePlus, Value("7", 4)),
    Row<uint32_t>("Space_AloneIsNoNumber", "   ", kSpace, NoNumber(3)),
    Row<int32_t>("Space_ThenMinus", "\t-7", kSpace, Value("-7", 3)),
    Row<int32_t>("Space_BetweenDigitsEndsTheNumber", "1 2", kSpace, Value("1", 1)),
    // The edges of each type: the value that fits, the first that does
    // not (never wrapped or clamped), and where reading stopped.
    Row<uint8_t>("U8_Max", "255", kBare, Value("255", 3)),
    Row<uint8_t>("U8_PastMax", "256", kBare, TooLarge(2)),
    Row<int8_t>("I8_Max", "127", kBare, Value("127", 3)),
    Row<int8_t>("I8_PastMax", "128", kBare, TooLarge(2)),
    Row<int8_t>("I8_Min", "-128", kBare, Value("-128", 4)),
    Row<int8_t>("I8_PastMin", "-129", kBare, TooLarge(3)),
    Row<uint32_t>("U32_Max", "4294967295", kBare, Value("4294967295", 10)),
    Row<uint32_t>("U32_PastMax", "4294967296", kBare, TooLarge(9)),
    Row<uint32_t>("U32_MaxAfterZeros", "0000004294967295", kBare, Value("4294967295", 16)),
    Row<uint32_t>("U32_FarPastMax", "99999999999999999999", kBare, TooLarge(9)),
    Row<int32_t>("I32_Min", "-2147483648", kBare, Value("-2147483648", 11)),
    Row<int32_t>("I32_PastMin", "-2147483649", kBare, TooLarge(10)),
    Row<int64_t>("I64_Max", "9223372036854775807", kBare, Value("9223372036854775807", 19)),
    Row<int64_t>("I64_PastMax", "9223372036854775808", kBare, TooLarge(18)),
    Row<int64_t>("I64_Min", "-9223372036854775808", kBare, Value("-9223372036854775808", 20)),
    Row<int64_t>("I64_PastMin", "-9223372036854775809", kBare, TooLarge(19)),
    Row<uint64_t>("U64_Max", "18446744073709551615", kBare, Value("18446744073709551615", 20)),
    Row<uint64_t>("U64_PastMax", "18446744073709551616", kBare, TooLarge(19)),
};

class BaseDecimal : public testing::TestWithParam<NumberCase> {};

TEST_P(BaseDecimal, Text_ReadAsTheGrammarSays) {
    const auto& c = GetParam();
    EXPECT_EQ(c.read_text(c.text, c.grammar), c.expected);
}

// A stream reader sees the text in pieces: a sign, a space or a run of
// digits cut between two reads must read as the whole text does.
TEST_P(BaseDecimal, Stream_SameNumberHoweverTheReadsSplitIt) {
    const auto& c = GetParam();
    for (size_t piece = 1; piece <= 8; ++piece) {
        SCOPED_TRACE("reads of " + std::to_string(piece) + " bytes");
        EXPECT_EQ(c.read_stream(c.text, c.grammar, piece), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Grammar, BaseDecimal, testing::ValuesIn(kNumberCases),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- read_chunks

constexpr size_t kNoLimit = kestrun::kNoLimit;

struct ChunksCase {
    std::string name;
    size_t file_size;
    size_t buffer;
    size_t limit;
    kestrun::ReadEnd end;
    size_t handed_on;  // bytes that reached the sink
    size_t read;       // bytes read from the file, however long it is
};

void PrintTo(const ChunksCase& c, std::ostream* os) {
    *os << c.name;
}

const ChunksCase kChunksCases[] = {
    {"NoLimit_Empty", 0, 16, kNoLimit, kestrun::ReadEnd::kEnd, 0, 0},
    {"NoLimit_ManyReads", 100, 16, kNoLimit, kestrun::ReadEnd::kEnd, 100, 100},
    {"UnderTheLimit", 50, 16, 100, kestrun::ReadEnd::kEnd, 50, 50},
    {"AtTheLimit", 100, 16, 100, kestrun::ReadEnd::kEnd, 100, 100},
    {"AtTheLimit_OnAReadBoundary", 32, 16, 32, kestrun::ReadEnd::kEnd, 32, 32},
    // The read that crosses the limit reaches nobody, and reads no more
    // than one byte past it.
    {"OnePastTheLimit", 101, 16, 100, kestrun::ReadEnd::kOverLimit, 96, 101},
    {"OnePastTheLimit_OnAReadBoundary", 33, 16, 32, kestrun::ReadEnd::kOverLimit, 32, 33},
    {"FarPastTheLimit", 100000, 16, 100, kestrun::ReadEnd::kOverLimit, 96, 101},
    {"FarPastTheLimit_BufferLargerThanIt", 100000, 4096, 100, kestrun::ReadEnd::kOverLimit, 0, 101},
    {"LimitZero_Empty", 0, 16, 0, kestrun::ReadEnd::kEnd, 0, 0},
    {"LimitZero_OneByte", 1, 16, 0, kestrun::ReadEnd::kOverLimit, 0, 1},
};

class BaseReadChunks : public testing::TestWithParam<ChunksCase> {};

TEST_P(BaseReadChunks, Limit_EndsAndReadsAsTheRowSays) {
    const auto& c = GetParam();
    std::string content(c.file_size, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    const auto fd = MemFile(content);
    std::vector<char> buf(c.buffer);
    std::string seen;
    const auto end = kestrun::read_chunks(
        fd.get(), std::span<char>(buf),
        [&](std::span<char> bytes) { seen.append(bytes.data(), bytes.size()); }, c.limit);
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(seen, content.substr(0, c.handed_on));
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(c.read));
}

INSTANTIATE_TEST_SUITE_P(Limits, BaseReadChunks, testing::ValuesIn(kChunksCases),
                         [](const auto& info) { return info.param.name; });

TEST(BaseReadChunksEnds, SinkThatStops_NoFurtherRead) {
    const auto fd = MemFile(std::string(100, 'x'));
    char buf[16];
    int calls = 0;
    const auto end = kestrun::read_chunks(fd.get(), buf, [&](std::span<char>) {
        ++calls;
        return false;
    });
    EXPECT_EQ(end, kestrun::ReadEnd::kStopped);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 16);
}

TEST(BaseReadChunksEnds, ReadThatFails_EndsAsErrorWithErrno) {
    kestrun::unique_fd read_end, write_end;
    ASSERT_TRUE(kestrun::make_pipe(&read_end, &write_end));
    char buf[16];
    bool reached = false;
    errno = 0;
    // The write end of a pipe cannot be read.
    const auto end =
        kestrun::read_chunks(write_end.get(), buf, [&](std::span<char>) { reached = true; });
    EXPECT_EQ(end, kestrun::ReadEnd::kError);
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(reached);
}

// ---------------------------------------------------------------- the checked open

struct OpenCase {
    std::string name;
    // Makes what the row opens at path; an empty text when it could,
    // otherwise why the row skips.
    std::string (*make)(const std::string& path);
    kestrun::OpenRule (*rule)();
    int refusal;  // errno of the refusal; 0: opened
};

void PrintTo(const OpenCase& c, std::ostream* os) {
    *os << c.name;
}

std::string Failed(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

std::string MakeFile(const std::string& path) {
    return kstest::WriteFile(path, "content\n") ? "" : Failed("write");
}

std::string MakeFifo(const std::string& path) {
    return mkfifo(path.c_str(), 0600) == 0 ? "" : Failed("mkfifo");
}

std::string MakeDir(const std::string& path) {
    return mkdir(path.c_str(), 0700) == 0 ? "" : Failed("mkdir");
}

std::string MakeLinkTo(const std::string& path, std::string (*make_target)(const std::string&)) {
    const std::string target = path + ".target";
    if (auto failed = make_target(target); !failed.empty()) return failed;
    return symlink(target.c_str(), path.c_str()) == 0 ? "" : Failed("symlink");
}

kestrun::OpenRule AnyRegularFile() {
    return {};
}

const OpenCase kOpenCases[] = {
    {"RegularFile_Opened", MakeFile, AnyRegularFile, 0},
    {"Missing_RefusedAsOpenSays", [](const std::string&) { return std::string(); }, AnyRegularFile,
     ENOENT},
    // A FIFO's open for reading would wait for a writer that never comes.
    {"Fifo_RefusedWithoutWaiting", MakeFifo, AnyRegularFile, EINVAL},
    {"Directory_Refused", MakeDir, AnyRegularFile, EINVAL},
    {"Directory_OpenedWhereARuleAsksForOne", MakeDir,
     [] { return kestrun::OpenRule{.access = O_PATH | O_DIRECTORY, .type = S_IFDIR}; }, 0},
    {"LinkToFile_Refused", [](const std::string& path) { return MakeLinkTo(path, MakeFile); },
     AnyRegularFile, ELOOP},
    {"LinkToFile_FollowedWhereTheRuleAllows",
     [](const std::string& path) { return MakeLinkTo(path, MakeFile); },
     [] { return kestrun::OpenRule{.follow_link = true}; }, 0},
    {"LinkToFifo_FollowedButRefusedWithoutWaiting",
     [](const std::string& path) { return MakeLinkTo(path, MakeFifo); },
     [] { return kestrun::OpenRule{.follow_link = true}; }, EINVAL},
    {"SecondName_RefusedWhereTheFileMustHaveOne",
     [](const std::string& path) {
         if (auto failed = MakeFile(path + ".first"); !failed.empty()) return failed;
         return link((path + ".first").c_str(), path.c_str()) == 0 ? std::string() : Failed("link");
     },
     [] { return kestrun::OpenRule{.single_link = true}; }, EINVAL},
    // Judged on an O_PATH descriptor, so no driver's open runs.
    {"Device_Refused",
     [](const std::string& path) {
         return mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0
                    ? std::string()
                    : Failed("mknod (root only)");
     },
     [] { return kestrun::OpenRule{.access = O_PATH}; }, EINVAL},
    {"OtherOwner_Refused",
     [](const std::string& path) {
         if (geteuid() != 0) return std::string("giving a file away needs root");
         if (auto failed = MakeFile(path); !failed.empty()) return failed;
         return chown(path.c_str(), 65534, 65534) == 0 ? std::string() : Failed("chown");
     },
     [] { return kestrun::OpenRule{.owner = geteuid()}; }, EINVAL},
    {"SameOwner_Opened", MakeFile, [] { return kestrun::OpenRule{.owner = geteuid()}; }, 0},
};

void Nothing(int) {}

class BaseCheckedOpen : public testing::TestWithParam<OpenCase> {};

TEST_P(BaseCheckedOpen, Rule_RefusesOrOpensAsTheRowSays) {
    const auto& c = GetParam();
    const ScratchDir dir;
    const std::string path = dir / "name";
    if (const auto why = c.make(path); !why.empty()) GTEST_SKIP() << why;

    // An open that waits (a FIFO without a writer) is cut short by the
    // alarm and fails the row instead of hanging it.
    struct sigaction wake {};
    wake.sa_handler = Nothing;
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGALRM, &wake, &old), 0);
    const int lowest_free = LowestFree();
    alarm(5);
    struct stat seen {};
    errno = 0;
    const kestrun::unique_fd fd = kestrun::open_checked(path.c_str(), c.rule(), &seen);
    const int error = errno;
    alarm(0);
    sigaction(SIGALRM, &old, nullptr);

    if (c.refusal == 0) {
        ASSERT_TRUE(fd.ok()) << std::strerror(error);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(seen.st_ino, st.st_ino);
        EXPECT_EQ(seen.st_dev, st.st_dev);
    } else {
        EXPECT_FALSE(fd.ok());
        EXPECT_EQ(error, c.refusal) << std::strerror(error);
        // Nothing of the refused file stays open.
        EXPECT_EQ(LowestFree(), lowest_free);
    }
}

INSTANTIATE_TEST_SUITE_P(Refusals, BaseCheckedOpen, testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- open descriptors

// Opens count descriptors of /dev/null above every one open now, without
// close-on-exec as a careless starter leaves them; false when the limit on
// open files does not allow that many (raised first as far as it may be).
bool OpenMany(int count, std::vector<int>& fds) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    }
    for (int i = 0; i < count; ++i) {
        const int fd = open("/dev/null", O_RDONLY);
        if (fd < 0) return false;
        fds.push_back(fd);
    }
    return true;
}

// More descriptors than one read of /proc/self/fd lists, so that the walk
// goes on after closing what an earlier read listed.
constexpr int kManyFds = 3000;

TEST(BaseOpenDescriptors, Walk_ClosingAsItGoesLeavesNoneFromLowestUp) {
    // In a child: the walk closes descriptors this process does not own.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<int> fds;
        fds.reserve(kManyFds);
        if (!OpenMany(kManyFds, fds)) _exit(77);
        const int lowest = fds[10];
        // How often the walk named each of ours (made before it, so that
        // the walk allocates nothing behind its back).
        std::vector<int> named(static_cast<size_t>(fds.back()) + 1);
        bool below = false;
        const bool walked = kestrun::for_each_open_fd(lowest, [&](int fd) {
            below = below || fd < lowest;
            if (fd < static_cast<int>(named.size())) ++named[static_cast<size_t>(fd)];
            close(fd);
        });
        if (!walked || below) _exit(1);
        for (const int fd : fds) {
            if (fd >= lowest && named[static_cast<size_t>(fd)] != 1) _exit(2);
            const bool open = fcntl(fd, F_GETFD) >= 0;
            if (open != (fd < lowest)) _exit(3);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "the limit on open files is below " << kManyFds;
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: walk failed or named one below lowest; 2: named one of ours not once; "
           "3: wrong descriptors left open";
}

// Makes close_range fail as a kernel before 5.9 (close) or 5.11 (marking)
// does, for this process and its children; false when seccomp is not to
// be had.
bool DenyCloseRange() {
    static constexpr kssandbox::Denial kOldKernel[] = {{SYS_close_range, ENOSYS}};
    return kssandbox::deny_syscalls(kOldKernel);
}

struct InheritedCase {
    std::string name;
    kestrun::Inherited what;
    bool close_range_denied;
};

void PrintTo(const InheritedCase& c, std::ostream* os) {
    *os << c.name;
}

class BaseCloseInherited : public testing::TestWithParam<InheritedCase> {};

// In a child that holds many inherited descriptors: from lowest up each is
// closed, or left open and marked close-on-exec; those below are left as
// they were (open, not marked).
TEST_P(BaseCloseInherited, FromLowestUp_ClosedOrMarkedOthersUntouched) {
    const auto& c = GetParam();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<int> fds;
        fds.reserve(kManyFds);
        if (!OpenMany(kManyFds, fds)) _exit(77);
        if (c.close_range_denied && !DenyCloseRange()) _exit(78);
        const int lowest = fds[10];
        if (!kestrun::close_inherited(lowest, c.what)) _exit(1);
        for (const int fd : fds) {
            const int flags = fcntl(fd, F_GETFD);
            const bool above = fd >= lowest;
            if (!above && (flags < 0 || (flags & FD_CLOEXEC) != 0)) _exit(2);
            if (above && c.what == kestrun::Inherited::kClose && flags >= 0) _exit(3);
            if (above && c.what == kestrun::Inherited::kMarkCloseOnExec &&
                (flags < 0 || (flags & FD_CLOEXEC) == 0))
                _exit(4);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "the limit on open files is below " << kManyFds;
    if (WEXITSTATUS(status) == 78) GTEST_SKIP() << "no seccomp filter to be had";
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: close_inherited failed; 2: one below lowest changed; 3: one left open; "
           "4: one closed or not marked";
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, BaseCloseInherited,
    testing::Values(InheritedCase{"Close", kestrun::Inherited::kClose, false},
                    InheritedCase{"Close_WithoutCloseRange", kestrun::Inherited::kClose, true},
                    InheritedCase{"Mark", kestrun::Inherited::kMarkCloseOnExec, false},
                    InheritedCase{"Mark_WithoutCloseRange", kestrun::Inherited::kMarkCloseOnExec,
                                  true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
