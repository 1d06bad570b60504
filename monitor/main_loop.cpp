#include "main_loop.h"

#include <chrono>
#include <optional>

#include "dns_watch.h"
#include "ks_monitor_flag.h"

namespace kestrun::monitor {

TickOutcome monitor_tick(LoopCounters& counters, const WatchedProcess& ks,
                         const WatchedProcess& pppd, const MonitorConfig& config,
                         ExitWatches* watches) {
    assert_ks_monitor_flag();
    ++counters.process;
    ++counters.dns;
    if (counters.process > 0) {
        test_processes(ks, pppd);
        counters.process = 0;
    }
    if (counters.dns > 4) {
        counters.dns = 0;
        std::optional<ProcessWatchView> view;
        if (watches) view.emplace(ProcessWatchView{ks, pppd, *watches});
        if (test_dns(config.dns1, config.dns2, config.suffixes, view ? &*view : nullptr) ==
            DnsOutcome::kProcessGone)
            return TickOutcome::kProcessGone;
    }
    return TickOutcome::kDone;
}

void run_main_loop(const WatchedProcess& ks, const WatchedProcess& pppd,
                   const MonitorConfig& config) {
    LoopCounters counters;
    ExitWatches watches;
    const ProcessWatchView view{ks, pppd, watches};
    for (;;) {
        if (monitor_tick(counters, ks, pppd, config, &watches) == TickOutcome::kProcessGone)
            handle_process_end(ks, pppd);
        // The wait follows the work: a slow repair stretches the tick, and
        // missed time is not caught up. It ends early only to look at a
        // process that has ended, which leaves the counters alone.
        const MonotonicTime deadline = monotonic_now() + std::chrono::seconds(1);
        while (wait_for_processes(view, deadline) == WaitOutcome::kProcessGone)
            handle_process_end(ks, pppd);
    }
}

}  // namespace kestrun::monitor
