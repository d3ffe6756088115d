// The dummy link "qor-imds0" that carries the listen addresses, managed with the system's `ip`.
//
// Init creates the link, adds every host to it (as given, no prefix length, duplicates
// included, in order) and brings it up; Deinit deletes the link, which takes its addresses
// with it. Each step is one `ip` command run to completion, strictly one after another.
//
// A step fails unless `ip` exits 0 or fails in the one way that means the wanted state
// already holds: create answers status 2 with "file exists", an address add answers status 2
// with "address already assigned", delete answers status 1 with "cannot find device" (texts
// matched anywhere in stderr, without regard to letter case; a child ended by a signal never
// counts). Bringing the link up tolerates nothing.
//
// Failure results, CAUSE being the run's error text (the runner's failure, or how the child
// ended: runner.h; kept as the error's Cause()) and STDERR the child's whole stderr, possibly
// empty or ending in a line feed:
//   "failed to create interface: CAUSE, stderr: STDERR"
//   "failed to assign IP address HOST: CAUSE, stderr: STDERR"
//   "failed to bring interface up: CAUSE, stderr: STDERR"
//   "failed to delete interface: CAUSE, stderr: STDERR"
// Init stops at the first failing step and undoes nothing: the link and the addresses added
// before it stay. Nothing is logged here.
//
// Thread-safety: meant for the main thread during start-up; runs child processes and reads
// PATH, so it must not race with changes to the environment.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "network/link_watch.h"
#include "network/runner.h"
#include "utils/error.h"
#include "utils/result.h"

namespace qor::network {

// Runs `ip` through RunCommand.
utils::Error Init(const std::vector<std::string>& hosts);
utils::Error Deinit();

// Watches the link that Init sets up, with the addresses of `hosts`, for it, one of them or its
// up state going (link_watch.h): subscribes, and owes the first look, which the watch's first
// turn makes, so that what went since Init is seen too. Fails only when it cannot subscribe.
utils::Result<std::unique_ptr<LinkWatch>> WatchLink(const std::vector<std::string>& hosts);

// The same, running every command through `runner` instead (a seam for tests).
utils::Error Init(const std::vector<std::string>& hosts, const Runner& runner);
utils::Error Deinit(const Runner& runner);

}  // namespace qor::network
