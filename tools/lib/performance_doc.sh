#!/usr/bin/env bash
# Writes docs/performance.md from the results of one tools/bench run.
#
# Usage: tools/lib/performance_doc.sh RESULTS_DIR [--print]
#   RESULTS_DIR: what tools/bench keeps (build/bench-results): run.txt, the
#   benchmarks' JSON, the probe's memory.txt and reaction.txt, and ctest's
#   budgets.txt. --print: print the page, leave docs/ alone.
# Needs jq and awk; runs as any user, anywhere, any time after the run.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out=${1:?usage: tools/lib/performance_doc.sh RESULTS_DIR [--print]}
write_doc=1
[ "${2:-}" = "--print" ] && write_doc=0

run_fact() { sed -n "s/^$1=//p" "$out/run.txt"; }
load_before=$(run_fact load_before)
load_after=$(run_fact load_after)

# budget_result TEST: "passed", "FAILED" or "skipped"; TEST is a regular
# expression, so a table's rows (Rows/Suite.Test/<row>) answer together:
# FAILED if any failed or none ran, skipped if any was skipped.
budget_result() {
    local lines
    lines=$(grep -E "Test +#[0-9]+: $1 " "$out/budgets.txt" || true)
    if [ -z "$lines" ] || grep -qv -e Passed -e Skipped -e "Not Run" <<<"$lines"; then
        echo FAILED
    elif grep -q -e Skipped -e "Not Run" <<<"$lines"; then
        echo skipped
    else
        echo passed
    fi
}

# ---- figures -------------------------------------------------------------

# median FILE RUN FIELD: a median's field; times converted to nanoseconds.
median() {
    jq -r --arg run "$2" --arg field "$3" '
        .benchmarks[] | select(.run_name == $run and .aggregate_name == "median") |
        if ($field | test("_time$")) then
            .[$field] * ({"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[.time_unit])
        else .[$field] end' "$1"
}
calc() { awk "BEGIN { printf \"$1\n\", $2 }"; }
yes_no() { awk "BEGIN { print ($1) ? \"met\" : \"**not met**\" }"; }

k="$out/kslog_bench.json"
m="$out/monitor_bench.json"
entry_rate=$(median "$k" BM_LogEntryEnabled items_per_second)
floor_rate=$(median "$k" BM_LogFloor items_per_second)
entry_ns=$(median "$k" BM_LogEntryEnabled real_time)
floor_ns=$(median "$k" BM_LogFloor real_time)
disabled_ns=$(median "$k" BM_LogEntryDisabled real_time)
ratio_1=$(calc %.3f "$entry_rate / $floor_rate")
declare -A w_rate f_rate w_ratio
for n in 1 4 8; do
    w_rate[$n]=$(median "$k" "BM_LogWriters/$n/real_time" items_per_second)
    f_rate[$n]=$(median "$k" "BM_LogWritersFloor/$n/real_time" items_per_second)
    w_ratio[$n]=$(calc %.3f "${w_rate[$n]} / ${f_rate[$n]}")
done

declare -A dns_us dns_bytes
for size in 0 1024 1048576 2097152; do
    dns_us[$size]=$(calc %.2f "$(median "$m" "BM_TestDns/$size" real_time) / 1000")
    dns_bytes[$size]=$(median "$m" "BM_TestDns/$size" file_bytes)
done
dns_ratio=$(calc %.3f "${dns_us[2097152]} / ${dns_us[1048576]}")
scan_us=$(calc %.1f "$(median "$m" BM_ResolverScan/1048576 real_time) / 1000")
tick_ns() { calc %.0f "$(median "$m" "$1" real_time)"; }

bare_kib=$(awk '$1 == "bare_private_dirty_kib" { print $2 }' "$out/memory.txt")
mem_1=$(awk '$1 == "monitor_private_dirty_kib_tick_1" { print $2 }' "$out/memory.txt")
mem_6=$(awk '$1 == "monitor_private_dirty_kib_tick_6" { print $2 }' "$out/memory.txt")
mem_30=$(awk '$1 == "monitor_private_dirty_kib_tick_30" { print $2 }' "$out/memory.txt")
read -r r_min r_median r_max r_count < <(awk '$1 == "reaction_ms" { print $2 }' "$out/reaction.txt" |
    sort -n | awk '{ v[NR] = $1 } END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%.1f %.1f %.1f %d\n", v[1], m, v[NR], NR }')
reactions=$(awk '$1 == "reaction_ms" { printf "%s%.1f", sep, $2; sep = ", " }' "$out/reaction.txt")
# The same figures for each held situation: min, median, max, count, trials.
declare -A h_min h_median h_max h_count h_trials
for held in held_log repair resolver; do
    file="$out/reaction_$held.txt"
    read -r h_min[$held] h_median[$held] h_max[$held] h_count[$held] < <(
        awk '$1 == "reaction_ms" { print $2 }' "$file" | sort -n | awk '{ v[NR] = $1 } END {
            if (NR == 0) { print "- - - 0"; exit }
            m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            printf "%.1f %.1f %.1f %d\n", v[1], m, v[NR], NR }')
    h_trials[$held]=$(awk '$1 == "reaction_ms" { printf "%s%.1f", sep, $2; sep = ", " }' "$file")
done
held_met() { [ "${h_count[$1]}" -ge 20 ] && yes_no "${h_median[$1]} <= 5 && ${h_max[$1]} <= 50" || echo "**not measured**"; }
rm_steady=$(awk '$1 == "resolver_steady_private_dirty_kib" { print $2 }' "$out/resolver_memory.txt")
rm_peak=$(awk '$1 == "resolver_peak_private_dirty_kib" { print $2 }' "$out/resolver_memory.txt")
rm_ms=$(awk '$1 == "resolver_check_ms_at_most" { print $2 }' "$out/resolver_memory.txt")

steady_test=$(budget_result KsMonitorSyscallBudget.MonitorTicks_SixCallsAndTheResolverFileOnEveryFifth)
dns_test=$(budget_result KsMonitorSyscallBudget.DnsCheck_LargeResolverFileReadInFewChunks)
entry_test=$(budget_result 'Rows/KslogSyscallBudget\.LogEntry_SevenCallsOneWriteAndNoneWhenDisabled/[A-Za-z]+')
zombie_test=$(budget_result KsMonitorSyscallBudget.ZombieClient_AFewExtraWaitsNoneWithAZeroTimeout)
heap_test=$(budget_result KsMonitorHeap.MillionTicks_AllocateNothingAndLeaveTheHeapAsItWas)
lines_test=$(budget_result KsMonitorHeap.DnsCheckOfLargeFile_AllocatesAFewTimesNotPerLine)
passed() { [ "$1" = passed ] && echo met || echo "**not met** (test $1)"; }

# ---- the document --------------------------------------------------------

doc=$(
    cat <<EOF
# Performance

Where the log entry and the connection monitor stand against their targets.
Measured by \`tools/bench\` (run it again to refresh this page) and written
from its results by \`tools/lib/performance_doc.sh\`; every figure below
comes from one run.

- Date: $(run_fact date), commit $(run_fact commit)
- Machine: $(run_fact machine)
- Build: $(run_fact compiler), RelWithDebInfo (-O2), hardened as shipped; Google Benchmark $(run_fact benchmark)
- Load average (1, 5, 15 min): $load_before before, $load_after after

The benchmarks run inside \`tests/ks_sandbox\`, on the product's real paths
(the log on a tmpfs, \`/etc\` on an overlay of tmpfs). Each benchmark is
repeated (entries 10 times, the monitor's functions 5 times) in random
interleaving, and the median is shown.

## Targets

| Target | Goal | Figure | |
|---|---|---|---|
| Steady tick | open, read, close of the flag file, 2 probes, the wait on the process descriptors that times out: 6 calls, no memory calls | counted by strace, ticks 2 to 6 | $(passed "$steady_test") |
| Zombie client | its parent stopped: at most 15 waits over 3 s beyond the ticks' own, none with a zero timeout | counted by strace | $(passed "$zombie_test") |
| DNS check | resolver file read in chunks of at least 4 KiB | counted by strace: every read asks for 8 KiB; a 64 KiB file in at most 17 reads | $(passed "$dns_test") |
| DNS check | no allocation per line | 1 MiB file, about 30,000 lines: a few allocations per check | $(passed "$lines_test") |
| DNS check | 2 MiB in at most 2.2 times the time of 1 MiB | ${dns_us[2097152]} µs / ${dns_us[1048576]} µs = **$dns_ratio** | $(yes_no "$dns_ratio <= 2.2") |
| Log entry | lstat, open, flock, fstat, getpid, one write, close: at most 7 calls | counted by strace: 4 message shapes, one past the inline buffer, runs of 7 and 100 | $(passed "$entry_test") |
| Log entry, disabled | no formatting, no call, a few nanoseconds | $(calc %.1f "$disabled_ns") ns, no call (strace) | $(yes_no "$disabled_ns < 10") |
| Throughput, one writer | entries/s at least 0.85 of the floor | $(calc %.0f "$entry_rate") / $(calc %.0f "$floor_rate") = **$ratio_1** | $(yes_no "$ratio_1 >= 0.85") |
| Throughput, 1 writer process | entries/s at least 0.85 of the blocking-flock floor | $(calc %.0f "${w_rate[1]}") / $(calc %.0f "${f_rate[1]}") = **${w_ratio[1]}** | $(yes_no "${w_ratio[1]} >= 0.85") |
| Throughput, 4 writer processes | entries/s at least 0.85 of the blocking-flock floor | $(calc %.0f "${w_rate[4]}") / $(calc %.0f "${f_rate[4]}") = **${w_ratio[4]}** | $(yes_no "${w_ratio[4]} >= 0.85") |
| Throughput, 8 writer processes | entries/s at least 0.85 of the blocking-flock floor | $(calc %.0f "${w_rate[8]}") / $(calc %.0f "${f_rate[8]}") = **${w_ratio[8]}** | $(yes_no "${w_ratio[8]} >= 0.85") |
| Memory after start-up | private dirty at most 256 KiB | **$mem_1 KiB** (a bare C++ program: $bare_kib KiB) | $(yes_no "$mem_1 <= 256") |
| Memory over a long run | unchanged | $mem_6 KiB after 6 ticks, $mem_30 KiB after 30; a million ticks in process: no allocation, heap unchanged | $(if [ "$mem_6" = "$mem_30" ] && [ "$heap_test" = passed ]; then echo met; else echo "**not met**"; fi) |
| Reaction | from just before the client's SIGKILL (at a random moment of the tick, the client reaped at once) to SIGTERM at pppd: median at most 5 ms, max at most 50 ms | min $r_min ms, median **$r_median ms**, max **$r_max ms** over $r_count trials (before the wait on the process descriptors, at the next tick: min 17 ms, median 635 ms, max 989 ms over 20 trials) | $(yes_no "$r_median <= 5 && $r_max <= 50") |
| Reaction, log held | the same with the log's inode lock held for good from just before the kill: median at most 5 ms, max at most 50 ms, at least 20 trials | min ${h_min[held_log]} ms, median **${h_median[held_log]} ms**, max **${h_max[held_log]} ms** over ${h_count[held_log]} trials (before the writer thread: no SIGTERM within 15 s) | $(held_met held_log) |
| Reaction, repair hung | the same during a repair command that never ends | min ${h_min[repair]} ms, median **${h_median[repair]} ms**, max **${h_max[repair]} ms** over ${h_count[repair]} trials (before: none until the command ended) | $(held_met repair) |
| Reaction, huge resolver file | the same during the check of a 64 MiB one-line resolver file with 32 suffixes configured | min ${h_min[resolver]} ms, median **${h_median[resolver]} ms**, max **${h_max[resolver]} ms** over ${h_count[resolver]} trials (before the streaming check: the check alone held the watch 19.5 s) | $(held_met resolver) |
| Memory, huge resolver file | peak private dirty during that check at most 1 MiB above the steady figure | $rm_steady KiB steady, **$rm_peak KiB** at the peak; the check took at most $rm_ms ms (before: 132 MB) | $(yes_no "$rm_peak - $rm_steady <= 1024") |

## Log entry

| Benchmark | Median | Entries/s | Entry / floor |
|---|---|---|---|
| \`kslogWrite_private\`, one writer in a loop | $(calc %.0f "$entry_ns") ns | $(calc %.0f "$entry_rate") | $ratio_1 |
| floor loop: the same calls, the same bytes | $(calc %.0f "$floor_ns") ns | $(calc %.0f "$floor_rate") | |
| entry below its level (disabled) | $(calc %.2f "$disabled_ns") ns | | |
| 1 writer process, 1000 entries each | | $(calc %.0f "${w_rate[1]}") (floor $(calc %.0f "${f_rate[1]}")) | ${w_ratio[1]} |
| 4 writer processes | | $(calc %.0f "${w_rate[4]}") (floor $(calc %.0f "${f_rate[4]}")) | ${w_ratio[4]} |
| 8 writer processes | | $(calc %.0f "${w_rate[8]}") (floor $(calc %.0f "${f_rate[8]}")) | ${w_ratio[8]} |

The floor opens the log for appending, takes the lock, checks the descriptor
and the name, asks for the process id, writes a ready-made entry of the same
length and closes: exactly the calls an entry makes. Its lock is the plain
blocking \`flock\`; the entry's waits at most a second, so it tries the lock
without blocking and, when another writer holds it, polls it (sleeping a
quarter of a millisecond, then twice as long each time up to a millisecond):
the writer-process rows measure what that costs under honest contention.
Both check the descriptor with the \`fstat\` system call that takes the
descriptor alone. What an entry adds is
the time reads (through the vDSO), the local time, the prefix and the
caller's message, and these are done while the lock is held, so that entries
stand in the file in the order of their timestamps. The writer processes
share one file, as the product's processes do; the file is emptied between
rounds so that neither loop reaches the size at which it is rolled.

## DNS check

Workload: 2 servers and 8 search suffixes, all present, so no repair runs;
the watched items stand in the last three lines and the lines before them are
of the kinds a resolver file holds (comments, other servers, other search
lines, options), so every check reads and judges the whole file.

| Resolver file | \`test_dns\` (median) |
|---|---|
| typical: the three lines, ${dns_bytes[0]} bytes | ${dns_us[0]} µs |
| 1 KiB (${dns_bytes[1024]} bytes) | ${dns_us[1024]} µs |
| 1 MiB (${dns_bytes[1048576]} bytes) | ${dns_us[1048576]} µs |
| 2 MiB (${dns_bytes[2097152]} bytes) | ${dns_us[2097152]} µs |
| 2 MiB / 1 MiB | $dns_ratio |

The judging alone, on the 1 MiB text in memory: $scan_us µs.

## Monitor tick

| Function | Median |
|---|---|
| \`get_pid_from_file\` (client pid file) | $(tick_ns BM_GetPidFromFile) ns |
| \`get_int_from_file\` (shutdown flag) | $(tick_ns BM_GetIntFromFile) ns |
| \`get_int_from_file\`, file missing | $(tick_ns BM_GetIntFromMissingFile) ns |
| \`assert_ks_monitor_flag\` | $(tick_ns BM_AssertKsMonitorFlag) ns |
| \`test_processes\`, both alive | $(tick_ns BM_TestProcesses) ns |
| steady tick without its sleep (flag and probes) | $(tick_ns BM_SteadyTick) ns |
| tick averaged over a cycle of five, one with the typical DNS check | $(tick_ns BM_TickCycleWithDnsCheck) ns |

## Monitor process

Private dirty memory (\`Private_Dirty\` of \`/proc/PID/smaps_rollup\`) of the
detached ksMonitor watching stand-ins for the client and pppd, with the DNS
settings of the workload above: $mem_1 KiB after the first tick, $mem_6 KiB
after the sixth (past the first DNS check), $mem_30 KiB after the thirtieth.
A C++ program that does nothing but link libstdc++ takes $bare_kib KiB.

Reaction: the client, a child of the measuring program, is killed with
SIGKILL at a random point of the monitor's tick and reaped at once, as init,
a shell or a service manager do; the figure is the time from just before the
kill until the stand-in pppd receives SIGTERM. Between ticks the monitor
waits on the two process descriptors: the client's reports when it turns
zombie, and the re-probe 1 ms later (then at doubling delays) finds it
reaped. Before that wait the monitor noticed a death only at its next
once-a-second probe, so the figures spread over one tick (median 635 ms).
Trials (ms): $reactions.

The same time when something the monitor writes or waits for does not
answer (20 trials each, a fresh monitor each):

- the log's inode lock held for good from just before the kill (a write from
  a \`userfaultfd\` page never supplied): the monitor's writer thread sits in
  the kernel, the watch does not. Trials (ms): ${h_trials[held_log]}.
- during a repair command that never ends, the client killed within the
  repair's first second: the repair is waited for together with the two
  process descriptors. Trials (ms): ${h_trials[repair]}.
- during the check of a 64 MiB one-line resolver file with 32 suffixes
  configured, none present, the client killed once the check has read 4 MiB:
  between 8 KiB reads the check polls the process descriptors. Trials (ms):
  ${h_trials[resolver]}.

## System-call budgets

Counted by \`tests/perf_syscall_budget_test.cpp\` with strace on the real
programs (part of \`tools/test\`); \`tests/perf_memory_test.cpp\` holds the
heap to nothing over a million ticks' worth of the tick functions.

| Test | Result |
|---|---|
| steady tick: 6 calls; every fifth tick adds open, fstat, reads of at least 4 KiB, close | $steady_test |
| zombie client: at most 15 waits beyond the ticks' own, none with a zero timeout | $zombie_test |
| 64 KiB resolver file: every read asks for at least 4 KiB, at most 17 reads | $dns_test |
| log entry: 7 calls, one write; disabled: none | $entry_test |
| a million ticks: no allocation, heap unchanged | $heap_test |
| 1 MiB resolver file: a few allocations per check, not one per line | $lines_test |

## Notes

- These are timings on the machine above, which may be shared: the ratios
  are taken within one run, from interleaved repetitions, so a slow spell
  falls on both sides; the absolute figures move with the machine.
- In the sanitized build of \`tools/test\` the 64 KiB resolver file budget is
  skipped (the sanitizers' allocator maps memory on the first use of a size,
  which shows up as memory calls in the first check only), and the heap test
  runs in the plain build only, where glibc's allocator is the one counted.
- Debian's Google Benchmark library is built without optimisation and says
  so when it starts; the timed loop is inlined from its header into the
  benchmarks, which are built optimised like the product.
EOF
)

if [ "$write_doc" -eq 1 ]; then
    mkdir -p "$root/docs"
    printf '%s\n' "$doc" >"$root/docs/performance.md"
    echo "== wrote docs/performance.md"
else
    printf '%s\n' "$doc"
fi
