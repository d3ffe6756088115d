#!/usr/bin/env bash
# Stand-in for `ip` on kernels built without the dummy link type, for the tests that run the
# link set-up in a private network namespace (tests/testing/netns_lib.sh puts it on PATH) only.
# It turns exactly `ip link add qor-imds0 type dummy` into a veth pair named qor-imds0
# (peer qor-imds0p) that behaves like a dummy link for the daemon: local addresses on it answer
# at once, and the create step fails the way the real command does when the link exists.
# Every other command goes to the real ip unchanged, so its statuses and texts are iproute2's own.
#
# Environment:
#   QOR_REAL_IP         absolute path of the real ip (resolved before this file was put on PATH).
#   QOR_NETNS_OUTER     the network namespace the test started in (readlink /proc/self/ns/net).
#                       The wrapper refuses to run unless it is now in a different namespace, so
#                       it can never change links on the host it was started from.
set -u

readonly link_name="qor-imds0"
readonly peer_name="qor-imds0p"

real_ip="${QOR_REAL_IP:-}"
if [[ -z "${real_ip}" || "${real_ip}" != /* || ! -x "${real_ip}" ]]; then
  echo "ip_dummy_wrapper: QOR_REAL_IP must name the real ip by absolute path" >&2
  exit 1
fi
if [[ "$(readlink -f "${real_ip}")" == "$(readlink -f "$0")" ]]; then
  echo "ip_dummy_wrapper: QOR_REAL_IP points back at the wrapper" >&2
  exit 1
fi

current_netns="$(readlink /proc/self/ns/net 2>/dev/null || true)"
if [[ -z "${QOR_NETNS_OUTER:-}" || -z "${current_netns}" ||
      "${current_netns}" == "${QOR_NETNS_OUTER}" ]]; then
  echo "ip_dummy_wrapper: refusing to run outside the test's private network namespace" >&2
  exit 1
fi

if [[ $# -ne 5 || "$1" != "link" || "$2" != "add" || "$3" != "${link_name}" ||
      "$4" != "type" || "$5" != "dummy" ]]; then
  exec "${real_ip}" "$@"
fi

# The daemon tolerates exactly this status and text when the link is already there; a half-made
# pair (peer left over, link gone) must not be mistaken for it, so ask for the link itself.
if "${real_ip}" link show dev "${link_name}" >/dev/null 2>&1; then
  echo "RTNETLINK answers: File exists" >&2
  exit 2
fi

"${real_ip}" link add "${link_name}" type veth peer name "${peer_name}" || exit $?

undo_and_fail() {
  echo "ip_dummy_wrapper: $1" >&2
  "${real_ip}" link del "${link_name}" >/dev/null 2>&1
  exit 1
}

# The daemon adds its addresses without nodad while the link is still down. With duplicate-address
# detection on, an IPv6 address would stay tentative after bring-up and binding it would fail;
# a dummy link has no neighbours to probe, so switching it off here changes nothing it would see.
# A container's /proc/sys is read-only: there the namespace's default (which the test set to 0
# before) has already switched it off, and there is nothing to write.
dad_knob="/proc/sys/net/ipv6/conf/${link_name}/accept_dad"
if [[ -e "${dad_knob}" && "$(<"${dad_knob}")" != 0 ]]; then
  echo 0 >"${dad_knob}" || undo_and_fail "cannot turn off duplicate-address detection"
fi
"${real_ip}" link set "${link_name}" arp off || undo_and_fail "cannot turn off arp"
# A veth end has carrier only while its peer is up; a dummy link always has it.
"${real_ip}" link set "${peer_name}" up || undo_and_fail "cannot bring ${peer_name} up"
exit 0
