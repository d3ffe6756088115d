// Invariants: every request's nlmsg_len is its whole length, and every part of it starts on a
// four-byte boundary, as the kernel's parser requires.
#include "network/route_request.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>

namespace qor::network {
namespace {

void append(std::vector<uint8_t>* out, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
  out->resize((out->size() + 3) & ~size_t{3});
}

void finish(std::vector<uint8_t>* request) {
  const auto length = uint32_t(request->size());
  std::memcpy(request->data(), &length, sizeof length);
}

}  // namespace

std::vector<uint8_t> LinkRequest(const std::string& name, uint32_t seq) {
  std::vector<uint8_t> request;
  nlmsghdr header{};
  header.nlmsg_type = RTM_GETLINK;
  header.nlmsg_flags = NLM_F_REQUEST;
  header.nlmsg_seq = seq;
  append(&request, &header, sizeof header);
  const ifinfomsg info{};
  append(&request, &info, sizeof info);
  rtattr attribute{};
  attribute.rta_type = IFLA_IFNAME;
  attribute.rta_len = uint16_t(sizeof attribute + name.size() + 1);
  std::vector<uint8_t> value(name.begin(), name.end());
  value.push_back(0);
  append(&request, &attribute, sizeof attribute);
  append(&request, value.data(), value.size());
  finish(&request);
  return request;
}

std::vector<uint8_t> AddressRequest(uint32_t seq, int32_t index) {
  std::vector<uint8_t> request;
  nlmsghdr header{};
  header.nlmsg_type = RTM_GETADDR;
  header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  header.nlmsg_seq = seq;
  append(&request, &header, sizeof header);
  ifaddrmsg info{};
  info.ifa_index = uint32_t(index);
  append(&request, &info, sizeof info);
  finish(&request);
  return request;
}

}  // namespace qor::network
