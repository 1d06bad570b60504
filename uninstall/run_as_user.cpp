#include "run_as_user.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "fd_io.h"
#include "ignore_result.h"
#include "open_descriptors.h"
#include "terminal_text.h"
#include "unique_fd.h"

namespace kestrun::uninstall {

namespace {

// What system() does around its child, so the command behaves as it did
// when it was run through system(): the caller ignores SIGINT and SIGQUIT
// (a ^C ends rm, not the uninstall) and holds SIGCHLD while it waits; the
// child gets the caller's own dispositions and mask back.
class SystemSignals {
  public:
    SystemSignals() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        // These cannot fail for valid signals; system() does not check either.
        kestrun::ignore_result(::sigaction(SIGINT, &ignore, &old_int_));
        kestrun::ignore_result(::sigaction(SIGQUIT, &ignore, &old_quit_));
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        kestrun::ignore_result(::sigprocmask(SIG_BLOCK, &chld, &old_mask_));
    }
    ~SystemSignals() { restore(); }
    SystemSignals(const SystemSignals&) = delete;
    SystemSignals& operator=(const SystemSignals&) = delete;

    // sigaction and sigprocmask alone: the child calls it before exec.
    void restore() const {
        kestrun::ignore_result(::sigaction(SIGINT, &old_int_, nullptr));
        kestrun::ignore_result(::sigaction(SIGQUIT, &old_quit_, nullptr));
        kestrun::ignore_result(::sigprocmask(SIG_SETMASK, &old_mask_, nullptr));
    }

  private:
    struct sigaction old_int_ {};
    struct sigaction old_quit_ {};
    sigset_t old_mask_{};
};

// Copies what the child writes into from until its end, to our standard
// error, masked (terminal_text.h): the child's user could make it write
// anything, and our standard error may be root's terminal, which escape
// sequences can reprogram. Write errors are ignored: the child's messages
// are a courtesy, and reading on keeps it from blocking on a full pipe.
void relay_to_stderr(int from) {
    char buf[4096];
    char masked[sizeof buf + TerminalText::kMaxHeld];
    TerminalText text;
    // A read error ends the relay as the end of the pipe does.
    kestrun::ignore_result(kestrun::read_chunks(from, buf, [&](std::span<char> bytes) {
        const size_t n = text.mask(bytes, masked);
        kestrun::ignore_result(kestrun::write_all(STDERR_FILENO, masked, n));
    }));
    const size_t n = text.finish(masked);
    kestrun::ignore_result(kestrun::write_all(STDERR_FILENO, masked, n));
}

// The environment of a child run as another user: what the shell needs to
// find rm and rm needs to speak the caller's language, and nothing else of
// the caller's (that user could read the rest from /proc).
std::vector<std::string> child_environment() {
    std::vector<std::string> kept;
    for (char** var = environ; *var != nullptr; ++var) {
        const std::string_view entry(*var);
        if (entry.starts_with("PATH=") || entry.starts_with("LANG=") ||
            entry.starts_with("LANGUAGE=") || entry.starts_with("LC_"))
            kept.emplace_back(entry);
    }
    return kept;
}

// What the child runs with, all of it made before fork. Between fork and
// exec the child makes system calls alone, on memory made here: no
// allocation, no lock, no stdio (where close_range is missing, the list of
// its descriptors is read onto its stack: open_descriptors.h).
struct ChildPlan {
    bool isolate = false;               // leaves our session, descriptors and environment
    std::vector<std::string> env_text;  // the environment's entries (isolate)
    std::vector<char*> env;             // the array execve takes, ending in nullptr
    const char* argv[4] = {};           // sh -c command
    kestrun::unique_fd null_fd;         // its standard input (isolate)
    kestrun::unique_fd out_read;        // what it writes, for us to relay (isolate)
    kestrun::unique_fd out_write;       // its standard output and error (isolate)
};

// Fills plan for command; false when a descriptor the child needs cannot
// be had (it then runs nothing).
bool prepare(ChildPlan& plan, const char* command, const std::optional<Credentials>& as) {
    plan.isolate = as && as->uid != 0;
    plan.argv[0] = "sh";
    plan.argv[1] = "-c";
    plan.argv[2] = command;
    plan.argv[3] = nullptr;
    if (!plan.isolate) {
        // As system() runs it: our own environment.
        return true;
    }
    plan.env_text = child_environment();
    plan.env.reserve(plan.env_text.size() + 1);
    for (auto& entry : plan.env_text) plan.env.push_back(entry.data());
    plan.env.push_back(nullptr);
    plan.null_fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return plan.null_fd.ok() && kestrun::make_pipe(&plan.out_read, &plan.out_write);
}

// The child, from fork to exec; never returns.
[[noreturn]] void run_child(const ChildPlan& plan, int workdir,
                            const std::optional<Credentials>& as, const SystemSignals& signals) {
    signals.restore();
    // Entered before any rights are given up, so root enters it even
    // where the user may not (rm then fails there as that user would).
    // The descriptor is close-on-exec; the isolated child closes it
    // sooner, with the others, below.
    if (::fchdir(workdir) != 0) ::_exit(127);
    if (plan.isolate && (::setsid() < 0 || ::dup2(plan.null_fd.get(), STDIN_FILENO) < 0 ||
                         ::dup2(plan.out_write.get(), STDOUT_FILENO) < 0 ||
                         ::dup2(plan.out_write.get(), STDERR_FILENO) < 0 ||
                         !kestrun::close_inherited(STDERR_FILENO + 1, kestrun::Inherited::kClose)))
        ::_exit(127);
    // Groups first, while the uid may still change them; the uid last,
    // after which nothing could be taken back. Any step that fails runs
    // nothing: a half-dropped child must not run rm.
    if (as) {
        if (::setgroups(as->groups.size(), as->groups.data()) != 0) ::_exit(127);
        if (::setresgid(as->gid, as->gid, as->gid) != 0) ::_exit(127);
        if (::setresuid(as->uid, as->uid, as->uid) != 0) ::_exit(127);
    }
    ::execve("/bin/sh", const_cast<char* const*>(plan.argv),
             plan.isolate ? plan.env.data() : environ);
    ::_exit(127);
}

}  // namespace

std::optional<Credentials> credentials_of(uid_t uid, gid_t fallback_gid) {
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
    struct passwd entry {};
    struct passwd* found = nullptr;
    for (;;) {
        const int rc = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found);
        if (rc == 0) break;
        if (rc == EINTR) continue;
        if (rc != ERANGE || buf.size() >= (size_t{1} << 20)) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
    if (found == nullptr) return Credentials{uid, fallback_gid, {}};

    std::vector<gid_t> groups(32);
    for (;;) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<size_t>(count));
            break;
        }
        // count now holds the number needed; grow at least twofold anyway.
        const size_t wanted = std::max(static_cast<size_t>(count), groups.size() * 2);
        if (wanted > 65536) return std::nullopt;
        groups.resize(wanted);
    }
    return Credentials{uid, entry.pw_gid, std::move(groups)};
}

void run_shell_command(const char* command, int workdir, const std::optional<Credentials>& as) {
    ChildPlan plan;
    if (!prepare(plan, command, as)) return;

    const SystemSignals signals;
    const pid_t child = ::fork();
    if (child < 0) return;
    if (child == 0) run_child(plan, workdir, as, signals);
    if (plan.isolate) {
        plan.out_write.reset();  // the child's copy alone keeps the pipe open
        relay_to_stderr(plan.out_read.get());
    }
    // The command's outcome is not examined; the wait only reaps it.
    kestrun::ignore_result(
        kestrun::retry_on_eintr([child] { return ::waitpid(child, nullptr, 0); }));
}

}  // namespace kestrun::uninstall
