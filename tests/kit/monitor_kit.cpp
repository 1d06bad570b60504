#include "monitor_kit.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

namespace kstest::monitor {

namespace {
// A body that itself exits with this status is counted as having returned.
constexpr int kBodyReturned = 86;  // the exit status that says the child's body came back
}

EnvEdits MonitorEnv(const std::string& level, const EnvEdits& extra) {
    // A name without '=' is an unset edit, so DNS1, DNS2 and the SUDO_ pair are removed rather
    // than emptied.
    EnvEdits env = {"IFNAME=ppp0", "DNS1", "DNS2", "SUDO_UID", "SUDO_GID"};
    env.push_back(level.empty() ? "KSLOGPRIORITY" : "KSLOGPRIORITY=" + level);
    for (int i = 0; i < 32; ++i) env.push_back("DNSSUFFIX" + std::to_string(i));
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<std::string> LogLines(const std::vector<LogEntry>& entries) {
    std::vector<std::string> lines;
    for (const auto& e : entries) lines.push_back(e.category + " " + e.priority + " " + e.message);
    return lines;
}

std::vector<std::string> LogLines() {
    return LogLines(ReadLog());
}

std::vector<std::string> CallerLogLines() {
    static const std::regex changed(R"(Changed \w+ log priority to \w+)");
    std::vector<LogEntry> own;
    for (const auto& e : ReadLog()) {
        // The start-up note is matched by its opening and the priority changes by the whole
        // message, so a caller's message that only contains such text is kept.
        if (e.message.starts_with("kslog initialized (") || std::regex_match(e.message, changed))
            continue;
        own.push_back(e);
    }
    return LogLines(own);
}

int CountEntries(const std::string& message_start) {
    int count = 0;
    // rfind from position 0 can only match at the start, so this is a prefix test.
    for (const auto& e : ReadLog()) count += e.message.rfind(message_start, 0) == 0 ? 1 : 0;
    return count;
}

bool LogHas(const std::string& message) {
    for (const auto& e : ReadLog())
        if (e.message == message) return true;
    return false;
}

void InstallRepairStandin() {
    const auto script = ReadFile(KS_STANDIN_KESTRUN);
    if (!script || !WriteFile(kRepairCommand, *script, 0755)) {
        std::fprintf(stderr, "cannot install the kestRun stand-in\n");
        std::abort();
    }
}

std::string Record(const std::string& path) {
    return ReadFile(path).value_or("");
}

int RecordLines(const std::string& path) {
    int lines = 0;
    for (const char c : Record(path)) lines += c == '\n' ? 1 : 0;
    return lines;
}

namespace {

pid_t StartStandin(const std::vector<std::string>& argv, const std::string& pid_file) {
    const pid_t pid = Spawn(argv);
    const std::string expected = std::to_string(pid) + "\n";
    // Comparing with the whole "<pid>\n" waits past a partly written file and past a file left
    // naming another process.
    if (pid <= 0 || !WaitFor([&] { return ReadFile(pid_file) == expected; })) {
        std::fprintf(stderr, "stand-in %s did not start\n", argv[0].c_str());
        std::abort();
    }
    return pid;
}

}  // namespace

pid_t StartPppd(const std::string& ifname, const std::string& record) {
    return StartStandin({KS_STANDIN_PPPD, ifname, record}, PppdPidFile(ifname));
}

pid_t StartClient(const std::string& record) {
    return StartStandin({KS_STANDIN_CLIENT, record}, kClientPidFile);
}

bool ChildOutcome::exited_with(int code) const {
    return !returned && status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

ChildOutcome RunInChild(const std::function<void()>& body, std::chrono::milliseconds timeout) {
    // Flushing first keeps buffered stdio output from being written twice, once by each process.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(kBodyReturned);
    }
    ChildOutcome outcome;
    if (pid < 0) return outcome;
    outcome.status = WaitForChild(pid, timeout);
    // A -1 from the wait means the child is killed and reaped, so none outlives the call; status
    // stays -1 and returned stays false.
    if (outcome.status == -1) KillAndReap(pid);
    outcome.returned = outcome.status != -1 && WIFEXITED(outcome.status) &&
                       WEXITSTATUS(outcome.status) == kBodyReturned;
    return outcome;
}

std::vector<pid_t> MonitorChildren() {
    return ChildrenNamed("ksMonitor");
}

}  // namespace kstest::monitor
