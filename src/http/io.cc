#include "http/io.h"

#include <string>

#include "log/log.h"

namespace qor::http {

void ReportTaskFailure(const std::exception_ptr& e) noexcept {
  if (!e) return;
  try {
    std::string line = "internal error";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      line.append(": ").append(ex.what());
    } catch (...) {
    }
    log::Error(line);
  } catch (...) {
    // The line needs memory, which may be what ran out: then it stays unwritten.
  }
}

}  // namespace qor::http
