/*
 * Builds setpriv command lines that run a program as a uid, and starts a sleeping process of a
 * user by polling /proc until it both runs sleep and shows that real uid.
 */
#include "as_user.h"

#include "processes.h"

namespace kstest {

std::vector<std::string> AsUser(uid_t uid, const std::vector<std::string>& argv) {
    const std::string id = std::to_string(uid);
    std::vector<std::string> all = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                                    "--clear-groups", "--"};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

namespace {

// Whether the process's real uid is uid and it runs "sleep" by now.
bool SleepsAs(pid_t pid, uid_t uid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    // While setpriv still runs, comm reads setpriv, so this waits past the exec; an unreadable
    // file (nullopt) never equals "sleep\n".
    if (ReadFile(proc + "/comm") != "sleep\n") return false;
    const auto status = ReadFile(proc + "/status").value_or("");
    // The status line is "Uid:\treal\teffective...", so the tab after the number keeps uid 100
    // from matching a real uid of 1000.
    return status.find("\nUid:\t" + std::to_string(uid) + "\t") != std::string::npos;
}

}  // namespace

pid_t StartProcessOf(uid_t uid, const EnvEdits& env) {
    const std::vector<std::string> sleep = {"sleep", "100"};
    const pid_t pid = Spawn(uid == 0 ? sleep : AsUser(uid, sleep), env);
    if (pid <= 0) return -1;
    if (!WaitFor([&] { return SleepsAs(pid, uid); })) {
        KillAndReap(pid);
        return -1;
    }
    return pid;
}

}  // namespace kstest
