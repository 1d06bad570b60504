// Opening a path that others could have placed, without blocking, and
// checking on the descriptor what was opened: a FIFO, a device, a
// directory, a link, a file with further names or of another owner is
// refused as the caller's rule says, before anything is read from it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>

#include "no_id.h"
#include "unique_fd.h"

namespace kestrun {

// How a caller opens a path and what it accepts there. The callers differ
// on purpose, and each states its choices (designated initializers).
struct OpenRule {
    // O_RDONLY, O_WRONLY | O_APPEND, O_PATH | O_DIRECTORY...; O_CREAT (and
    // O_EXCL) where the caller may create the file.
    int access = O_RDONLY;
    mode_t create_mode = 0;  // the mode of a file O_CREAT makes
    // The last component may be a symbolic link; otherwise O_NOFOLLOW, for
    // names in places others can write.
    bool follow_link = false;
    mode_t type = S_IFREG;  // the kind of file the descriptor must be
    // No other name may share the file: a hard link at the name would carry
    // what is written, or a mode or owner given, to a file that is not ours.
    bool single_link = false;
    uid_t owner = kNoUid;  // the one owner accepted; kNoUid accepts any
};

// Every such open is close-on-exec, takes no controlling terminal, and
// cannot block: opening a FIFO for reading would wait for a writer (and a
// device's open may wait too) before the check could tell what it is. On a
// regular file O_NONBLOCK changes nothing about the reads that follow;
// with O_PATH the kernel ignores it.
constexpr int open_flags(const OpenRule& rule) {
    return rule.access | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (rule.follow_link ? 0 : O_NOFOLLOW);
}

// The open alone, for callers that check later on a status of their own
// or not at all (a value file read in the monitor's every tick, a /proc
// file of a process, cost no more than their read).
// dir is AT_FDCWD or a directory the path is relative to.
inline unique_fd open_nonblocking(int dir, const char* path, const OpenRule& rule) {
    return unique_fd(::openat(dir, path, open_flags(rule), rule.create_mode));
}

// Whether an opened file's status is what the rule accepts.
constexpr bool fits(const struct stat& st, const OpenRule& rule) {
    return (st.st_mode & S_IFMT) == rule.type && (!rule.single_link || st.st_nlink == 1) &&
           (rule.owner == kNoUid || st.st_uid == rule.owner);
}

// Opens path as the rule says and checks, on the descriptor, that it is
// what the rule accepts; the status goes to *seen when asked for. An empty
// descriptor on any failure, with errno set: EINVAL when the file opened
// is not one the rule accepts.
inline unique_fd open_checked(int dir, const char* path, const OpenRule& rule,
                              struct stat* seen = nullptr) {
    unique_fd fd = open_nonblocking(dir, path, rule);
    if (!fd.ok()) return fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unique_fd();
    if (!fits(st, rule)) {
        errno = EINVAL;
        return unique_fd();
    }
    if (seen != nullptr) *seen = st;
    return fd;
}

inline unique_fd open_checked(const char* path, const OpenRule& rule, struct stat* seen = nullptr) {
    return open_checked(AT_FDCWD, path, rule, seen);
}

}  // namespace kestrun
