// This process's open descriptors, and the one way a program keeps those it
// was started with from reaching the programs it starts. Nothing here
// allocates or takes a lock: open, getdents64, fcntl, close and close_range
// are plain system calls, so a child between fork and exec may call it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>

#include "ignore_result.h"
#include "parse_decimal.h"

namespace kestrun {

// Calls each(fd) for every descriptor of this process from lowest up, as
// /proc/self/fd lists them, leaving out the walk's own; false when the list
// cannot be read. The list is read with getdents64 into a buffer on the
// stack (as large as the one opendir would take from the heap, so it takes
// as many reads): no allocation. each may close the descriptor it is given:
// the kernel keeps a reader's place in this list by descriptor number, so
// closing one already listed skips or repeats nothing.
template <typename Each>
bool for_each_open_fd(int lowest, Each&& each) {
    const int own = ::open("/proc/self/fd", O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_DIRECTORY);
    if (own < 0) return false;
    alignas(struct dirent64) char buf[32768];
    // A read error ends the list as its end does, as readdir would.
    for (ssize_t n; (n = ::getdents64(own, buf, sizeof buf)) > 0;) {
        for (size_t at = 0; at < static_cast<size_t>(n);) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buf + at);
            at += entry->d_reclen;
            // Digits alone, the whole name: "." and ".." are no descriptors.
            const std::string_view name = entry->d_name;
            const auto fd = leading_decimal<int>(name, {});
            if (!fd.value || fd.end != name.size() || *fd.value < lowest || *fd.value == own)
                continue;
            each(*fd.value);
        }
    }
    ignore_result(::close(own));  // a read-only directory: nothing is lost
    return true;
}

// What close_inherited does with each descriptor.
enum class Inherited {
    kClose,            // closed at once
    kMarkCloseOnExec,  // left open for this process, closed by its next exec
};

// Closes, or marks close-on-exec, every descriptor from lowest up, so that
// none this process was started with (a careless starter's open file, a
// package manager's) reaches the programs it starts. One close_range call
// where the kernel has it (5.9; 5.11 for marking), else one descriptor at a
// time as /proc/self/fd lists them. False when neither works. A descriptor
// the fallback fails to mark is left as it was; the others are still marked.
inline bool close_inherited(int lowest, Inherited what) {
    const int flags =
        what == Inherited::kMarkCloseOnExec ? static_cast<int>(CLOSE_RANGE_CLOEXEC) : 0;
    if (::close_range(static_cast<unsigned>(lowest), ~0U, flags) == 0) return true;
    if (what == Inherited::kClose) {
        return for_each_open_fd(lowest, [](int fd) {
            ignore_result(::close(fd));  // never retried: gone either way
        });
    }
    return for_each_open_fd(lowest, [](int fd) {
        const int fd_flags = ::fcntl(fd, F_GETFD);
        if (fd_flags >= 0 && (fd_flags & FD_CLOEXEC) == 0)
            ignore_result(::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC));
    });
}

}  // namespace kestrun
