// Running a shell command with another user's rights, as system() runs one
// (sh -c, SIGINT and SIGQUIT ignored while it runs), and with nothing of
// ours within that user's reach: the child becomes that user's to ptrace
// once it has run exec.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

namespace kestrun::uninstall {

// The rights a command runs with.
struct Credentials {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;  // supplementary groups
};

// The credentials of uid. A uid with a passwd entry brings that entry's
// primary group and the groups getgrouplist gives for its name; one without
// gets fallback_gid and no supplementary group at all. Nothing when a
// lookup fails: a user whose groups are unknown is not one to guess rights
// for.
std::optional<Credentials> credentials_of(uid_t uid, gid_t fallback_gid);

// Runs command through the shell, as "sh -c" like system() does, in a child
// that works in the directory on workdir and first takes the given
// credentials (when there are any to take), and waits for it. The
// directory is entered through its descriptor, so the command's relative
// paths start at the directory the caller judged, whatever its names lead
// to by then. Groups are set first, then the group, then the uid, each
// checked: a child that fails any step runs nothing.
//
// A child that becomes a user other than root leaves our session (no
// controlling terminal to open as /dev/tty or to push input into with
// TIOCSTI), reads /dev/null, writes into a pipe that we copy to our
// standard error (control characters masked, terminal_text.h), keeps no
// other descriptor, and gets only PATH and the locale of our environment,
// so nothing of our terminal, of the files we were started with or of our
// environment reaches it. Otherwise the command runs as system() would run
// it. The command's outcome is not examined.
void run_shell_command(const char* command, int workdir, const std::optional<Credentials>& as);

}  // namespace kestrun::uninstall
