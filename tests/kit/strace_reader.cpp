/*
 * Turns strace output into calls. For each line, any "-f" pid prefix is stripped and signal and
 * exit notices are dropped; the rest gets a kind from Kind, which folds call variants by name and
 * by flags in the line. TraceFiles lists what TracedArgv's "-ff -o" command writes, leaving out
 * dot names.
 */
#include "strace_reader.h"

#include <dirent.h>

#include <memory>
#include <sstream>

#include "testkit.h"

namespace kstest::strace {

bool ZeroTimeoutLine(const std::string& line) {
    // ppoll shows a zero timeout as this timespec; Kind asks this only of poll and ppoll lines.
    if (line.find("{tv_sec=0, tv_nsec=0}") != std::string::npos) return true;
    // The timeout is looked for after the last ']': "poll([{fd=3, events=POLLIN}], 1, 0) = 0"
    // holds ", 0) " there.
    return line.starts_with("poll(") && line.find(", 0) ", line.rfind(']')) != std::string::npos;
}

std::string Kind(const std::string& line) {
    // With no '(', find gives npos and the whole line is the name.
    const std::string name = line.substr(0, line.find('('));
    if (name == "open" || name == "openat" || name == "openat2") return "open";
    if (name == "fstat") return "fstat";
    if (name == "lstat") return "lstat";
    if (name == "newfstatat" || name == "fstatat64" || name == "statx") {
        // The fstatat forms are told apart by flag: AT_EMPTY_PATH stats the descriptor itself, and
        // AT_SYMLINK_NOFOLLOW the link itself.
        if (line.find("AT_EMPTY_PATH") != std::string::npos) return "fstat";
        if (line.find("AT_SYMLINK_NOFOLLOW") != std::string::npos) return "lstat";
        return "stat";
    }
    if (name == "pidfd_send_signal" || name == "kill") return "probe";
    // A poll that returns at once is a look at the process descriptors
    // between the chunks of a DNS check, not a wait.
    if ((name == "poll" || name == "ppoll") && ZeroTimeoutLine(line)) return "peek";
    if (name == "clock_nanosleep" || name == "nanosleep" || name == "poll" || name == "ppoll")
        return "wait";
    return name;
}

std::vector<std::string> Kinds(const std::vector<Call>& calls) {
    std::vector<std::string> kinds;
    for (const auto& c : calls) kinds.push_back(c.kind);
    return kinds;
}

std::vector<Call> ReadTrace(const std::string& path) {
    std::vector<Call> calls;
    std::istringstream in(ReadFile(path).value_or(""));
    std::string line;
    while (std::getline(in, line)) {
        // "-f" into one file: "<pid> <call>"; "-ff": the call alone.
        const size_t digits = line.find_first_not_of("0123456789");
        // digits is 0 for a line that starts with no pid, so "-ff" lines stay whole; "1234
        // openat(...)" loses "1234  ".
        if (digits != 0 && digits != std::string::npos && line[digits] == ' ')
            line.erase(0, line.find_first_not_of(' ', digits));
        if (line.empty() || line.starts_with("+++") || line.starts_with("---")) continue;
        calls.push_back({Kind(line), line});
    }
    return calls;
}

std::vector<std::string> TraceFiles(const std::string& dir) {
    std::vector<std::string> files;
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(dir.c_str()), closedir);
    if (!listing) return files;
    while (const dirent* entry = readdir(listing.get()))
        if (entry->d_name[0] != '.') files.push_back(dir + "/" + entry->d_name);
    return files;
}

std::vector<std::string> TracedArgv(const std::string& dir, const std::string& prefix,
                                    const std::vector<std::string>& argv) {
    std::vector<std::string> all = {"strace",          "-ff", "-qq", "-e", "signal=none", "-o",
                                    dir + "/" + prefix};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

}  // namespace kstest::strace
