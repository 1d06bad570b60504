// Makes chosen system calls fail with a chosen error, for this process and
// every program it starts, through a seccomp filter: how the tests play a
// kernel that lacks a call or a container that refuses one, and how the
// sandbox stubs the one call a user namespace refuses. Headers only, so
// the sandbox, the stand-ins and the suites share it without a library.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <span>

#if defined(__x86_64__)
#define KS_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define KS_AUDIT_ARCH AUDIT_ARCH_AARCH64
#else
#error "syscall_denial.h: unknown architecture"
#endif

namespace kssandbox {

// One call made to fail: its number, and the error it returns instead. An
// error of 0 makes the call return 0 without being made.
struct Denial {
    long nr;
    int error;
};

inline constexpr std::size_t kMaxDenials = 8;

// Installs the filter. With no_new_privs, as any process may; without it
// (the namespace's root only), setuid programs started later keep working.
// False, with errno set, when the filter cannot be had.
inline bool deny_syscalls(std::span<const Denial> denials, bool no_new_privs = true) {
    if (denials.size() > kMaxDenials) {
        errno = E2BIG;
        return false;
    }
    // Calls of another architecture (a 32-bit program) pass untouched.
    sock_filter program[4 + 2 * kMaxDenials + 1] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, KS_AUDIT_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    std::size_t size = 4;
    for (const Denial& d : denials) {
        program[size++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(d.nr), 0, 1);
        program[size++] = BPF_STMT(BPF_RET | BPF_K,
                                   SECCOMP_RET_ERRNO | (static_cast<unsigned>(d.error) & 0xffff));
    }
    program[size++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    const sock_fprog fprog = {static_cast<unsigned short>(size), program};
    if (no_new_privs && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

}  // namespace kssandbox
