// The monitor's main loop: one tick a second, driving the process watch on
// every tick and the DNS watch on every fifth. Between ticks it waits on the
// watched processes, so that the end of either is met within milliseconds.
#pragma once

#include "monitor_config.h"
#include "process_watch.h"
#include "tick_wait.h"

namespace kestrun::monitor {

struct LoopCounters {
    int process = 0;
    int dns = 0;
};

enum class TickOutcome {
    kDone,
    // A watched process probed gone during the DNS check: the check ended
    // without a verdict, and the caller reacts as between ticks.
    kProcessGone,
};

// One tick without its wait: checks the shutdown flag, runs the process
// watch, and the DNS watch when its counter passes 4. May end the process.
// With a view of the watched processes, the DNS check and its repair keep
// an eye on them; without one (the in-process tests) they do not.
TickOutcome monitor_tick(LoopCounters& counters, const WatchedProcess& ks,
                         const WatchedProcess& pppd, const MonitorConfig& config,
                         ExitWatches* watches = nullptr);

// Ticks until one of the checks ends the process; each tick's wait ends one
// second after its checks, or earlier when a watched process has ended.
[[noreturn]] void run_main_loop(const WatchedProcess& ks, const WatchedProcess& pppd,
                                const MonitorConfig& config);

}  // namespace kestrun::monitor
