#include "setgroups_stub.h"

#include <sys/syscall.h>

#include <fstream>
#include <string>

#include "sandbox_exit.h"
#include "syscall_denial.h"

namespace kssandbox {

namespace {

bool setgroups_denied() {
    std::ifstream state("/proc/self/setgroups");
    std::string word;
    return state >> word && word == "deny";
}

}  // namespace

void stub_denied_setgroups() {
    if (!setgroups_denied()) return;
    // An error of 0: the call is not made and returns 0. The namespace's
    // root may filter without no_new_privs, so setuid programs in the
    // sandbox keep working as they did.
    static constexpr Denial kStub[] = {{SYS_setgroups, 0}};
    if (!deny_syscalls(kStub, false)) fail_step("stub setgroups(2) for its program");
}

}  // namespace kssandbox
