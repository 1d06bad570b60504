// The product's fixed paths as the suites name them, spelled once. Inside
// ks_sandbox each one is the sandbox's own: /run, /var/run and /tmp are its
// tmpfs, /etc and /usr/sbin its overlays, and HOME is kSandboxHome.
#pragma once

#include <string>

namespace kstest {

// The monitor's shutdown flag: anything but "1" ends the watch at its
// next tick.
inline const std::string kShutdownFlag = "/var/run/com.valdrane.kestrun.ksMonitor";
// The client's pid file, which the monitor reads at start-up.
inline const std::string kClientPidFile = "/etc/ppp/kestrun.pid";
// The running client's pid file, which the uninstaller reads to refuse
// while a client runs.
inline const std::string kRunningClientPidFile = "/tmp/kestrun.pid";
// pppd's pid file for an interface, in the layout pppd before 2.5 writes.
inline std::string PppdPidFile(const std::string& ifname = "ppp0") {
    return "/var/run/" + ifname + ".pid";
}
// The resolver file the DNS watch reads.
inline const std::string kResolverFile = "/etc/resolv.conf";
// The client's command that the monitor runs to repair DNS.
inline const std::string kRepairCommand = "/usr/sbin/kestRun";

// The log facility's shared link to the log in use.
inline const std::string kSharedLink = "/tmp/kestRun.log";
// The log file's name in a home (log_entries.h's DefaultLog() is HOME's),
// and what its roll file adds to that name.
inline const std::string kLogName = ".kestRun.log";
inline const std::string kRollSuffix = ".0";
// The default log of a process without HOME.
inline const std::string kHomelessLog = "/tmp/" + kLogName;
// HOME inside the sandbox.
inline const std::string kSandboxHome = "/tmp/home";

}  // namespace kstest
