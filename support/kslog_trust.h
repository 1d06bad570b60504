// Whose links and files the log facility trusts in this process; not
// installed. The monitor calls kslogTrustClientProcess, its one call into
// the facility beyond the C interface; the other sources judge owners with
// Trust.
#pragma once

#include <sys/types.h>

#include "no_id.h"

namespace kestrun::kslog {

// The users whose names and files this process trusts: root, its
// effective user, the SUDO_UID user when it runs as root, and the user the
// tunnel's client runs for (the monitor names it before kslogInit, see
// kslogTrustClientProcess). A link is followed and a file written, rolled
// or given away only when it belongs to one of them (files: or to the
// owner of the directory that holds them; behind a link of a user other
// than root and this process's own, files of that user only:
// Files::name_owner).
struct Trust {
    uid_t self = kNoUid;
    uid_t sudo = kNoUid;    // SUDO_UID, only while running as root
    uid_t client = kNoUid;  // the tunnel's client user, only in the monitor

    bool trusts(uid_t uid) const {
        return uid == 0 || uid == self || (sudo != kNoUid && uid == sudo) ||
               (client != kNoUid && uid == client);
    }
};

// This process's trust, from geteuid(), SUDO_UID and the client user.
Trust current_trust();

// Counts a followed link's owner (link_uid) towards the user the log's
// name belongs to (owner; kNoUid while there is none). A link of root or of
// this process's own user adds nothing: through those the process reaches
// only what it could reach itself. The first link of any other trusted
// user (the SUDO_UID user, the client's) makes that user the name's owner,
// and the files behind the name must then be theirs (see Files). False
// for a link of a second such user: a name two users shaped is nobody's.
inline bool add_link_owner(const Trust& trust, uid_t link_uid, uid_t& owner) {
    if (link_uid == 0 || link_uid == trust.self) return true;
    if (owner != kNoUid && owner != link_uid) return false;
    owner = link_uid;
    return true;
}

// Trusts the user the tunnel's client runs for with the log's names and
// files, as this process's own user is trusted: the client process's real
// user, or, when that is root, the user in SUDO_UID of the client's own
// environment (a client started through sudo). Reads /proc/<pid>; no
// client user for pid 0 or a process that cannot be read. Call before
// kslogInit, which is when the trust is taken.
void kslogTrustClientProcess(unsigned pid);

}  // namespace kestrun::kslog
