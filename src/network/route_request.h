// The two requests the link watch asks the kernel on its asking socket, laid out as rtnetlink
// reads them: a netlink header, the fixed part of the payload, attributes padded to four bytes.
//
// Both are pure: they build bytes and do nothing else. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qor::network {

// RTM_GETLINK for one link by name: its RTM_NEWLINK, or an error (ENODEV: no such link).
std::vector<uint8_t> LinkRequest(const std::string& name, uint32_t seq);

// RTM_GETADDR dump of the addresses of link `index`, both families. A dump of every link's comes
// in many datagrams, and one that other links' changes interrupt (NLM_F_DUMP_INTR) may have
// skipped some of this link's, however often it is asked again while they go on changing; the
// few addresses of one link come in one datagram, which nothing interrupts. A kernel without
// strict checking (route_socket.h) ignores the index and dumps every link's.
std::vector<uint8_t> AddressRequest(uint32_t seq, int32_t index);

}  // namespace qor::network
