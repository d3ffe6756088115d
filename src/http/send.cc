#include "http/send.h"

#include <sys/socket.h>

namespace qor::http {

std::atomic<SendFunction> g_send{&::send};

}  // namespace qor::http
