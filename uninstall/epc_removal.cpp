#include "epc_removal.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include "checked_open.h"
#include "run_as_user.h"
#include "unique_fd.h"

namespace kestrun::uninstall {

std::optional<DirOwner> swapping_user(const struct stat& home, const struct stat& valdrane) {
    // A group that may write root's home may swap .valdrane there as
    // others could. In another user's home its members could already plant
    // what that user runs, so that user's rights give them nothing new.
    const bool others_write =
        (home.st_mode & S_IWOTH) != 0 || (home.st_uid == 0 && (home.st_mode & S_IWGRP) != 0);
    if (!others_write) return DirOwner{home.st_uid, home.st_gid};
    if ((home.st_mode & S_ISVTX) == 0) return std::nullopt;
    // In a sticky directory only the entry's owner, the directory's owner
    // and root may rename the entry.
    if (valdrane.st_uid == 0 || valdrane.st_uid == home.st_uid)
        return home.st_uid == 0 ? DirOwner{valdrane.st_uid, valdrane.st_gid}
                                : DirOwner{home.st_uid, home.st_gid};
    if (home.st_uid == 0) return DirOwner{valdrane.st_uid, valdrane.st_gid};
    return std::nullopt;
}

void remove_epc_data(int home_fd) {
    // Missing, a link or anything but a directory: nothing of ours to remove.
    struct stat valdrane_st {};
    const kestrun::unique_fd valdrane_fd = kestrun::open_checked(
        home_fd, ".valdrane", {.access = O_PATH | O_DIRECTORY, .type = S_IFDIR}, &valdrane_st);
    if (!valdrane_fd.ok()) return;
    struct stat home_st {};
    if (::fstat(home_fd, &home_st) != 0) return;
    const auto owner = swapping_user(home_st, valdrane_st);
    if (!owner) return;

    std::optional<Credentials> as;
    if (::geteuid() == 0) {
        as = credentials_of(owner->uid, owner->gid);
        if (!as) return;
    }
    // rm starts in the .valdrane judged above: neither HOME nor .valdrane
    // is looked up by name again, so a name swapped meanwhile (HOME itself
    // flipped between two directories, .valdrane for a link) changes
    // nothing that rm reaches.
    run_shell_command("rm -rf EPC", valdrane_fd.get(), as);
}

}  // namespace kestrun::uninstall
