// The log file itself: appending under the lock, rotation, the owner fix
// (kslog_file.cpp); not installed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>

#include "kslog_files.h"
#include "unique_fd.h"

namespace kestrun::kslog {

// How the lock of an entry's file came out.
enum class LockState {
    kTaken,
    kUnavailable,  // flock fails for another reason than "busy" (no lock manager)
    kStalled,      // busy past the bound, or not waited for
};

// The log file, opened, locked (when the lock could be taken) and checked
// to be the regular file of a trusted owner that stands at the log name.
struct OpenLog {
    unique_fd fd;
    struct stat st {};  // status under the lock, before this entry
    LockState lock = LockState::kStalled;
};

// The log file ready for one entry: rolled first when it is over 10 MiB or
// has a second name. Nothing when it cannot be opened or is not a file
// entries may go to. The lock is waited for at most a second from the
// first attempt, and not at all on the file files.stalled names; past that
// the entry goes without it (see append). No holder of the lock can stall
// a writer, and with it the monitor's watch, for longer.
std::optional<OpenLog> open_for_entry(const Files& files);

// Appends with one write (on the O_APPEND descriptor, so even an entry
// without the lock cannot interleave with another); a short write under the
// lock takes its own bytes back, and only while nothing follows them.
void append(OpenLog& log, const char* data, size_t len);

// Moves the log file to the roll file under the lock, then fixes owners.
void rotate_now(const Files& files);

// Gives the log and roll files to the user and group in SUDO_UID/SUDO_GID
// (creating the log file first), unless both are 0; see kslog_file.cpp for
// which files it gives.
void kslogFixLogFileOwner(const Files& files);

// The id in SUDO_UID or SUDO_GID: its leading decimal digits (0 without
// any), kNoUid when unset or too large for an id.
uid_t sudo_id(const char* variable);

}  // namespace kestrun::kslog
