#!/usr/bin/env bash
# The guard script: what it keeps out and what it lets through, the names and addresses it
# refuses before nft sees them, and that stop takes away all it loaded.
#
# Usage: guard_test.sh <qor-imds-guard script> <qor-imds binary>
# Exit status: 0 pass, 77 skipped (not root, a tool missing, no network namespaces), else a
# failure.
#
# Everything happens in network namespaces the test makes, named after its PID and deleted at
# exit: a "host" serving the daemon on 169.254.169.254 and fd00:ec2::254 (on its lo), with a
# routed uplink to a neighbour and a bridge whose ports lead to a second neighbour and to a
# guest. The guard is started for the uplink and for the neighbour's bridge port.
set -u
set -o pipefail
here="$(cd -- "$(dirname -- "$(readlink -f -- "$0")")" && pwd)"
# shellcheck source-path=SCRIPTDIR source=../testing/netns_lib.sh
source "${here}/../testing/netns_lib.sh"

[[ $# -eq 2 ]] || { echo "usage: $0 <qor-imds-guard script> <qor-imds binary>" >&2; exit 2; }
guard="$(readlink -f -- "$1")"
binary="$2"
[[ "$(id -u)" -eq 0 ]] || skip "needs root to make network namespaces (uid $(id -u))"
need_tools ip nft curl
[[ -x "${guard}" ]] || fail "guard script not found or not executable: ${guard}"
[[ -x "${binary}" ]] || fail "qor-imds binary not found or not executable: ${binary}"

readonly host="qgt-host-$$" lan="qgt-lan-$$" blan="qgt-blan-$$" guest="qgt-guest-$$"
readonly v4="http://169.254.169.254" v6="http://[fd00:ec2::254]"
made=()
daemon_pid=""
work_dir="$(mktemp -d "${TMPDIR:-/tmp}/qor-guard-test.XXXXXX")" || fail "cannot make a work directory"

# shellcheck disable=SC2317  # reached through the EXIT trap
cleanup() {
  local ns
  [[ -n "${daemon_pid}" ]] && kill "${daemon_pid}" 2>/dev/null && wait "${daemon_pid}" 2>/dev/null
  for ns in "${made[@]}"; do ip netns del "${ns}" 2>/dev/null; done
  rm -rf -- "${work_dir}"
}
trap cleanup EXIT

in_host() { ip netns exec "${host}" "$@"; }

for ns in "${host}" "${lan}" "${blan}" "${guest}"; do
  ip netns add "${ns}" 2>/dev/null || skip "cannot make the network namespace ${ns}"
  made+=("${ns}")
  ip -n "${ns}" link set lo up || fail "cannot bring lo up in ${ns}"
done
# Links inside the namespaces only; a name need not be unique beyond them.
{
  ip -n "${host}" link add up0 type veth peer name lan0 netns "${lan}" &&
    ip -n "${host}" link add br0 type bridge &&
    ip -n "${host}" link add port-lan type veth peer name lan0 netns "${blan}" &&
    ip -n "${host}" link add port-guest type veth peer name guest0 netns "${guest}" &&
    ip -n "${host}" link set port-lan master br0 && ip -n "${host}" link set port-guest master br0 &&
    ip -n "${host}" addr add 169.254.169.254/32 dev lo && ip -n "${host}" addr add fd00:ec2::254/128 dev lo &&
    ip -n "${host}" addr add 10.77.0.1/24 dev up0 && ip -n "${host}" addr add fd77::1/64 dev up0 nodad &&
    ip -n "${host}" addr add 10.79.0.1/24 dev br0 && ip -n "${host}" addr add fd79::1/64 dev br0 nodad &&
    ip -n "${lan}" addr add 10.77.0.2/24 dev lan0 && ip -n "${lan}" addr add fd77::2/64 dev lan0 nodad &&
    ip -n "${blan}" addr add 10.79.0.2/24 dev lan0 && ip -n "${blan}" addr add fd79::2/64 dev lan0 nodad &&
    ip -n "${guest}" addr add 10.79.0.3/24 dev guest0 && ip -n "${guest}" addr add fd79::3/64 dev guest0 nodad &&
    for link in up0 br0 port-lan port-guest; do ip -n "${host}" link set "${link}" up || exit 1; done &&
    ip -n "${lan}" link set lan0 up && ip -n "${blan}" link set lan0 up && ip -n "${guest}" link set guest0 up &&
    ip -n "${guest}" route add 169.254.169.254/32 via 10.79.0.1 &&
    ip -n "${guest}" -6 route add fd00:ec2::254/128 via fd79::1
} || fail "cannot build the network"
# The bridge forwards only once its ports have left the listening state.
ip -n "${host}" link set br0 type bridge forward_delay 0 stp_state 0 || fail "cannot set the bridge's delay"

# Not through in_host: a function in the background runs in a subshell of its own, whose pid
# $! would be, and ending that would leave the daemon running. `ip netns exec` execs in place.
ip netns exec "${host}" "${binary}" -listen '169.254.169.254:80,[fd00:ec2::254]:80' \
  >"${work_dir}/daemon.out" 2>"${work_dir}/daemon.err" &
daemon_pid=$!
wait_for_banners "${daemon_pid}" "${work_dir}/daemon.out" 2

# Who asks, and how: label|namespace|route to add there first (none: "-")|base URL. The
# neighbours' routes are the three ways of the LAN: on-link, a host route, an IPv6 route.
readonly clients=(
  "neighbour, uplink, on-link 169.254.0.0/16|${lan}|-4 route replace 169.254.0.0/16 dev lan0|${v4}"
  "neighbour, uplink, route via the host|${lan}|-4 route replace 169.254.169.254/32 via 10.77.0.1|${v4}"
  "neighbour, uplink, IPv6 route via the host|${lan}|-6 route replace fd00:ec2::254/128 via fd77::1|${v6}"
  "neighbour, bridge port, on-link 169.254.0.0/16|${blan}|-4 route replace 169.254.0.0/16 dev lan0|${v4}"
  "neighbour, bridge port, route via the host|${blan}|-4 route replace 169.254.169.254/32 via 10.79.0.1|${v4}"
  "neighbour, bridge port, IPv6 route via the host|${blan}|-6 route replace fd00:ec2::254/128 via fd79::1|${v6}"
  "guest on the bridge, IPv4|${guest}|-|${v4}"
  "guest on the bridge, IPv6|${guest}|-|${v6}"
  "the host itself, IPv4|${host}|-|${v4}"
  "the host itself, IPv6|${host}|-|${v6}"
)

# ask ROW: prints the HTTP status of a GET / from that client (000 for no answer).
ask() {
  local label ns route base code
  IFS='|' read -r label ns route base <<<"$1"
  # shellcheck disable=SC2086  # the words of the ip command
  [[ "${route}" == - ]] || ip -n "${ns}" ${route} || fail "${label}: cannot add the route"
  code="$(ip netns exec "${ns}" curl -s --globoff --noproxy '*' --connect-timeout 1 --max-time 3 \
    -o /dev/null -w '%{http_code}' "${base}/")"
  # shellcheck disable=SC2086
  [[ "${route}" == - ]] || ip -n "${ns}" ${route/ replace / del } >/dev/null 2>&1
  ip -n "${ns}" neigh flush all >/dev/null 2>&1
  echo "${code}"
}

# expect_clients WANT...: one word per row of `clients`, served (200) or refused (no answer).
expect_clients() {
  local i code want wrong=()
  for i in "${!clients[@]}"; do
    want="$1"
    shift
    code="$(ask "${clients[i]}")"
    if [[ "${want}" == served && "${code}" != 200 ]] || [[ "${want}" == refused && "${code}" != 000 ]]; then
      wrong+=("${clients[i]%%|*}: HTTP ${code}, want ${want}")
    fi
  done
  [[ ${#wrong[@]} -eq 0 ]] || fail "$(printf '%s; ' "${wrong[@]}")"
}

guard_tables() { in_host nft list tables | grep -c qor-imds-guard; }

# 1. Without a guard, every client is served: the LAN's three ways all work.
expect_clients served served served served served served served served served served
echo "ok: without a guard, both neighbours are served over every route, as are the guest and the host"

# 2. Guards on the uplink and on the neighbour's bridge port.
in_host "${guard}" start up0 || fail "start up0 failed"
in_host "${guard}" start port-lan || fail "start port-lan failed"
[[ "$(guard_tables)" == 6 ]] || fail "want three tables per guard: $(in_host nft list tables)"
expect_clients refused refused refused refused refused refused served served served served
echo "ok: guarded, neither neighbour is served over any route; the guest on the same bridge and the host are"

# The host no longer answers ARP for the address on a guarded link.
ip -n "${lan}" route replace 169.254.0.0/16 dev lan0
ip netns exec "${lan}" curl -s --connect-timeout 1 -o /dev/null "${v4}/"
entry="$(ip -n "${lan}" neigh show 169.254.169.254)"
ip -n "${lan}" route del 169.254.0.0/16 dev lan0
# The unanswered entry would hold the neighbour's next asks back for a while.
ip -n "${lan}" neigh flush all
[[ -n "${entry}" && "${entry}" != *lladdr* ]] || fail "the neighbour's ARP entry for 169.254.169.254: '${entry}'"
echo "ok: the host does not answer ARP for 169.254.169.254 on a guarded link (${entry})"

# status: loaded while all three tables and their chains are there, and missing, naming which,
# once a flush or a deleted table took them away (exit 1 with no unit known to be stopped, 3 when
# systemd says the instance's unit is inactive; either is not 0).
guard_status() { in_host "${guard}" status "$1" 2>&1; }
got="$(guard_status up0)" || fail "status of a loaded guard: exit $?: ${got}"
[[ "${got}" == "qor-imds-guard-up0: loaded (inet arp bridge):"* ]] || fail "status of a loaded guard: ${got}"
in_host nft delete table arp qor-imds-guard-port-lan || fail "cannot delete one table"
got="$(guard_status port-lan)" && fail "status with the arp table gone exited 0: ${got}"
[[ "${got}" == "qor-imds-guard-port-lan: missing: arp"* ]] || fail "status with the arp table gone: ${got}"
in_host nft flush ruleset || fail "cannot flush the namespace's ruleset"
got="$(guard_status up0)" && fail "status after a flush exited 0: ${got}"
[[ "${got}" == "qor-imds-guard-up0: missing: inet arp bridge"* ]] || fail "status after a flush: ${got}"
echo "ok: status says loaded, then which tables are missing after one is deleted and after a flush"
in_host "${guard}" start up0 && in_host "${guard}" start port-lan || fail "cannot load the guards again"

# A second start replaces the guard rather than adding to it.
in_host "${guard}" start up0 || fail "a second start of up0 failed"
[[ "$(guard_tables)" == 6 ]] || fail "a second start left: $(in_host nft list tables)"
echo "ok: starting a guard again replaces it"

# 3. What is refused before nft sees it: status 2, the ruleset untouched.
before="$(in_host nft list ruleset | sha256sum)"
bad_names=('' '.' '..' 'a/b' 'eth 0' 'up0"' 'x"; flush ruleset; "' 'up0 drop' 'abcdefghijklmnop' 'eth:0' 'é0')
for name in "${bad_names[@]}"; do
  in_host "${guard}" start "${name}" 2>"${work_dir}/err"
  status=$?
  [[ "${status}" -eq 2 ]] || fail "start '${name}': status ${status}, want 2"
  grep -q "is not an interface name" "${work_dir}/err" || fail "start '${name}' said: $(cat "${work_dir}/err")"
done
for addresses in '1.2.3.4; flush ruleset' '169.254.169.254/32' 'fd00::1 }' 'localhost' ' '; do
  QOR_IMDS_GUARD_ADDRESSES="${addresses}" in_host "${guard}" start eth9 2>"${work_dir}/err"
  status=$?
  [[ "${status}" -eq 2 ]] || fail "addresses '${addresses}': status ${status}, want 2"
done
in_host "${guard}" frobnicate up0 2>/dev/null
[[ $? -eq 2 ]] || fail "an unknown action is not a usage error"
[[ "$(in_host nft list ruleset | sha256sum)" == "${before}" ]] || fail "a refused start changed the ruleset"
echo "ok: ${#bad_names[@]} names that are no interface names, 5 address lists and an unknown action refused; the ruleset unchanged"

# 4. Stop takes all three tables away, and a stop of a guard that is not loaded succeeds.
in_host "${guard}" stop up0 || fail "stop up0 failed"
in_host "${guard}" stop port-lan || fail "stop port-lan failed"
[[ "$(guard_tables)" == 0 ]] || fail "after stop: $(in_host nft list tables)"
in_host "${guard}" stop up0 || fail "a second stop of up0 failed"
expect_clients served served served served served served served served served served
echo "ok: stopped, the guards leave no table and everyone is served again; stopping twice is no error"

# 5. Other addresses: only those named are guarded.
QOR_IMDS_GUARD_ADDRESSES="169.254.169.254" in_host "${guard}" start up0 || fail "start with one address failed"
[[ "$(ask "${clients[1]}")" == 000 && "$(ask "${clients[2]}")" == 200 ]] ||
  fail "with QOR_IMDS_GUARD_ADDRESSES=169.254.169.254, want IPv4 refused and IPv6 served"
in_host "${guard}" stop up0 || fail "stop up0 failed"
echo "ok: QOR_IMDS_GUARD_ADDRESSES names what is guarded"
echo "PASS: the guard"
