// Following the shared link "/tmp/kestRun.log" to the log file
// (kslog_link.cpp); not installed.
#pragma once

#include <sys/types.h>

#include "kslog_path.h"
#include "kslog_trust.h"

namespace kestrun::kslog {

// The shared link every process of the product finds the log file through.
inline constexpr const char* kSharedLink = "/tmp/kestRun.log";

// Follows the shared link to the log file and makes it canonical (see
// resolve_trusted); owner: the user the name belongs to (add_link_owner).
// False when the name is not a symbolic link, or when the link or any link
// after it is refused. A relative target of the shared link itself is
// taken against the working directory.
bool follow_shared_link(const Trust& trust, PathBuffer& out, uid_t& owner);

// True when the shared link is a symbolic link of this process's effective
// user whose target is exactly this name: the link this process made.
bool own_shared_link_to(const char* log);

}  // namespace kestrun::kslog
