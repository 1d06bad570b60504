// Running programs as another user, one way for every suite: setpriv with
// the real and effective uid and gid set to the user's number and no
// supplementary groups. Only real root has other users to become
// (KS_SKIP_UNLESS_REAL_ROOT in in_sandbox.h).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testkit.h"

namespace kstest {

// The user the tunnel's client runs for (SUDO_UID in the product's runs).
inline constexpr uid_t kTunnelUser = 1000;
// An ordinary user with no stake in the tunnel: the attacker.
inline constexpr uid_t kNobody = 65534;

// argv run as uid (its gid the same number, no supplementary groups);
// without argv, the prefix alone, for the caller to append a program to.
// setpriv by its full path, so a wrapper that execs without a PATH search
// (deny_syscalls) runs it too.
std::vector<std::string> AsUser(uid_t uid, const std::vector<std::string>& argv = {});

// A process of uid that waits to be killed ("sleep"; run as it is for uid
// 0), returned once it runs that program as that user, so a probe of its
// owner or its environment (/proc/<pid>/status, environ) sees the user and
// not setpriv on its way there. -1, with nothing left running, when it
// does not within the bound.
pid_t StartProcessOf(uid_t uid, const EnvEdits& env = {});

}  // namespace kstest
