// Reasons are read from glibc's table, which this process never localises (it calls no
// setlocale), so every reason is the English text whatever the environment says.
#include "utils/error.h"

#include <string.h>

namespace qor::utils {
namespace {

bool isUpper(char c) {
  return c >= 'A' && c <= 'Z';
}

}  // namespace

std::string Reason(std::string_view description) {
  std::string text(description);
  if (!text.empty() && isUpper(text[0]) && !(text.size() > 1 && isUpper(text[1]))) {
    text[0] = char(text[0] - 'A' + 'a');
  }
  return text;
}

std::string ErrnoText(int error_number) {
  char buffer[256];
  // The GNU strerror_r: thread-safe, and it returns the text, which may or may not be `buffer`.
  return Reason(::strerror_r(error_number, buffer, sizeof buffer));
}

Error SystemError(std::string_view step, int error_number) {
  std::string message(step);
  message.append(": ").append(ErrnoText(error_number));
  return Error(std::move(message));
}

}  // namespace qor::utils
