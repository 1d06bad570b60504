#include "dns_counters.h"

namespace kestrun::monitor {

DnsCallStart dns_begin_call(DnsCounters& counters) {
    DnsCallStart start;
    if (counters.resume_countdown > 0) {
        --counters.resume_countdown;
        start.resumes = counters.resume_countdown == 0;
        start.skipped = counters.resume_countdown > 0;
    }
    return start;
}

void dns_judged(DnsCounters& counters, DnsVerdict verdict) {
    if (verdict == DnsVerdict::kAllPresent) counters.times_fixed = 0;
}

DnsRepairOutcome dns_repaired(DnsCounters& counters) {
    ++counters.times_fixed;
    DnsRepairOutcome outcome;
    outcome.times_fixed = counters.times_fixed;
    if (counters.times_fixed >= kDnsRepairsBeforePause) {
        // The count is not reset: a pause that ends with the settings still
        // missing leads to one repair and at once another pause.
        outcome.gives_up = true;
        counters.resume_countdown = kDnsPauseCalls;
    }
    return outcome;
}

}  // namespace kestrun::monitor
