// Feeds arbitrary bytes to the routing-message decoder, as one datagram, and checks what the link
// watch relies on: every message taken is whole and within the datagram, a name points into it,
// an address has the size of its family, and the decoder ends (kEnd only with nothing left).
// Then the same bytes reach a link watch as a notification, over a host whose link is intact:
// whatever they say, the watch may look again but never reports a loss.
#include <cstdint>
#include <memory>
#include <span>

#include "network/link_watch.h"
#include "network/route_message.h"
#include "testing/route_socket.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void checkDecoder(std::span<const uint8_t> datagram) {
  std::span<const uint8_t> rest = datagram;
  qor::network::RouteMessage m;
  for (;;) {
    const size_t before = rest.size();
    const qor::network::RouteParse r = qor::network::NextRouteMessage(&rest, &m);
    if (r == qor::network::RouteParse::kEnd) {
      check(before == 0);
      return;
    }
    if (r == qor::network::RouteParse::kMalformed) {
      check(rest.size() == before);
      return;
    }
    check(rest.size() + 16 <= before);
    if (!m.name.empty()) {
      const auto* name = reinterpret_cast<const uint8_t*>(m.name.data());
      check(name >= datagram.data() && name + m.name.size() <= datagram.data() + datagram.size());
    }
    check(m.address_length == 0 || m.address_length == 4 || m.address_length == 16);
    check(m.error >= 0);
  }
}

void checkNoFalseAlarm(std::span<const uint8_t> datagram) {
  auto kernel = std::make_unique<qor::fakes::ScriptedRouteSocket>();
  kernel->addresses = {{7, "169.254.169.254"}, {7, "fd00:ec2::254"}};
  qor::fakes::ScriptedRouteSocket* k = kernel.get();
  qor::utils::Result<std::unique_ptr<qor::network::LinkWatch>> opened =
      qor::network::LinkWatch::Open("qor-imds0", {"169.254.169.254", "fd00:ec2::254"},
                                    std::move(kernel));
  check(opened.Ok());
  const std::unique_ptr<qor::network::LinkWatch> watch = std::move(*opened);
  check(!watch->OnReady().lost);
  k->notifications.emplace_back(qor::fakes::Bytes(datagram.begin(), datagram.end()));
  const qor::network::LinkWatch::Turn turn = watch->OnReady();
  check(!turn.lost && !turn.failed);
  check(k->looks <= 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> datagram(data, size);
  checkDecoder(datagram);
  checkNoFalseAlarm(datagram);
  return 0;
}
