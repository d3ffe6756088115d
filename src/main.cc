// qor-imds: the start-up sequence. Options first; with -deinit the link is deleted and the
// process ends before the listen list is even read; otherwise the listen list is checked, the
// link is set up with -init, and the service runs until the process is killed, or, with -init,
// until the link it set up goes.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cli/listen.h"
#include "cli/options.h"
#include "globals/globals.h"
#include "log/log.h"
#include "network/init.h"
#include "server/server.h"

namespace {

// Runs before any static initialiser that could open a descriptor, so that none of them, nor the
// event loop later, is handed 0, 1 or 2: a daemon started with a standard stream closed would
// otherwise write its log lines or banners into whatever took that number.
__attribute__((constructor(101))) void openStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number, which is this one.
    (void)open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
}

// The signal handling this process relies on, whatever its parent left: `ip` children must be
// waited for (an inherited ignored SIGCHLD would reap them unseen); a termination signal ends the
// daemon, so SIGTERM and SIGINT act by default and no signal stays blocked (the serving threads
// would inherit the mask); and a write to a peer that has gone must fail rather than end the
// process. SIGHUP keeps its disposition: a parent that ignores it (nohup) means that.
void resetSignals() {
  sigset_t none;
  sigemptyset(&none);
  (void)pthread_sigmask(SIG_SETMASK, &none, nullptr);
  // Only an ignored disposition survives exec, so only that is undone.
  for (int sig : {SIGCHLD, SIGTERM, SIGINT}) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      (void)signal(sig, SIG_DFL);
    }
  }
  (void)signal(SIGPIPE, SIG_IGN);
}

// Every connection is a descriptor; take all the kernel lets this process have.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The line of a daemon that ends because its link went: what went, and why it ends (its
// supervisor starts it again, and -init then sets the link up anew).
std::string linkLost(const qor::utils::Error& err) {
  return "Network link lost: " + std::string(err.Message()) +
         "; exiting so that it is set up again";
}

// What a turn of the link watch means for the daemon. Only a loss ends it: a restart drops every
// token, which a watch that could not look is no reason for. Such a failure is logged once a
// run, and the watch is taken again after its back-off, so that a loss in that while is not
// missed for long.
qor::server::Watch::Outcome linkTurn(const qor::network::LinkWatch::Turn& turn) {
  using namespace qor;
  server::Watch::Outcome outcome;
  if (turn.lost) {
    outcome.fatal = utils::Error(linkLost(turn.lost));
    return outcome;
  }
  if (turn.failed) {
    log::PrintError("Network link watch: " + std::string(turn.failed.Message()) +
                    "; not taken for a loss: looking again at the next change, and every few "
                    "seconds until a look succeeds");
  }
  if (turn.recovered_after > 0) {
    log::Print("Network link watch: working again after " + std::to_string(turn.recovered_after) +
               " failed attempts; nothing of the link is lost");
  }
  outcome.again = turn.retry_after;
  return outcome;
}

// Memory that runs out before serving begins is a failed start like any other, not an abort by
// an exception nothing caught; once serving, each turn and task catches its own. Telling it may
// need memory too: should that fail as well, the reason goes out without the line's stamp.
[[noreturn]] void outOfMemoryAtStart() noexcept {
  constexpr std::string_view kReason = "failed to start: out of memory";
  try {
    qor::log::Fatal(kReason);
  } catch (const std::bad_alloc&) {
    qor::log::WriteAll(STDERR_FILENO, "failed to start: out of memory\n");
    std::_Exit(1);
  }
}

int start(int argc, char** argv) {
  using namespace qor;
  // The option parser reports a help request or a bad option; the process ends here.
  const cli::ParseOutcome parsed = cli::ParseArguments(argc, argv);
  if (parsed.kind != cli::ParseOutcome::Kind::kOk) {
    return cli::Report(parsed, argc > 0 ? argv[0] : "");
  }
  const cli::Options& options = parsed.options;

  if (options.deinit) {
    if (utils::Error err = network::Deinit()) {
      log::Fatal("Network deinitialization failed: " + std::string(err.Message()));
    }
    log::Print("Network deinitialization completed successfully.");
    return 0;
  }

  const utils::Result<cli::ListenList> parsed_listen = cli::parseListenAddresses(options.listen);
  if (!parsed_listen.Ok()) {
    log::Fatal("Error parsing listen addresses: " + std::string(parsed_listen.Failure().Message()));
  }
  const cli::ListenList& listen = *parsed_listen;

  // The link is this process's only while it made it: without -init the operator owns the
  // addresses, and nothing watches them.
  std::unique_ptr<network::LinkWatch> link_watch;
  std::vector<server::Watch> watches;
  if (options.init) {
    if (utils::Error err = network::Init(listen.hosts)) {
      log::Fatal("Network initialization failed: " + std::string(err.Message()));
    }
    log::Print("Network initialization completed successfully.");
    // Without the watch the daemon would serve on while its link goes: a failed start.
    utils::Result<std::unique_ptr<network::LinkWatch>> watched = network::WatchLink(listen.hosts);
    if (!watched.Ok()) log::Fatal("failed to start: " + std::string(watched.Failure().Message()));
    link_watch = std::move(*watched);
    // The first look, before anything is served: a link that went since Init ends the start.
    const server::Watch::Outcome first = linkTurn(link_watch->OnReady());
    if (first.fatal) log::Fatal(first.fatal.Message());
    watches.push_back(
        {.fd = link_watch->Fd(),
         .on_ready = [watch = link_watch.get()] { return linkTurn(watch->OnReady()); },
         .first_call = first.again});
  }

  raiseDescriptorLimit();
  server::Start(globals::TokenManager, server::rateLimiter, listen.addresses, watches);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  resetSignals();
  try {
    return start(argc, argv);
  } catch (const std::bad_alloc&) {
    outOfMemoryAtStart();
  }
}
