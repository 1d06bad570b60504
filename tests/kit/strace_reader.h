// strace's output read back as calls, for the suites that count or inspect
// the system calls of the real programs: one call per line, each folded
// into a kind that stays the same across libc versions and architectures.
#pragma once

#include <string>
#include <vector>

namespace kstest::strace {

// One traced call: its kind (see Kind) and strace's whole line, without
// the pid that "-f" puts in front.
struct Call {
    std::string kind;
    std::string line;

    // Whether the call names the path as one of its arguments.
    bool names(const std::string& path) const {
        return line.find("\"" + path + "\"") != std::string::npos;
    }
};

// Whether a line is a poll asked to return at once: poll's timeout 0, or
// ppoll's zero timespec.
bool ZeroTimeoutLine(const std::string& line);

// Folds the names one operation goes by into one kind: "open" (open,
// openat, openat2), "fstat" and "lstat" (and the fstatat forms that mean
// them; "stat" for the rest), "probe" (a null signal by pidfd or by
// number), "peek" (a poll that returns at once), "wait" (a poll with a
// timeout, or a plain sleep); any other call keeps its own name.
std::string Kind(const std::string& line);

// The kinds of the calls, in order.
std::vector<std::string> Kinds(const std::vector<Call>& calls);

// The calls of a trace file, in order: one process's with "-ff", or every
// process's with "-f" (the pids dropped). Signals and exits ("---", "+++")
// are left out; nothing when the file cannot be read.
std::vector<Call> ReadTrace(const std::string& path);

// The files "-ff -o <dir>/<prefix>" wrote: one per traced thread.
std::vector<std::string> TraceFiles(const std::string& dir);

// strace with one file per thread ("-ff -o <dir>/<prefix>.<tid>"), quiet
// about attaching and signals, in front of argv.
std::vector<std::string> TracedArgv(const std::string& dir, const std::string& prefix,
                                    const std::vector<std::string>& argv);

}  // namespace kstest::strace
