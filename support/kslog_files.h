// What a process knows about its log file: the names kslogInit settles on,
// the trust it took, and the files it remembers. kslog.cpp holds this state
// for the process; the sources that open, roll and give away the files
// receive it as Files. Not installed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>

#include "kslog_trust.h"

namespace kestrun::kslog {

// One file remembered by its identity: the file whose lock this process
// last failed to take within the bound (see open_for_entry), whose later
// entries try that lock once, without waiting, until one of them takes it
// again; or the file the owner fix refused, which gets no entry.
// Atomic because the client's threads may log at the same time: a torn
// update costs at most one wait too many or too few.
struct RememberedFile {
    std::atomic<bool> set{false};
    std::atomic<dev_t> dev{0};
    std::atomic<ino_t> ino{0};

    bool is(const struct stat& st) const {
        return set.load(std::memory_order_relaxed) &&
               dev.load(std::memory_order_relaxed) == st.st_dev &&
               ino.load(std::memory_order_relaxed) == st.st_ino;
    }
    bool any() const { return set.load(std::memory_order_relaxed); }
    void remember(const struct stat& st) {
        dev.store(st.st_dev, std::memory_order_relaxed);
        ino.store(st.st_ino, std::memory_order_relaxed);
        set.store(true, std::memory_order_relaxed);
    }
    void forget() { set.store(false, std::memory_order_relaxed); }
};

// What a process knows about its log file.
struct Files {
    const char* log;   // canonical name of the log file: no link in any component
    const char* roll;  // the log name followed by ".0"
    Trust trust;
    // The user whose links led to the log's name (see add_link_owner), or
    // kNoUid. Root follows such a name on that user's word alone, so it acts
    // there with that user's rights only: a file at the log or roll name
    // must be theirs, a missing log is made only in a directory of theirs
    // and given to them, and the owner fix gives nothing to anyone else.
    uid_t name_owner;
    // Process-wide memory of a lock that could not be taken; never null
    // while log is set.
    RememberedFile* stalled;
    // Process-wide memory of the file at the log name that the owner fix
    // refused to give away: it gets no entry either. Never null.
    RememberedFile* refused;
};

}  // namespace kestrun::kslog
