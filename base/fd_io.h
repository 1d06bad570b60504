// Descriptor I/O, written once for the library and both programs: the
// EINTR retry, the status of an open file, and the read and write loops
// built on them. Headers only (kestrun::base), so the programs share this
// code without sharing a library.
#pragma once

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace kestrun {

// Calls call() again for as long as it fails with EINTR (it returns -1 and
// sets errno): a signal that cut a read, a write, a lock or a wait short
// means nothing to any caller here. Never for close (see unique_fd).
template <typename Call>
auto retry_on_eintr(Call call) {
    for (;;) {
        const auto result = call();
        if (result != -1 || errno != EINTR) return result;
    }
}

// The status of an open file (fstat), through the call that takes the
// descriptor alone. glibc's fstat is fstatat with an empty name, which the
// kernel copies in and checks before it turns to the descriptor: on a log
// entry's path that was about two per cent of the entry's time. Where the
// kernel's and glibc's struct stat are not known to match, glibc's call.
inline int fstat_descriptor(int fd, struct stat* st) {
#if defined(__x86_64__) && defined(__LP64__) && defined(SYS_fstat)
    return static_cast<int>(::syscall(SYS_fstat, fd, st));
#else
    return ::fstat(fd, st);
#endif
}

// One read and one write, each retried on EINTR; otherwise what the call
// returns.
inline ssize_t read_some(int fd, void* buf, size_t len) {
    return retry_on_eintr([&] { return ::read(fd, buf, len); });
}

inline ssize_t write_some(int fd, const void* data, size_t len) {
    return retry_on_eintr([&] { return ::write(fd, data, len); });
}

// Writes all len bytes, in as many calls as it takes. False on an error
// (errno as write left it) or on a write that took nothing.
[[nodiscard]] inline bool write_all(int fd, const void* data, size_t len) {
    const auto* at = static_cast<const char*>(data);
    while (len > 0) {
        const ssize_t n = write_some(fd, at, len);
        if (n <= 0) return false;
        at += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Fills buf from fd until it is full or the file ends, and returns how many
// bytes it holds. For regular files, which give less than asked for only at
// their end: a short read ends the loop, sparing the read that would return
// 0. A read error ends it too, with what came before.
inline size_t read_head(int fd, char* buf, size_t cap) {
    size_t got = 0;
    while (got < cap) {
        const size_t wanted = cap - got;
        const ssize_t n = read_some(fd, buf + got, wanted);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < wanted) break;
    }
    return got;
}

// How read_chunks ended.
enum class ReadEnd {
    kEnd,        // the file ended
    kError,      // a read failed (errno says why)
    kStopped,    // the sink asked for nothing more
    kOverLimit,  // the file went on past the limit
};

inline constexpr size_t kNoLimit = SIZE_MAX;

// Reads fd to its end through buf, handing the bytes of each read to
// sink(std::span<char>) as they come; the sink may change them, and may
// return false to stop (a sink that returns nothing reads to the end).
// With a limit, reads ask for no more than one byte past it, and a file
// that goes on past it ends as kOverLimit without its last read reaching
// the sink: at most limit + 1 bytes are read, however long the file.
template <typename Sink>
[[nodiscard]] ReadEnd read_chunks(int fd, std::span<char> buf, Sink&& sink,
                                  size_t limit = kNoLimit) {
    size_t total = 0;
    for (;;) {
        const size_t wanted =
            limit == kNoLimit ? buf.size() : std::min(buf.size(), limit + 1 - total);
        const ssize_t n = read_some(fd, buf.data(), wanted);
        if (n < 0) return ReadEnd::kError;
        if (n == 0) return ReadEnd::kEnd;
        total += static_cast<size_t>(n);
        if (total > limit) return ReadEnd::kOverLimit;
        const auto chunk = buf.first(static_cast<size_t>(n));
        if constexpr (std::is_void_v<std::invoke_result_t<Sink&, std::span<char>>>) {
            sink(chunk);
        } else if (!sink(chunk)) {
            return ReadEnd::kStopped;
        }
    }
}

}  // namespace kestrun
