// Canonical names, and opens that follow no symbolic link on the way
// (kslog_path.cpp); not installed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstddef>

#include "kslog_trust.h"
#include "unique_fd.h"

namespace kestrun::kslog {

// Link targets this long or longer are refused.
inline constexpr size_t kMaxTarget = 1024;

// Whether two statuses are of one file.
inline bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A name built on the stack: nothing on the facility's paths allocates (a
// failed allocation would throw through the C interface into the client).
struct PathBuffer {
    char text[PATH_MAX];
};

// Opens path following no symbolic link in any of its components
// (openat2 with RESOLVE_NO_SYMLINKS, or a walk from "/" where the kernel
// lacks it); flags get O_NOFOLLOW and O_CLOEXEC added. An empty descriptor
// with errno set on failure (ELOOP: a link on the way).
unique_fd open_no_links(const char* path, int flags, mode_t mode = 0);

// The directory part of an absolute name and a descriptor (O_PATH) of it,
// opened without links; an empty descriptor when there is none.
unique_fd open_directory_of(const char* path);

// The last component of a name.
const char* base_name(const char* path);

// Makes name (absolute, or relative to the working directory) canonical in
// out: every component resolved, symbolic links followed only when a
// trusted user owns them, at most 32 links (links_before counted among
// them) and none with a target of 1024 bytes or more. The last component
// may be missing. The owners of the links followed are counted into owner
// (add_link_owner). False when the name leads through a refused link, a
// link of a second non-root user, or nowhere.
bool resolve_trusted(const char* name, const Trust& trust, PathBuffer& out, uid_t& owner,
                     int links_before = 0);

// The target of the link at name, whose status st was taken by lstat: false
// when it is 1024 bytes or longer, or when the name no longer holds that
// link (swapped while it was read), so the owner judged on st is the
// target's author.
bool read_link(const char* name, const struct stat& st, char (&target)[kMaxTarget + 1],
               size_t& len);

}  // namespace kestrun::kslog
