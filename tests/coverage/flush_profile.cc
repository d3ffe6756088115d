// Linked into the daemon of coverage builds only. The daemon ends by std::_Exit on a fatal error
// and by the default action of SIGTERM when a test stops it; neither runs the exit handlers that
// write the coverage profile, so the runs the end-to-end tests care most about would be lost.
// Here both write the profile first and then end exactly as they would have.
#include <signal.h>

#include <cstdlib>

extern "C" {
int __llvm_profile_write_file(void);
[[noreturn]] void __real__Exit(int status);

// The linker sends the daemon's calls of _Exit here (-Wl,--wrap=_Exit).
[[noreturn]] void __wrap__Exit(int status) {
  __llvm_profile_write_file();
  __real__Exit(status);
}
}

namespace {

void writeProfileAndEnd(int signal_number) {
  __llvm_profile_write_file();
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

__attribute__((constructor)) void installTermHandler() {
  signal(SIGTERM, writeProfileAndEnd);
}

}  // namespace
