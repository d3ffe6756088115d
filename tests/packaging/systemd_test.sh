#!/usr/bin/env bash
# The Debian package under a real systemd: a Debian 12 tree booted with systemd as PID 1 in a
# container (systemd-nspawn, private network), the package installed with apt, and the unit's
# claims checked where they hold: started as Type=notify and enabled, the link and both
# addresses, the token handshake, no capability left while serving, the reason of a failed
# start at error priority in the journal, a status text, a restart after SIGKILL, SIGHUP and
# SIGTERM, the daemon back with link and addresses after the link is deleted, flushed or brought
# down (the time printed), a stopped daemon ended by the watchdog and back (the time printed),
# the link gone after a stop, an upgrade, and nothing left after remove and purge.
# Around it, a small network that the stage makes itself: the container's network namespace has
# an uplink to a LAN "neighbour" namespace and a link to a "guest" namespace that it routes to.
# The neighbour reaches the daemon until the guard is enabled as the README says, and never
# after; the host and the guest always do; a stopped service leaves unreachable routes, so that
# clients fail at once; remove and purge take the routes and the guard away.
#
# Usage: systemd_test.sh <directory holding the .deb> <version>
# `make package` (which `make test` runs first) builds the package into build/package.
# Exit status: 0 pass, 77 skipped (not root, a tool missing, no package built, or nspawn cannot
# boot a container here), else a failure.
# Every check prints "ok: NAME" or "FAIL: NAME: reason"; the stage goes on after a failed check
# where the container allows it, so one run names every check that fails.
#
# The tree comes from the Debian archive through mmdebstrap (the machine's apt sources) and is
# cached under QOR_SYSTEMD_TEST_CACHE (default /var/cache/qor-imds/nspawn), keyed by the suite
# and the package list, so only the first run (or one after the list changed) fetches it. Each
# run boots a copy; the cached tree is never booted.
#
# The container joins a network namespace that the stage makes (named after its PID, as are the
# neighbour's and the guest's), so nothing here touches the host's links, routes or firewall. The
# kernel may lack the dummy link type; the container then gets tests/e2e/ip_dummy_wrapper.sh as
# /usr/local/sbin/ip, which the unit's default PATH searches before /usr/bin.
set -u
set -o pipefail
here="$(cd -- "$(dirname -- "$(readlink -f -- "$0")")" && pwd)"
readonly here
# shellcheck source-path=SCRIPTDIR source=../testing/netns_lib.sh
source "${here}/../testing/netns_lib.sh"

readonly suite="bookworm"
readonly tree_packages="systemd,systemd-sysv,dbus,iproute2,curl,procps,kmod,libssl3,libsystemd0,libcap2,nftables"
readonly v4_base="http://169.254.169.254"
readonly v6_base="http://[fd00:ec2::254]"
# The unit's bounding set, CAP_NET_BIND_SERVICE (10) and CAP_NET_ADMIN (12), as /proc shows it.
readonly unit_bounding_set="0000000000001400"
readonly no_caps="0000000000000000"
readonly bad_listen="no-port"
readonly bad_listen_error="Error parsing listen addresses: invalid address '${bad_listen}': address ${bad_listen}: missing port in address"
readonly service="qor-imds.service"
# The small network: namespaces and links named after this run, addresses private to them.
readonly host_ns="qor-host-$$" lan_ns="qor-lan-$$" guest_ns="qor-guest-$$"
readonly uplink="qup$$" lan_link="qlan$$" guest_link="qgh$$" guest_end="qgg$$"
readonly host_lan4="10.77.0.1" lan4="10.77.0.2" host_lan6="fd77::1" lan6="fd77::2"
readonly host_guest4="10.78.0.1" guest4="10.78.0.2" host_guest6="fd78::1" guest6="fd78::2"
readonly guard="qor-imds-guard@${uplink}.service"
# Bounds of every wait, in seconds of the stage's own clock (bash's SECONDS), whatever each
# round of polling costs.
readonly boot_wait=90
readonly restart_wait=30
readonly status_wait=15
readonly shutdown_wait=30

cache_root="${QOR_SYSTEMD_TEST_CACHE:-/var/cache/qor-imds/nspawn}"
run_dir=""
nspawn_pid=""
ct_pid=""
failed_checks=()
made_netns=()

# What the container says about the service, for the reader of a failure.
dump_service() {
  [[ -n "${ct_pid}" ]] || return 0
  echo "----- systemctl status ${service} -----" >&2
  in_ct systemctl status --no-pager --lines=0 "${service}" >&2 2>&1
  echo "----- journalctl -u ${service} (last 30) -----" >&2
  in_ct journalctl --no-pager -o short-monotonic -n 30 -u "${service}" >&2 2>&1
}

# What `fail` shows besides its reason (it ends the whole stage, or inside `check` one check):
# the service's state and the end of the container's console.
dump_logs() {
  dump_service
  if [[ -n "${run_dir}" && -s "${run_dir}/console.log" ]]; then
    echo "----- container console (last 20) -----" >&2
    tail -n 20 -- "${run_dir}/console.log" >&2
  fi
}

# check NAME FUNCTION: runs one named check in a subshell, where `fail` ends only that check.
check() {
  local name="$1" function="$2" start=${SECONDS}
  if ("${function}"); then
    echo "ok: ${name} ($((SECONDS - start)) s)"
  else
    echo "FAIL: ${name}" >&2
    failed_checks+=("${name}")
  fi
}

# shellcheck disable=SC2317  # reached through the EXIT trap
cleanup() {
  local deadline
  if [[ -n "${ct_pid}" ]] && kill -0 "${ct_pid}" 2>/dev/null; then
    # SIGRTMIN+4 asks systemd as PID 1 for an orderly power-off.
    kill -s RTMIN+4 "${ct_pid}" 2>/dev/null
  fi
  if [[ -n "${nspawn_pid}" ]]; then
    deadline=$((SECONDS + shutdown_wait))
    while ((SECONDS < deadline)); do
      kill -0 "${nspawn_pid}" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "${nspawn_pid}" 2>/dev/null; then
      echo "the container did not power off within ${shutdown_wait} s: killing it" >&2
      [[ -n "${ct_pid}" ]] && kill -s KILL "${ct_pid}" 2>/dev/null
      kill -s KILL "${nspawn_pid}" 2>/dev/null
    fi
    wait "${nspawn_pid}" 2>/dev/null
  fi
  local ns
  for ns in "${made_netns[@]}"; do
    ip netns del "${ns}" 2>/dev/null
  done
  [[ -n "${run_dir}" ]] && rm -rf --one-file-system -- "${run_dir}"
}

# Runs a command inside the container, with a clean environment.
in_ct() {
  nsenter -t "${ct_pid}" -a -- env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 TERM=dumb SYSTEMD_PAGER=cat SYSTEMD_COLORS=0 DEBIAN_FRONTEND=noninteractive "$@"
}

# curl (netns_lib.sh's http and handshake) runs inside the container.
curl_prefix=(in_ct)

# The handshake, then the same path without a token: 400.
handshake_and_refusal() {
  handshake "$1"
  http "$1/latest/meta-data"
  expect_http "GET $1/latest/meta-data without a token" 400 ""
}

# apt-get ARGS... in the container; its output is shown only when it fails.
apt_get() {
  local log="${run_dir}/apt.log"
  in_ct apt-get -y -q "$@" >"${log}" 2>&1 || { cat -- "${log}" >&2; fail "apt-get $* failed"; }
}

unit_property() {
  in_ct systemctl show -p "$1" --value "${service}"
}

main_pid() {
  unit_property MainPID
}

# Waits until the service is active with a main process other than `old` (0 for any), and
# leaves that process in new_pid.
wait_for_main_pid() {
  local old="$1" label="$2" deadline
  deadline=$((SECONDS + restart_wait))
  while ((SECONDS < deadline)); do
    new_pid="$(main_pid)"
    if [[ "${new_pid}" =~ ^[1-9][0-9]*$ && "${new_pid}" != "${old}" &&
          "$(in_ct systemctl is-active "${service}")" == active ]]; then
      return 0
    fi
    sleep 0.1
  done
  fail "${label}: no new active main process within ${restart_wait} s (MainPID ${new_pid:-?}, $(in_ct systemctl is-active "${service}"))"
}

# Brings the service back to serving after a check that may have left it stopped or failed.
ensure_serving() {
  [[ "$(in_ct systemctl is-active "${service}")" == active ]] && return 0
  in_ct systemctl reset-failed "${service}" >/dev/null 2>&1
  in_ct systemctl start "${service}" || fail "cannot start ${service} again"
  wait_for_main_pid 0 "start again"
}

# The link's addresses but the IPv6 link-local one, which the kernel gives every link it brings up.
link_addresses() {
  in_ct /bin/ip -o addr show dev "${link_name}" 2>/dev/null | awk '$4 !~ /^fe80:/ { print $4 }' |
    sort | paste -sd' ' -
}

# --- the tree -----------------------------------------------------------------------------------

# Makes (once per package list) and prints the cached tree.
cached_tree() {
  local key tree building
  key="$(printf '%s\n' "${suite}" minbase "${tree_packages}" "$(dpkg --print-architecture)" |
    sha256sum | cut -c1-16)"
  tree="${cache_root}/${suite}-${key}"
  mkdir -p -- "${cache_root}" || fail "cannot make ${cache_root}"
  exec {lock_fd}>"${cache_root}/.lock" || fail "cannot open the cache lock"
  flock -w 900 "${lock_fd}" || fail "another run held the tree cache for 15 minutes"
  if [[ ! -f "${tree}/.complete" ]]; then
    # Trees of older package lists are of no further use.
    rm -rf --one-file-system -- "${cache_root:?}/${suite}"-* "${cache_root}"/building.*
    building="$(mktemp -d "${cache_root}/building.XXXXXX")" || fail "cannot make a build directory"
    echo "making the ${suite} tree (${tree_packages}) in ${tree}" >&2
    mmdebstrap --quiet --variant=minbase --include="${tree_packages}" "${suite}" "${building}/tree" >&2 ||
      fail "mmdebstrap could not make the ${suite} tree (are the machine's apt sources reachable?)"
    mv -- "${building}/tree" "${tree}" && rmdir -- "${building}" || fail "cannot move the tree into the cache"
    touch -- "${tree}/.complete" || fail "cannot mark the tree complete"
  fi
  exec {lock_fd}>&-
  echo "${tree}"
}

# --- the network --------------------------------------------------------------------------------

# Makes the three namespaces and their links: the container's ("host") with an uplink to the
# neighbour and a link to the guest, as a host with a LAN and a routed container would have. The
# host's default routes lead to the LAN, so that a client the unreachable routes did not stop
# would go there. Addresses without duplicate-address detection: nobody else is on these links.
make_network() {
  local ns
  for ns in "${host_ns}" "${lan_ns}" "${guest_ns}"; do
    ip netns add "${ns}" 2>/dev/null || skip "cannot make the network namespace ${ns} ('ip netns add' refused)"
    made_netns+=("${ns}")
    ip -n "${ns}" link set lo up || fail "cannot bring lo up in ${ns}"
  done
  ip -n "${host_ns}" link add "${uplink}" type veth peer name "${lan_link}" netns "${lan_ns}" &&
    ip -n "${host_ns}" link add "${guest_link}" type veth peer name "${guest_end}" netns "${guest_ns}" ||
    fail "cannot make the veth pairs"
  ip -n "${host_ns}" addr add "${host_lan4}/24" dev "${uplink}" &&
    ip -n "${host_ns}" addr add "${host_lan6}/64" dev "${uplink}" nodad &&
    ip -n "${host_ns}" addr add "${host_guest4}/24" dev "${guest_link}" &&
    ip -n "${host_ns}" addr add "${host_guest6}/64" dev "${guest_link}" nodad &&
    ip -n "${lan_ns}" addr add "${lan4}/24" dev "${lan_link}" &&
    ip -n "${lan_ns}" addr add "${lan6}/64" dev "${lan_link}" nodad &&
    ip -n "${guest_ns}" addr add "${guest4}/24" dev "${guest_end}" &&
    ip -n "${guest_ns}" addr add "${guest6}/64" dev "${guest_end}" nodad || fail "cannot address the links"
  ip -n "${host_ns}" link set "${uplink}" up && ip -n "${host_ns}" link set "${guest_link}" up &&
    ip -n "${lan_ns}" link set "${lan_link}" up && ip -n "${guest_ns}" link set "${guest_end}" up ||
    fail "cannot bring the links up"
  ip -n "${guest_ns}" route add default via "${host_guest4}" &&
    ip -n "${guest_ns}" -6 route add default via "${host_guest6}" &&
    ip -n "${host_ns}" route add default via "${lan4}" &&
    ip -n "${host_ns}" -6 route add default via "${lan6}" || fail "cannot add the default routes"
}

# The neighbour's ways to the two addresses: a 169.254.0.0/16 on-link route (as zeroconf adds
# one), a host route via this host's uplink address, and an IPv6 route via it.
readonly lan_routes=(
  "on-link 169.254.0.0/16|${v4_base}|-4 route replace 169.254.0.0/16 dev ${lan_link}"
  "169.254.169.254 via ${host_lan4}|${v4_base}|-4 route replace 169.254.169.254/32 via ${host_lan4}"
  "fd00:ec2::254 via ${host_lan6}|${v6_base}|-6 route replace fd00:ec2::254/128 via ${host_lan6}"
)

# lan_put ROUTE: in the neighbour's namespace, with only that route of the three in place, a
# token PUT; leaves curl's status in lan_status and the HTTP status (000: none) in lan_http. Its
# ARP cache starts empty, so that the on-link route must ask for the address.
lan_put() {
  local route="$1"
  # shellcheck disable=SC2086  # the words of the ip command
  ip -n "${lan_ns}" ${route} || fail "cannot add the neighbour's route: ${route}"
  lan_http="$(ip netns exec "${lan_ns}" curl -s --globoff --noproxy '*' --connect-timeout 2 --max-time 4 \
    -o /dev/null -w '%{http_code}' -X PUT -H "${token_ttl_header}" "${base}/latest/api/token")"
  lan_status=$?
  # shellcheck disable=SC2086
  ip -n "${lan_ns}" ${route/ replace / del } >/dev/null 2>&1
  ip -n "${lan_ns}" neigh flush dev "${lan_link}" >/dev/null 2>&1
}

# neighbour_is WANT: over each of the neighbour's routes, a token (WANT=served) or no answer at
# all (WANT=refused); every route is tried, and each one that differs is named.
neighbour_is() {
  local want="$1" row label base route wrong=()
  for row in "${lan_routes[@]}"; do
    IFS='|' read -r label base route <<<"${row}"
    lan_put "${route}"
    if [[ "${want}" == served && "${lan_http}" != 200 ]]; then
      wrong+=("${label}: HTTP ${lan_http}, curl status ${lan_status}")
    elif [[ "${want}" == refused && ( "${lan_status}" -eq 0 || "${lan_http}" != 000 ) ]]; then
      wrong+=("${label}: answered HTTP ${lan_http}")
    else
      echo "  neighbour over ${label}: ${want} (HTTP ${lan_http}, curl status ${lan_status})"
    fi
  done
  [[ ${#wrong[@]} -eq 0 ]] || fail "the neighbour is not ${want}: ${wrong[*]}"
}

# The token handshake of the guest, through the host it is routed by.
guest_handshakes() {
  curl_prefix=(ip netns exec "${guest_ns}")
  handshake "${v4_base}"
  handshake "${v6_base}"
  curl_prefix=(in_ct)
}

guard_tables() {
  in_ct nft list tables 2>/dev/null | grep -c 'qor-imds-guard' || true
}

unreachable_routes() {
  { in_ct /bin/ip -4 route show type unreachable; in_ct /bin/ip -6 route show type unreachable; } |
    awk '{ print $2 }' | sort | paste -sd' ' -
}

# --- the checks ---------------------------------------------------------------------------------

installed_and_started() {
  [[ "$(in_ct systemctl is-enabled "${service}")" == enabled ]] ||
    fail "is-enabled: $(in_ct systemctl is-enabled "${service}")"
  [[ "$(in_ct systemctl is-active "${service}")" == active ]] ||
    fail "is-active: $(in_ct systemctl is-active "${service}")"
  [[ "$(unit_property Type)" == notify ]] || fail "Type is $(unit_property Type), want notify"
  [[ "$(unit_property NRestarts)" == 0 ]] || fail "restarted $(unit_property NRestarts) times after install"
}

link_and_addresses() {
  local got
  got="$(link_addresses)"
  [[ "${got}" == "169.254.169.254/32 fd00:ec2::254/128" ]] ||
    fail "addresses on ${link_name}: '${got}', want 169.254.169.254/32 and fd00:ec2::254/128"
  [[ "$(in_ct /bin/ip -o link show dev "${link_name}")" =~ [\<,]UP[,\>] ]] || fail "${link_name} is not up"
}

handshake_v4() { handshake_and_refusal "${v4_base}"; }
handshake_v6() { handshake_and_refusal "${v6_base}"; }

no_capabilities_while_serving() {
  local pid status field want got
  pid="$(main_pid)"
  [[ "${pid}" =~ ^[1-9][0-9]*$ ]] || fail "no main process (MainPID '${pid}')"
  status="$(in_ct cat "/proc/${pid}/status")" || fail "cannot read /proc/${pid}/status"
  [[ "$(awk '/^Uid:/ { print $2 }' <<<"${status}")" != 0 ]] || fail "the daemon runs as root"
  for field in CapInh:${no_caps} CapPrm:${no_caps} CapEff:${no_caps} CapAmb:${no_caps} \
               CapBnd:${unit_bounding_set}; do
    want="${field#*:}"
    got="$(awk -v key="${field%%:*}:" '$1 == key { print $2 }' <<<"${status}")"
    [[ "${got}" == "${want}" ]] || fail "${field%%:*} of the serving daemon is ${got}, want ${want}"
  done
}

status_text() {
  local deadline text
  handshake "${v4_base}"
  handshake "${v6_base}"
  deadline=$((SECONDS + status_wait))
  while ((SECONDS < deadline)); do
    text="$(unit_property StatusText)"
    [[ -n "${text}" ]] && break
    sleep 0.1
  done
  [[ -n "${text}" ]] || fail "no STATUS= text within ${status_wait} s of six requests"
  [[ "$(in_ct systemctl status --no-pager --lines=0 "${service}")" == *"Status: \"${text}\""* ]] ||
    fail "systemctl status shows no Status: line for '${text}'"
  echo "status text: ${text}"
}

# restart_after SIGNAL: the signal to the main process leads to a new one that serves.
restart_after() {
  local signal="$1" old
  ensure_serving
  old="$(main_pid)"
  in_ct kill -s "${signal}" "${old}" || fail "cannot send SIG${signal} to ${old}"
  wait_for_main_pid "${old}" "after SIG${signal}"
  handshake "${v4_base}"
}
# serving_again OLD LABEL: waits until a main process other than OLD is active, the link has both
# addresses and both answer GET /; prints how long that took since the stage's clock read
# `since` (EPOCHREALTIME), for the figures the unit's comments give.
serving_again() {
  local old="$1" label="$2" bound="$3" deadline pid elapsed
  deadline=$((SECONDS + bound))
  while ((SECONDS < deadline)); do
    pid="$(main_pid)"
    if [[ "${pid}" =~ ^[1-9][0-9]*$ && "${pid}" != "${old}" &&
          "$(in_ct systemctl is-active "${service}")" == active &&
          "$(link_addresses)" == "169.254.169.254/32 fd00:ec2::254/128" ]] &&
       in_ct curl -sf --globoff --noproxy '*' --max-time 1 -o /dev/null "${v4_base}/" &&
       in_ct curl -sf --globoff --noproxy '*' --max-time 1 -o /dev/null "${v6_base}/"; then
      elapsed="$(awk -v a="${since}" -v b="${EPOCHREALTIME}" 'BEGIN { printf "%.2f", b - a }')"
      echo "  ${label}: serving again on both addresses after ${elapsed} s"
      return 0
    fi
    sleep 0.1
  done
  fail "${label}: not serving again within ${bound} s (MainPID ${pid:-?}, $(in_ct systemctl is-active "${service}"), addresses '$(link_addresses)')"
}

# link_change IP-ARGS... : the change to the link under the running service makes the daemon
# end with status 1 and its reason at error priority; the restart serves again, link and both
# addresses, within about RestartSec.
link_change() {
  local old reason since lines deadline
  ensure_serving
  old="$(main_pid)"
  reason="$1"
  shift
  since="${EPOCHREALTIME}"
  in_ct /bin/ip "$@" || fail "ip $* failed"
  serving_again "${old}" "ip $*" "${restart_wait}"
  deadline=$((SECONDS + status_wait))
  while ((SECONDS < deadline)); do
    lines="$(in_ct journalctl --no-pager -o cat -p err -u "${service}" _PID="${old}")"
    [[ "${lines}" == *"Network link lost: ${reason}"* ]] && break
    sleep 0.1
  done
  [[ "${lines}" == *"Network link lost: ${reason}; exiting so that it is set up again"* ]] ||
    fail "after ip $*, the journal at error priority lacks 'Network link lost: ${reason}': ${lines:-nothing}"
  echo "  journal: ${lines##*$'\n'}"
}
link_deleted() { link_change "${link_name} is gone" link del "${link_name}"; }
link_flushed() {
  link_change "address 169.254.169.254 is no longer on ${link_name}" addr flush dev "${link_name}"
}
link_down() { link_change "${link_name} is down" link set "${link_name}" down; }

# A stopped daemon is alive and serves nobody: the watchdog's missed ping aborts it (SIGCONT
# after SIGABRT, so that a stopped one ends), and the restart serves again.
stopped_daemon_restarted_by_watchdog() {
  local old since
  ensure_serving
  old="$(main_pid)"
  since="${EPOCHREALTIME}"
  in_ct systemctl kill -s SIGSTOP "${service}" || fail "systemctl kill -s SIGSTOP failed"
  serving_again "${old}" "SIGSTOP" $((restart_wait + 30))
  in_ct journalctl --no-pager -o cat -u "${service}" | grep -qF "Watchdog timeout" ||
    fail "the journal does not say that the watchdog ended the stopped daemon"
  handshake "${v4_base}"
}

restart_after_sigkill() { restart_after KILL; }
restart_after_sighup() { restart_after HUP; }
restart_after_sigterm() { restart_after TERM; }

# A start that fails on a bad listen list names its reason at error priority, without a
# timestamp of its own (the journal keeps the time).
failed_start_reason_at_error_priority() {
  local dropin_dir=/etc/systemd/system/${service}.d lines deadline
  in_ct mkdir -p "${dropin_dir}" || fail "cannot make ${dropin_dir}"
  printf '[Service]\nExecStart=\nExecStart=/usr/sbin/qor-imds -init -listen %s\n' "${bad_listen}" |
    in_ct tee "${dropin_dir}/bad-listen.conf" >/dev/null || fail "cannot write the drop-in"
  in_ct systemctl daemon-reload || fail "daemon-reload failed"
  in_ct systemctl restart "${service}" >/dev/null 2>&1 && fail "a start with -listen ${bad_listen} succeeded"
  deadline=$((SECONDS + status_wait))
  while ((SECONDS < deadline)); do
    lines="$(in_ct journalctl --no-pager -o cat -p err -u "${service}")"
    [[ "${lines}" == *"${bad_listen_error}"* ]] && break
    sleep 0.1
  done
  in_ct rm -rf "${dropin_dir}"
  in_ct systemctl daemon-reload
  in_ct systemctl reset-failed "${service}" >/dev/null 2>&1
  grep -qxF -- "${bad_listen_error}" <<<"${lines}" ||
    fail "journalctl -p err -u ${service} lacks the line '${bad_listen_error}'; it shows: ${lines:-nothing}"
  echo "journalctl -p err -u ${service}:"
  sed 's/^/  /' <<<"${lines}"
  ensure_serving
}

stop_removes_link() {
  local post before
  ensure_serving
  before="$(unit_property ExecStopPost)"
  in_ct systemctl stop "${service}" || fail "systemctl stop failed"
  [[ "$(in_ct systemctl is-active "${service}")" == inactive ]] ||
    fail "after stop: $(in_ct systemctl is-active "${service}"), want inactive"
  in_ct /bin/ip link show dev "${link_name}" >/dev/null 2>&1 && fail "${link_name} is still there after stop"
  # systemd's record of the ExecStopPost= command: a new run, for this stop, that succeeded.
  post="$(unit_property ExecStopPost)"
  [[ "${post}" != "${before}" && "${post}" == *"argv[]=/usr/sbin/qor-imds -deinit ;"*"code=exited ; status=0 }"* ]] ||
    fail "-deinit did not run or failed after stop: ${post}"
  in_ct systemctl start "${service}" || fail "cannot start ${service} after stop"
  wait_for_main_pid 0 "start after stop"
}

upgrade() {
  local old version
  ensure_serving
  old="$(main_pid)"
  apt_get install --no-install-recommends "/var/cache/qor-test/${upgrade_deb##*/}"
  version="$(in_ct dpkg-query -W -f '${Version}' qor-imds)"
  [[ "${version}" == "${upgrade_version}" ]] || fail "installed version ${version}, want ${upgrade_version}"
  wait_for_main_pid "${old}" "after the upgrade"
  [[ "$(in_ct systemctl is-enabled "${service}")" == enabled ]] || fail "not enabled after the upgrade"
  [[ "$(link_addresses)" == "169.254.169.254/32 fd00:ec2::254/128" ]] || fail "the link lacks its addresses after the upgrade"
  [[ "$(in_ct systemctl is-active "${guard}")" == active && "$(guard_tables)" == 3 ]] ||
    fail "the guard did not outlast the upgrade"
  handshake "${v4_base}"
  handshake "${v6_base}"
}

# leftovers PATH...: none of the paths is in the container, nor is the link, an unreachable
# route or a guard's table.
leftovers() {
  local found
  # shellcheck disable=SC2016  # expanded by the container's shell
  found="$(in_ct sh -c 'for p; do if [ -e "$p" ] || [ -L "$p" ]; then echo "$p"; fi; done' sh "$@")"
  in_ct /bin/ip link show dev "${link_name}" >/dev/null 2>&1 && found+=" link ${link_name}"
  [[ -z "$(unreachable_routes)" ]] || found+=" unreachable routes $(unreachable_routes)"
  [[ "$(guard_tables)" == 0 ]] || found+=" $(guard_tables) guard tables"
  [[ -z "${found}" ]] || fail "left behind: ${found//$'\n'/ }"
}

remove() {
  apt_get remove qor-imds
  [[ "$(in_ct systemctl is-active "${service}")" != active ]] || fail "still active after remove"
  [[ "$(in_ct systemctl is-active "${guard}")" != active ]] || fail "${guard} still active after remove"
  leftovers "${package_files[@]}"
}

purge() {
  apt_get purge qor-imds
  local status
  status="$(in_ct dpkg-query -W -f '${Status}' qor-imds 2>/dev/null)"
  [[ -z "${status}" || "${status}" == *" not-installed" ]] || fail "dpkg still knows qor-imds: ${status}"
  [[ "$(unit_property LoadState)" == not-found ]] || fail "systemd still loads ${service} ($(unit_property LoadState))"
  # Enablement (and the mask that remove leaves) and what a dynamic user could have kept.
  leftovers "${package_files[@]}" /etc/systemd/system/${service} \
    /etc/systemd/system/multi-user.target.wants/${service} \
    /etc/systemd/system/multi-user.target.wants/${guard} \
    /etc/systemd/system/nftables.service.wants/${guard} \
    /var/lib/systemd/deb-systemd-helper-enabled/${service}.dsh-also \
    /var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/${service} \
    /var/lib/systemd/deb-systemd-helper-masked/${service} \
    /var/lib/private/qor-imds /run/systemd/dynamic-uid/direct:qor-imds
}

# Without the guard, the neighbour is served: the problem the guard is for, and proof that the
# neighbour's routes of the checks after this one really lead to the daemon.
neighbour_served_without_guard() {
  [[ "$(guard_tables)" == 0 ]] || fail "a guard is loaded before any was enabled"
  neighbour_is served
}

# The guard enabled with the README's command: the neighbour is refused on every route (the host
# no longer answers ARP for the address on the uplink), while the host and the guest are served.
guard_keeps_the_lan_out() {
  in_ct systemctl enable --now "${guard}" >/dev/null 2>&1 || fail "systemctl enable --now ${guard} failed"
  [[ "$(in_ct systemctl is-active "${guard}")" == active ]] || fail "${guard} is $(in_ct systemctl is-active "${guard}")"
  [[ "$(guard_tables)" == 3 ]] || fail "want the guard's inet, arp and bridge tables: $(in_ct nft list tables)"
  neighbour_is refused
  ip -n "${lan_ns}" route replace 169.254.0.0/16 dev "${lan_link}" &&
    ip netns exec "${lan_ns}" curl -s --connect-timeout 1 -o /dev/null "${v4_base}/" >/dev/null 2>&1
  local entry
  entry="$(ip -n "${lan_ns}" neigh show 169.254.169.254 dev "${lan_link}")"
  ip -n "${lan_ns}" route del 169.254.0.0/16 dev "${lan_link}"
  [[ "${entry}" != *lladdr* ]] || fail "the host still answers ARP for 169.254.169.254 on ${uplink}: ${entry}"
  handshake "${v4_base}"
  handshake "${v6_base}"
  guest_handshakes
}

# An instance name that is no interface name (here one that would end the rule and flush the
# whole ruleset) is refused before nft sees it, and the guard already loaded stays.
guard_refuses_other_names() {
  local unit
  unit="$(in_ct systemd-escape --template=qor-imds-guard@.service 'x"; flush ruleset; "')"
  in_ct systemctl start "${unit}" >/dev/null 2>&1 && fail "${unit} started"
  [[ "$(guard_tables)" == 3 ]] || fail "the guard's tables changed: $(in_ct nft list tables)"
  in_ct journalctl --no-pager -o cat -u "${unit}" | grep -qF "is not an interface name" ||
    fail "the journal of ${unit} does not say why it failed"
  in_ct systemctl reset-failed "${unit}" >/dev/null 2>&1
}

# --- the health check and the guard against nftables ----------------------------------------

readonly check_bin=/usr/bin/qor-imds-check
readonly guard_script=/usr/libexec/qor-imds/qor-imds-guard
readonly stranger_page='HTTP/1.1 200 OK\r\nServer: stranger\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello'
# What the check says of another server that answers with stranger_page.
readonly stranger_verdict="FAIL: PUT /latest/api/token: not qor-imds's answer: the body \"hello\" is no token"

# run_check ARGS...: qor-imds-check in the container; its status in check_status, its report in
# check_out.
run_check() {
  check_out="$(in_ct "${check_bin}" "$@" 2>&1)"
  check_status=$?
}

# A bare connection to the address, as a tcpSocket probe makes one: its status.
bare_connect() {
  in_ct timeout 5 bash -c 'exec 3<>/dev/tcp/169.254.169.254/80'
}

# start_stranger NAMESPACE ADDRESS:PORT: another server there (this machine's
# systemd-socket-activate, which execs in place under `ip netns exec`), answering every
# connection with stranger_page; its pid in stranger_pid, ended by stop_stranger.
start_stranger() {
  local deadline
  ip netns exec "$1" systemd-socket-activate -l "$2" --inetd -a \
    sh -c "printf '${stranger_page}'; cat >/dev/null" >"${run_dir}/stranger.log" 2>&1 &
  stranger_pid=$!
  deadline=$((SECONDS + status_wait))
  until grep -q '^Listening on' "${run_dir}/stranger.log" 2>/dev/null; do
    ((SECONDS < deadline)) && kill -0 "${stranger_pid}" 2>/dev/null ||
      fail "the stranger did not listen on $2: $(cat "${run_dir}/stranger.log")"
    sleep 0.05
  done
}
stop_stranger() {
  [[ -n "${stranger_pid:-}" ]] || return 0
  kill "${stranger_pid}" 2>/dev/null
  wait "${stranger_pid}" 2>/dev/null
  stranger_pid=""
}

# The check passes against the service on both addresses, each time from a loopback address of
# its own rather than from the metadata address that the host's processes share.
check_passes_against_the_service() {
  local row address source
  ensure_serving
  for row in "169.254.169.254:80|127.128." "[fd00:ec2::254]:80|::1,"; do
    IFS='|' read -r address source <<<"${row}"
    run_check -address "${address}"
    [[ ${check_status} -eq 0 && "${check_out}" == "ok: qor-imds answers on ${address} ("* ]] ||
      fail "qor-imds-check -address ${address}: status ${check_status}: ${check_out}"
    [[ "${check_out}" == *"  connect "*" from ${source}"* ]] ||
      fail "qor-imds-check -address ${address} did not connect from ${source}: ${check_out}"
    sed 's/^/  /' <<<"${check_out}"
  done
}

# The check takes nothing of the host's allowance: the host's five requests of a second, then the
# check passes, then the host's sixth is refused, so the whole ran within that second and the
# check's two counted requests were another address's. A second that ends in between proves
# nothing and is tried again.
check_spares_the_hosts_allowance() {
  local try args=() codes sixth
  ensure_serving
  for ((try = 0; try < 5; try++)); do args+=(-o /dev/null "${v4_base}/"); done
  for ((try = 1; try <= 5; try++)); do
    codes="$(in_ct curl -s --noproxy '*' --max-time 5 -w '%{http_code} ' "${args[@]}")"
    run_check
    sixth="$(in_ct curl -s --noproxy '*' --max-time 5 -o /dev/null -w '%{http_code}' "${v4_base}/")"
    [[ ${check_status} -eq 0 ]] ||
      fail "the check failed after the host's requests (${codes}): ${check_out}"
    if [[ "${sixth}" == 429 ]]; then
      echo "the host's five requests: ${codes}; the check: ok; the host's sixth: 429 (try ${try})"
      return 0
    fi
  done
  fail "no second held the host's five requests, the check and a sixth in 5 tries"
}

# A daemon that is stopped (SIGSTOP) still has its connections completed by the kernel, so a
# bare connection succeeds; the check names the token request's time-out. A stopped service
# leaves the unreachable route, which the check names.
check_fails_against_a_stopped_daemon() {
  local pid bare
  ensure_serving
  pid="$(main_pid)"
  in_ct kill -s STOP "${pid}" || fail "cannot stop ${pid}"
  run_check -timeout 500ms
  bare_connect
  bare=$?
  in_ct kill -s CONT "${pid}"
  [[ ${check_status} -eq 1 && "${check_out}" == "FAIL: PUT /latest/api/token: no answer within the time limit of 500 ms: the connection was accepted, but nothing answered"* ]] ||
    fail "against a stopped daemon: status ${check_status}: ${check_out}"
  [[ ${bare} -eq 0 ]] || fail "a bare connection to the stopped daemon failed (${bare}); the kernel should complete it"
  echo "stopped daemon: a bare connection succeeds; $(head -n 1 <<<"${check_out}")"
  in_ct systemctl stop "${service}" || fail "systemctl stop failed"
  run_check
  ensure_serving
  [[ ${check_status} -eq 1 && "${check_out}" == "FAIL: connect: no route to host 169.254.169.254 "* ]] ||
    fail "against a stopped service: status ${check_status}: ${check_out}"
  echo "stopped service: $(head -n 1 <<<"${check_out}")"
}

# Another server answers in the daemon's place, in the two ways a Kubernetes node meets one: a
# DNAT in front of the address to a server elsewhere (what a pod's hostPort makes, while the
# daemon serves), and a server that listens on the address itself (the service stopped, its link
# gone). A bare connection succeeds against both; the check fails and says whose answer it was.
check_fails_against_a_stranger() {
  local bare
  trap 'stop_stranger; in_ct nft delete table ip qor-test-dnat >/dev/null 2>&1; ip -n "${host_ns}" addr del 169.254.169.254/32 dev lo >/dev/null 2>&1' EXIT
  ensure_serving
  start_stranger "${guest_ns}" "${guest4}:8080"
  printf '%s\n' 'table ip qor-test-dnat {' ' chain output {' '  type nat hook output priority -100;' \
    "  ip daddr 169.254.169.254 tcp dport 80 dnat to ${guest4}:8080" ' }' '}' | in_ct nft -f - ||
    fail "cannot add the DNAT"
  run_check
  bare_connect
  bare=$?
  # A short time limit still leaves the second source the most of it: the connect step says so,
  # whatever the stranger, started per connection, manages in what is left.
  local short_out short_status
  short_out="$(in_ct "${check_bin}" -timeout 200ms 2>&1)"
  short_status=$?
  in_ct nft delete table ip qor-test-dnat || fail "cannot delete the DNAT"
  stop_stranger
  [[ ${check_status} -eq 1 && "${check_out}" == "${stranger_verdict}"* ]] ||
    fail "behind a DNAT: status ${check_status}: ${check_out}"
  [[ "${check_out}" == *" from 169.254.169.254, after none from 127.128."*" within 250 ms: what is sent from a loopback address is dropped"* ]] ||
    fail "behind a DNAT, the connect step does not say that its loopback source got nowhere: ${check_out}"
  [[ ${short_status} -eq 1 &&
    "${short_out}" == *" from 169.254.169.254, after none from 127.128."*" within 50 ms: "* ]] ||
    fail "behind a DNAT with -timeout 200ms: status ${short_status}: ${short_out}"
  [[ ${bare} -eq 0 ]] || fail "a bare connection through the DNAT failed (${bare})"
  echo "behind a DNAT: a bare connection succeeds; the check:"
  sed 's/^/  /' <<<"${check_out}"
  run_check
  [[ ${check_status} -eq 0 ]] || fail "without the DNAT the check fails: ${check_out}"

  in_ct systemctl stop "${service}" || fail "systemctl stop failed"
  ip -n "${host_ns}" addr add 169.254.169.254/32 dev lo || fail "cannot put the address on lo"
  start_stranger "${host_ns}" "169.254.169.254:80"
  run_check
  bare_connect
  bare=$?
  stop_stranger
  ip -n "${host_ns}" addr del 169.254.169.254/32 dev lo
  ensure_serving
  [[ ${check_status} -eq 1 && "${check_out}" == "${stranger_verdict}"* ]] ||
    fail "against a listener on the address: status ${check_status}: ${check_out}"
  [[ ${bare} -eq 0 ]] || fail "a bare connection to the listener failed (${bare})"
  echo "a listener on the address: a bare connection succeeds; $(head -n 1 <<<"${check_out}")"
}

# The timer that doc/operating.md shows, as written there: its service runs the check as a
# dynamic user and passes against the daemon, and its report is in the journal.
doc_timer_runs_the_check() {
  local doc="${here}/../../doc/operating.md" unit report
  trap 'in_ct systemctl disable --now qor-imds-check.timer >/dev/null 2>&1; in_ct rm -f /etc/systemd/system/qor-imds-check.service /etc/systemd/system/qor-imds-check.timer; in_ct systemctl daemon-reload' EXIT
  ensure_serving
  for unit in qor-imds-check.service qor-imds-check.timer; do
    awk -v want="# /etc/systemd/system/${unit}" '$0 == want { on = 1; next }
      on && (/^# \/etc\// || /^```/) { exit } on { print }' "${doc}" |
      in_ct tee "/etc/systemd/system/${unit}" >/dev/null
    in_ct grep -q '^\[' "/etc/systemd/system/${unit}" || fail "no ${unit} in ${doc}"
  done
  in_ct systemctl daemon-reload || fail "daemon-reload failed"
  in_ct systemctl enable --now qor-imds-check.timer >/dev/null 2>&1 || fail "cannot enable the timer"
  in_ct systemctl start qor-imds-check.service ||
    fail "qor-imds-check.service failed: $(in_ct journalctl --no-pager -o cat -u qor-imds-check.service | tail -n 5)"
  report="$(in_ct journalctl --no-pager -o cat -u qor-imds-check.service)"
  [[ "${report}" == *"ok: qor-imds answers on 169.254.169.254:80"* ]] || fail "the journal of the check: ${report}"
  [[ "$(in_ct systemctl show -p NextElapseUSecRealtime --value qor-imds-check.timer)" =~ [0-9] ]] ||
    fail "the timer is not scheduled"
}

# guard_tables_become COUNT: waits (bounded) until that many guard tables are loaded; the restart
# that nftables.service's drop-in asks for does not block its start.
guard_tables_become() {
  local deadline=$((SECONDS + status_wait))
  until [[ "$(guard_tables)" == "$1" ]]; do
    ((SECONDS < deadline)) || fail "$2: $(guard_tables) guard tables, want $1: $(in_ct nft list tables)"
    sleep 0.1
  done
}

# The guard is wanted by nftables.service once enabled, and comes back with its tables however
# nftables.service comes back: its first start while the guard is active (the drop-in restarts
# it), a stop and a start, a restart, a reload.
guard_survives_nftables() {
  [[ "$(in_ct systemctl is-active "${guard}")" == active ]] || fail "${guard} is not active to begin with"
  in_ct test -L "/etc/systemd/system/nftables.service.wants/${guard}" ||
    fail "systemctl enable did not make ${guard} wanted by nftables.service"
  in_ct systemctl start nftables || fail "cannot start nftables.service"
  guard_tables_become 3 "nftables.service started while the guard was active"
  in_ct nft list tables | grep -qx 'table inet filter' || fail "nftables.service did not load /etc/nftables.conf"
  in_ct systemctl stop nftables || fail "cannot stop nftables.service"
  [[ "$(in_ct systemctl is-active "${guard}")" == inactive && "$(guard_tables)" == 0 ]] ||
    fail "stopping nftables.service left ${guard} $(in_ct systemctl is-active "${guard}") with $(guard_tables) tables"
  in_ct systemctl start nftables || fail "cannot start nftables.service again"
  guard_tables_become 3 "nftables.service stopped and started"
  [[ "$(in_ct systemctl is-active "${guard}")" == active ]] || fail "${guard} is not active after nftables.service started"
  in_ct systemctl restart nftables || fail "cannot restart nftables.service"
  guard_tables_become 3 "nftables.service restarted"
  in_ct systemctl reload nftables || fail "cannot reload nftables.service"
  guard_tables_become 3 "nftables.service reloaded"
  # As it was: nftables.service stopped, the guard active.
  in_ct systemctl stop nftables && in_ct systemctl start "${guard}" || fail "cannot put the guard back"
  guard_tables_become 3 "the guard started again"
}

# After `nft flush ruleset` the unit stays active without its tables, and the guard's status says
# so; a restart puts them back.
guard_status_after_a_flush() {
  local got status
  got="$(in_ct "${guard_script}" status "${uplink}" 2>&1)" || fail "status of the loaded guard: exit $?: ${got}"
  in_ct nft flush ruleset || fail "nft flush ruleset failed"
  got="$(in_ct "${guard_script}" status "${uplink}" 2>&1)"
  status=$?
  in_ct systemctl restart "${guard}"
  [[ ${status} -eq 1 && "${got}" == "qor-imds-guard-${uplink}: missing: inet arp bridge, while qor-imds-guard@${uplink} is active:"* ]] ||
    fail "status after nft flush ruleset: exit ${status}: ${got}"
  echo "after nft flush ruleset: ${guard} active; status: ${got}"
  guard_tables_become 3 "the guard restarted"
  got="$(in_ct "${guard_script}" status "${uplink}" 2>&1)" || fail "status after the restart: exit $?: ${got}"
}

# An interface name with a dash, as bridges are often named: the instance's tables name it, and
# their rules match it.
guard_on_a_link_with_a_dash() {
  local unit="qor-imds-guard@br-lan.service"
  trap 'in_ct systemctl stop qor-imds-guard@br-lan.service >/dev/null 2>&1; ip -n "${host_ns}" link del br-lan >/dev/null 2>&1' EXIT
  ip -n "${host_ns}" link add br-lan type bridge && ip -n "${host_ns}" link set br-lan up ||
    fail "cannot make the link br-lan"
  in_ct systemctl start "${unit}" ||
    fail "systemctl start ${unit} failed: $(in_ct journalctl --no-pager -o cat -u "${unit}" | tail -n 3)"
  [[ "$(in_ct nft list tables | grep -cx 'table \(inet\|arp\|bridge\) qor-imds-guard-br-lan')" == 3 ]] ||
    fail "no tables qor-imds-guard-br-lan: $(in_ct nft list tables)"
  in_ct nft list table inet qor-imds-guard-br-lan | grep -qF 'iifname "br-lan"' ||
    fail "the rules do not name br-lan: $(in_ct nft list table inet qor-imds-guard-br-lan)"
  in_ct "${guard_script}" status br-lan >/dev/null || fail "status of ${unit} is not loaded"
  in_ct systemctl stop "${unit}" || fail "systemctl stop ${unit} failed"
  ! in_ct nft list tables | grep -q 'qor-imds-guard-br-lan' || fail "${unit} left its tables behind"
}

# Stopped, the service leaves an unreachable route for each address: clients fail at once
# (curl's status 7, no connection) rather than follow the default route to the LAN; started
# again, the local routes win and everyone the guard lets through is served.
stopped_leaves_unreachable_routes() {
  local base got
  ensure_serving
  in_ct systemctl stop "${service}" || fail "systemctl stop failed"
  [[ "$(unreachable_routes)" == "169.254.169.254 fd00:ec2::254" ]] ||
    fail "unreachable routes after stop: '$(unreachable_routes)'"
  for base in 169.254.169.254 fd00:ec2::254; do
    got="$(in_ct /bin/ip route get "${base}" 2>&1)" && fail "ip route get ${base} found a route: ${got}"
    [[ "${got}" == *"No route to host"* ]] || fail "ip route get ${base}: ${got}"
  done
  for base in "${v4_base}" "${v6_base}"; do
    got="$(in_ct curl -sS --globoff --noproxy '*' --max-time 5 -o /dev/null "${base}/" 2>&1)"
    [[ $? -eq 7 ]] || fail "curl ${base}/ with the service stopped did not fail at once: ${got}"
  done
  in_ct systemctl start "${service}" || fail "cannot start ${service} after stop"
  wait_for_main_pid 0 "start after stop"
  handshake "${v4_base}"
  handshake "${v6_base}"
  guest_handshakes
  neighbour_is refused
}

# --- the stage ----------------------------------------------------------------------------------

[[ $# -eq 2 ]] || { echo "usage: $0 <package directory> <version>" >&2; exit 2; }
package_dir="$1"
version="$2"
[[ "$(id -u)" -eq 0 ]] || skip "needs root to boot a container (uid $(id -u))"
for tool in systemd-nspawn mmdebstrap nsenter dpkg-deb flock ip curl; do
  command -v "${tool}" >/dev/null 2>&1 || skip "'${tool}' is not installed (scripts/install-deps package)"
done
arch="$(dpkg --print-architecture)"
deb="${package_dir}/qor-imds_${version}_${arch}.deb"
[[ -f "${deb}" ]] || skip "${deb} not built (run make package)"
wrapper="${here}/../e2e/ip_dummy_wrapper.sh"
[[ -f "${wrapper}" ]] || fail "wrapper missing: ${wrapper}"

started=${SECONDS}
tree="$(cached_tree)" || exit 1
echo "tree ready after $((SECONDS - started)) s: ${tree}"

run_dir="$(mktemp -d /var/tmp/qor-systemd-test.XXXXXX)" || fail "cannot make a run directory"
trap cleanup EXIT
# A signal ends the stage through the EXIT trap too, so the container never outlives it.
trap 'exit 1' INT TERM HUP
cp -a --reflink=auto -- "${tree}" "${run_dir}/tree" || fail "cannot copy the tree"
root="${run_dir}/tree"

# The package and its upgrade: the same files under a higher version, so that apt upgrades.
upgrade_version="${version}+systemdtest1"
upgrade_deb="${run_dir}/qor-imds_${upgrade_version}_${arch}.deb"
dpkg-deb -R "${deb}" "${run_dir}/repack" || fail "cannot unpack ${deb}"
sed -i "s/^Version: .*/Version: ${upgrade_version}/" "${run_dir}/repack/DEBIAN/control"
dpkg-deb --root-owner-group -b "${run_dir}/repack" "${upgrade_deb}" >/dev/null || fail "cannot repack ${deb}"
mapfile -t package_files < <(dpkg-deb -c "${deb}" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }')
install -d -m 0755 "${root}/var/cache/qor-test"
install -m 0644 -- "${deb}" "${upgrade_deb}" "${root}/var/cache/qor-test/" || fail "cannot copy the packages in"

# For the link set-up through the wrapper, should the kernel lack the dummy link type: where the
# real ip is, and the namespace the wrapper must not run in (this one). No duplicate-address
# detection on new links either, as in the namespace tests (netns_lib.sh): the daemon binds its
# IPv6 address as soon as it has added it, and no neighbour exists here to probe.
outer_netns="$(readlink /proc/self/ns/net)" || fail "cannot read /proc/self/ns/net"
mkdir -p -- "${root}/etc/systemd/system.conf.d" "${root}/etc/sysctl.d"
printf '[Manager]\nDefaultEnvironment="QOR_REAL_IP=/bin/ip" "QOR_NETNS_OUTER=%s"\n' "${outer_netns}" \
  >"${root}/etc/systemd/system.conf.d/qor-test.conf"
printf 'net.ipv6.conf.all.accept_dad = 0\nnet.ipv6.conf.default.accept_dad = 0\n' \
  >"${root}/etc/sysctl.d/qor-test.conf"

# --keep-unit and --register=no: the host's PID 1 need not be systemd, nor a system bus exist.
# The container joins the stage's own "host" namespace; nspawn grants CAP_NET_ADMIN, which the
# unit's capabilities come from, only to a private network of its own, so it is asked for here.
make_network
systemd-nspawn --quiet --boot --directory="${root}" --network-namespace-path="/run/netns/${host_ns}" \
  --capability=CAP_NET_ADMIN --register=no --keep-unit \
  --machine="qor-test-$$" --console=pipe </dev/null >"${run_dir}/console.log" 2>&1 &
nspawn_pid=$!
deadline=$((SECONDS + boot_wait))
while ((SECONDS < deadline)); do
  kill -0 "${nspawn_pid}" 2>/dev/null || break
  for pid in $(pgrep -P "${nspawn_pid}"); do
    [[ "$(cat "/proc/${pid}/comm" 2>/dev/null)" == systemd ]] && ct_pid="${pid}"
  done
  [[ -n "${ct_pid}" ]] && break
  sleep 0.1
done
if [[ -z "${ct_pid}" ]]; then
  if ! kill -0 "${nspawn_pid}" 2>/dev/null; then
    wait "${nspawn_pid}"
    skip "systemd-nspawn cannot boot a container here (status $?): $(tail -n 5 "${run_dir}/console.log" | tr '\n' ' ')"
  fi
  fail "no systemd in the container within ${boot_wait} s"
fi
[[ "$(readlink "/proc/${ct_pid}/ns/net")" != "${outer_netns}" ]] ||
  fail "the container shares this network namespace"
# Until PID 1 has made its private socket, systemctl cannot reach it at all.
deadline=$((SECONDS + boot_wait))
while ((SECONDS < deadline)); do
  state="$(in_ct timeout 10 systemctl is-system-running --wait 2>/dev/null)"
  [[ "${state}" == running || "${state}" == degraded ]] && break
  kill -0 "${nspawn_pid}" 2>/dev/null || fail "the container ended while booting"
  sleep 0.1
done
case "${state}" in
  running) ;;
  degraded) echo "the container booted degraded; failed units: $(in_ct systemctl --failed --plain --no-legend | awk '{ print $1 }' | paste -sd' ' -)" ;;
  *) fail "the container did not finish booting within ${boot_wait} s: '${state}'" ;;
esac
echo "the container booted after $((SECONDS - started)) s (PID 1 is ${ct_pid} here)"

# Only ever inside the container's own network namespace.
if in_ct /bin/ip link add qor-probe0 type dummy 2>/dev/null; then
  in_ct /bin/ip link del qor-probe0
  echo "the kernel has the dummy link type: the container uses its own ip"
else
  install -D -m 0755 -- "${wrapper}" "${root}/usr/local/sbin/ip" || fail "cannot copy the wrapper in"
  echo "the kernel has no dummy link type: /usr/local/sbin/ip in the container is ${wrapper##*/}"
fi

# apt exits 0 even when the unit fails to start: the checks after it say whether it did.
apt_get install --no-install-recommends "/var/cache/qor-test/${deb##*/}"
echo "ok: apt-get install ${deb##*/}"

check "installed, enabled and started (Type=notify)" installed_and_started
check "link ${link_name} with 169.254.169.254 and fd00:ec2::254" link_and_addresses
check "token handshake on 169.254.169.254" handshake_v4
check "token handshake on fd00:ec2::254" handshake_v6
check "no capability while serving" no_capabilities_while_serving
check "status text in systemctl status" status_text
check "without a guard, the LAN neighbour is served" neighbour_served_without_guard
check "the guard on ${uplink}: the neighbour refused, the host and the guest served" guard_keeps_the_lan_out
check "the guard refuses an instance that is no interface name" guard_refuses_other_names
check "qor-imds-check passes on both addresses, from loopback addresses of its own" check_passes_against_the_service
check "qor-imds-check takes nothing of the host's allowance" check_spares_the_hosts_allowance
check "qor-imds-check fails against a stopped daemon (time-out) and a stopped service (no route)" check_fails_against_a_stopped_daemon
check "qor-imds-check fails against another server, behind a DNAT and on the address" check_fails_against_a_stranger
check "the timer of doc/operating.md runs qor-imds-check, which passes" doc_timer_runs_the_check
check "the guard comes back with nftables.service: first start, stop and start, restart, reload" guard_survives_nftables
check "after nft flush ruleset the guard's status says its tables are missing" guard_status_after_a_flush
check "qor-imds-guard@br-lan on a link of that name" guard_on_a_link_with_a_dash
check "stopped, unreachable routes make clients fail at once; started, all served" stopped_leaves_unreachable_routes
check "restart after SIGKILL" restart_after_sigkill
check "restart after SIGHUP" restart_after_sighup
check "restart after SIGTERM" restart_after_sigterm
check "ip link del ${link_name}: the daemon ends and is back with link and addresses" link_deleted
check "ip addr flush dev ${link_name}: the daemon ends and is back with link and addresses" link_flushed
check "ip link set ${link_name} down: the daemon ends and is back with link and addresses" link_down
check "SIGSTOP: the watchdog ends the stopped daemon and it serves again" stopped_daemon_restarted_by_watchdog
check "failed start's reason at error priority in the journal" failed_start_reason_at_error_priority
check "stop runs -deinit and removes the link" stop_removes_link
check "upgrade to ${upgrade_version}" upgrade
check "remove leaves nothing running, no link, route or guard" remove
check "purge leaves nothing behind" purge

echo "the stage took $((SECONDS - started)) s"
if [[ ${#failed_checks[@]} -gt 0 ]]; then
  echo "FAIL: ${#failed_checks[@]} check(s) failed:" >&2
  printf '  %s\n' "${failed_checks[@]}" >&2
  exit 1
fi
echo "PASS: the package under systemd"
