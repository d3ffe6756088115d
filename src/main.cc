// qor-imds: the start-up sequence. Options first; with -deinit the link is deleted and the
// process ends before the listen list is even read; otherwise the listen list is checked, the
// link is set up with -init, and the service runs until the process is killed.
#include <sys/resource.h>

#include <string>

#include "cli/listen.h"
#include "cli/options.h"
#include "globals/globals.h"
#include "log/log.h"
#include "network/init.h"
#include "server/server.h"

namespace {

// Every connection is a descriptor; take all the kernel lets this process have.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qor;
  cli::Options options = cli::ParseOrExit(argc, argv);

  if (options.deinit) {
    if (utils::Error err = network::Deinit()) {
      log::Fatal("Network deinitialization failed: " + std::string(err.Message()));
    }
    log::Print("Network deinitialization completed successfully.");
    return 0;
  }

  cli::ListenList listen;
  if (utils::Error err = cli::parseListenAddresses(options.listen, &listen)) {
    log::Fatal("Error parsing listen addresses: " + std::string(err.Message()));
  }

  if (options.init) {
    if (utils::Error err = network::Init(listen.hosts)) {
      log::Fatal("Network initialization failed: " + std::string(err.Message()));
    }
    log::Print("Network initialization completed successfully.");
  }

  raiseDescriptorLimit();
  server::Start(globals::TokenManager, listen.addresses);
  return 0;
}
