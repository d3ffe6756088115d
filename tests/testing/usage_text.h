// The usage text that -h prints, after "Usage of PROGRAM": the one copy the tests hold.
#pragma once

#include <string_view>

namespace qor::fakes {

inline constexpr std::string_view kUsageAfterProgram =
    ":\n"
    "  -deinit\n"
    "    \tDeinitialize network interfaces and routing, then exit\n"
    "  -init\n"
    "    \tInitialize network interfaces and routing, then start the server after "
    "initialization\n"
    "  -listen string\n"
    "    \tComma-separated list of addresses to listen on (default "
    "\"169.254.169.254:80,[fd00:ec2::254]:80\")\n";

}  // namespace qor::fakes
