// DropCapabilities: the serving process gives up every capability it was started with.
//
// The daemon needs CAP_NET_ADMIN (for the link, through its `ip` children) and
// CAP_NET_BIND_SERVICE (for port 80) only until its listeners are bound. Whatever it still held
// afterwards would be handed to anyone who found a memory-safety fault reachable from a client,
// so once the listeners are bound it:
//   1. drops every capability from the bounding set, when it may (that takes CAP_SETPCAP in the
//      effective set, which root has and an unprivileged service user has not; it is done first,
//      while the process still holds it). Without CAP_SETPCAP the bounding set is left as it is:
//      with nothing permitted and nothing inheritable, it can only limit what an exec would gain.
//   2. clears the ambient set;
//   3. empties the permitted, effective and inheritable sets.
// It stops at the first step that fails and returns what failed with the system's reason
// ("drop cap_net_admin from the bounding set: operation not permitted"); the process then holds
// whatever that step left, and the caller must not serve with it. A process that holds no
// capability at all succeeds without a change.
//
// Capabilities belong to a thread, and threads inherit them from the thread that makes them:
// call this on the only thread of the process, before the serving threads start. Not
// thread-safe; `-deinit` is a process of its own and gets its capabilities anew.
#pragma once

#include "utils/error.h"

namespace qor::server {

// The system calls behind DropCapabilities, so that tests can watch their order and make each
// one fail. Each returns an empty Error or one holding the system's reason (utils::ErrnoText).
class CapabilityCalls {
 public:
  virtual ~CapabilityCalls() = default;
  // Whether the effective set holds CAP_SETPCAP.
  virtual bool MayDropBounding() = 0;
  // The highest capability number the running kernel knows.
  virtual int LastCapability() = 0;
  virtual utils::Error DropBounding(int capability) = 0;
  virtual utils::Error ClearAmbient() = 0;
  virtual utils::Error ClearPermittedEffectiveInheritable() = 0;
};

// The calls of the running kernel, through libcap and prctl.
CapabilityCalls& SystemCapabilityCalls();

[[nodiscard]] utils::Error DropCapabilities(CapabilityCalls& calls = SystemCapabilityCalls());

}  // namespace qor::server
