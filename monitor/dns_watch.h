// The DNS watch: keeps the tunnel's servers and search suffixes in
// "/etc/resolv.conf", asking the client to set them up again when something
// removed them, and pausing for 12 calls after three repairs in a row.
#pragma once

#include "dns_settings.h"
#include "tick_wait.h"

namespace kestrun::monitor {

enum class DnsOutcome {
    kDone,
    // A watched process probed gone while the resolver file was read: the
    // check ended without a verdict (no warning, no repair, counts kept).
    kProcessGone,
};

// One check of the resolver file (absent servers and suffixes are null).
// Before a repair it checks the shutdown flag, so it may end the process.
// Keeps its pause and repair counts between calls, for the process's life.
// With a view of the watched processes, it looks at them between the
// chunks of a large file, and waits for the repair command together with
// them (a death then is handled as between ticks, see repair_command.h).
DnsOutcome test_dns(const char* dns1, const char* dns2, const DnsSuffixList& suffixes,
                    const ProcessWatchView* view = nullptr);

}  // namespace kestrun::monitor
