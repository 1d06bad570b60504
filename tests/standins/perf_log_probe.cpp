// A small program of the product as the log facility sees one, for counting
// the system calls of log entries under strace. It writes the entries of
// one row, named by its argument, between two marker calls,
// access("/ks-marker/row-begin") and access("/ks-marker/row-end"), that
// fail harmlessly and stand out in the trace. The log level is the
// default, info.
//
//   Plain, OwnLineEnd, TwoLines, Empty   one entry of that message shape
//   LargerThanAnyBuffer                  one entry of a 5000-byte message
//   SevenInARow, SevenLargeInARow        seven entries, short or 5000 bytes
//   HundredInARow                        100 short entries
//   DisabledDebugFn                      1000 entries below the level
//   DisabledByPriority                   100 entries of debug priority
//   NoEntries                            kslogInit and the process's exit
//
// Except for NoEntries, an entry of the row's size is written before the
// first marker: it pays for what a process does once (loading the time
// zone, growing its heap for the message), which is not part of an entry's
// cost. Exits 2 for a row it does not know.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kslog.h"

namespace {

void marker(const char* name) {
    const std::string path = std::string("/ks-marker/") + name;
    (void)access(path.c_str(), F_OK);  // fails: only its trace line matters
}

void end_marker() {
    marker("row-end");
}

void entries(int count, const std::string& pad) {
    for (int i = 0; i < count; ++i)
        KSLOG_IF_ENABLED(KSLOG_INFO, KSLOG_GENERAL, "entry %d %s", i, pad.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string row = argc == 2 ? argv[1] : "";
    if (row == "NoEntries") {
        // Registered before kslogInit registers its clean-up, so it runs
        // after it, as the last thing the process does.
        if (std::atexit(end_marker) != 0) return 1;
        marker("row-begin");
        kslogInit();
        return 0;
    }

    const bool large = row == "LargerThanAnyBuffer" || row == "SevenLargeInARow";
    const std::string pad(large ? 5000 : 10, 'x');
    kslogInit();
    entries(1, pad);  // the warm-up

    marker("row-begin");
    if (row == "Plain") {
        KSLOG_IF_ENABLED(KSLOG_INFO, KSLOG_GENERAL, "Monitoring processes:  ks=%d, pppd=%d", 1234,
                         5678);
    } else if (row == "OwnLineEnd") {
        KSLOG_IF_ENABLED(KSLOG_WARN, KSLOG_DNS, "%s", "ends with its own line end\n");
    } else if (row == "TwoLines") {
        KSLOG_IF_ENABLED(KSLOG_ERROR, KSLOG_DNS, "%s", "two\nlines");
    } else if (row == "Empty") {
        KSLOG_IF_ENABLED(KSLOG_NOTICE, KSLOG_EPC, "%s", "");
    } else if (row == "LargerThanAnyBuffer") {
        entries(1, pad);
    } else if (row == "SevenInARow" || row == "SevenLargeInARow") {
        entries(7, pad);
    } else if (row == "HundredInARow") {
        entries(100, pad);
    } else if (row == "DisabledDebugFn") {
        for (int i = 0; i < 1000; ++i)
            KSLOG_DEBUG_FN(KSLOG_GENERAL, "Testing processes:  ks=%d, pppd=%d", i, i + 1);
    } else if (row == "DisabledByPriority") {
        for (int i = 0; i < 100; ++i)
            KSLOG_IF_ENABLED(KSLOG_DEBUG, KSLOG_GENERAL, "entry %d %s", i, pad.c_str());
    } else {
        return 2;
    }
    marker("row-end");
    return 0;
}
