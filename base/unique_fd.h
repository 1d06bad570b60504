// A move-only owner of a file descriptor: closes it once, never retries the
// close (on Linux the descriptor is gone even when close reports EINTR), and
// keeps errno intact so callers can still report the failure that led here.
// And the one way a pipe is made, straight into two owners.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "ignore_result.h"

namespace kestrun {

class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

    // The descriptor, no longer owned: the caller closes it or hands it on.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

    void reset(int fd = -1) {
        if (fd_ >= 0) {
            const int saved = errno;
            ignore_result(::close(fd_));  // never retried: the descriptor is released either way
            errno = saved;
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// Makes a pipe whose ends, opened with flags (pipe2: O_CLOEXEC, so that no
// program we start inherits them, unless one is meant to; O_NONBLOCK...),
// go to *read_end and *write_end. False on failure, with errno as pipe2
// left it and both owners untouched.
[[nodiscard]] inline bool make_pipe(unique_fd* read_end, unique_fd* write_end,
                                    int flags = O_CLOEXEC) {
    int fds[2];
    if (::pipe2(fds, flags) != 0) return false;
    read_end->reset(fds[0]);
    write_end->reset(fds[1]);
    return true;
}

}  // namespace kestrun
