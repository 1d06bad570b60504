// The id that names no user or group.
#pragma once

#include <sys/types.h>

namespace kestrun {

// No account has these ids; handed to fchown, fchownat or setresuid they
// leave that id as it is. The product spells "no user" and "no group" only
// so, wherever an id may be absent or a rule may accept any owner.
inline constexpr uid_t kNoUid = static_cast<uid_t>(-1);
inline constexpr gid_t kNoGid = static_cast<gid_t>(-1);

}  // namespace kestrun
