// What the uninstaller's black-box suites share: where its stand-in
// (standins/uninstall_standin.cpp, run as rpm and as the client program)
// records each run, and the tools its shell commands find on PATH. For use
// inside ks_sandbox only.
#pragma once

#include <string>

#include "fixed_paths.h"

namespace kstest::uninstall {

// Each run of the stand-in appends "[argv0] [argument]..." and a line end.
inline const std::string kStandinLog = "/tmp/uninstall-standin.log";
// The client program, which the uninstaller hands off to: the suites put
// the stand-in there.
inline const std::string& kClient = kRepairCommand;
// Where the suites link the tools the uninstaller's shell commands need
// (rm), without the real rpm that /usr/bin and /bin hold when installed.
inline const std::string kToolsDir = "/tmp/tools-bin";

}  // namespace kstest::uninstall
