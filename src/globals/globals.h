// TokenManager: the one token store of the process.
//
// Every token issued is stored here and every token presented is checked here; the token-issue
// handler reaches it directly and the HTTP service through the reference start-up hands it. It is
// built during static initialisation, starts no thread, is never reassigned and is never
// destroyed, so it stays usable until the very end of the process, including from threads still
// serving requests while the process exits. Thread-safe as described in token/manager.h.
#pragma once

#include "token/manager.h"

namespace qor::globals {

extern token::Manager& TokenManager;

}  // namespace qor::globals
