#include "globals/globals.h"

namespace qor::globals {
namespace {

// Deliberately leaked: destroying the store at exit would race request threads that are still
// running, and the operating system reclaims the memory anyway.
token::Manager& makeProcessStore() {
  return *token::New().release();
}

}  // namespace

token::Manager& TokenManager = makeProcessStore();

}  // namespace qor::globals
