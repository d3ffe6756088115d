#!/usr/bin/env bash
# The Debian package under a real systemd: a Debian 12 tree booted with systemd as PID 1 in a
# container (systemd-nspawn, private network), the package installed with apt, and the unit's
# claims checked where they hold: started as Type=notify and enabled, the link and both
# addresses, the token handshake, no capability left while serving, the reason of a failed
# start at error priority in the journal, a status text, a restart after SIGKILL, SIGHUP and
# SIGTERM, the link gone after a stop, an upgrade, and nothing left after remove and purge.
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
# The container has its own network namespace, so nothing here touches the host's links. The
# kernel may lack the dummy link type; the container then gets tests/e2e/ip_dummy_wrapper.sh as
# /usr/local/sbin/ip, which the unit's default PATH searches before /usr/bin.
set -u
set -o pipefail
here="$(cd -- "$(dirname -- "$(readlink -f -- "$0")")" && pwd)"
readonly here
# shellcheck source-path=SCRIPTDIR source=../testing/netns_lib.sh
source "${here}/../testing/netns_lib.sh"

readonly suite="bookworm"
readonly tree_packages="systemd,systemd-sysv,dbus,iproute2,curl,procps,kmod,libssl3,libsystemd0,libcap2"
readonly v4_base="http://169.254.169.254"
readonly v6_base="http://[fd00:ec2::254]"
# The unit's bounding set, CAP_NET_BIND_SERVICE (10) and CAP_NET_ADMIN (12), as /proc shows it.
readonly unit_bounding_set="0000000000001400"
readonly no_caps="0000000000000000"
readonly bad_listen="no-port"
readonly bad_listen_error="Error parsing listen addresses: invalid address '${bad_listen}': address ${bad_listen}: missing port in address"
readonly service="qor-imds.service"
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
  handshake "${v4_base}"
  handshake "${v6_base}"
}

# leftovers PATH...: none of the paths is in the container, nor is the link.
leftovers() {
  local found
  # shellcheck disable=SC2016  # expanded by the container's shell
  found="$(in_ct sh -c 'for p; do if [ -e "$p" ] || [ -L "$p" ]; then echo "$p"; fi; done' sh "$@")"
  in_ct /bin/ip link show dev "${link_name}" >/dev/null 2>&1 && found+=" link ${link_name}"
  [[ -z "${found}" ]] || fail "left behind: ${found//$'\n'/ }"
}

remove() {
  apt_get remove qor-imds
  [[ "$(in_ct systemctl is-active "${service}")" != active ]] || fail "still active after remove"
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
    /var/lib/systemd/deb-systemd-helper-enabled/${service}.dsh-also \
    /var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/${service} \
    /var/lib/systemd/deb-systemd-helper-masked/${service} \
    /var/lib/private/qor-imds /run/systemd/dynamic-uid/direct:qor-imds
}

# --- the stage ----------------------------------------------------------------------------------

[[ $# -eq 2 ]] || { echo "usage: $0 <package directory> <version>" >&2; exit 2; }
package_dir="$1"
version="$2"
[[ "$(id -u)" -eq 0 ]] || skip "needs root to boot a container (uid $(id -u))"
for tool in systemd-nspawn mmdebstrap nsenter dpkg-deb flock; do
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
systemd-nspawn --quiet --boot --directory="${root}" --private-network --register=no --keep-unit \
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
check "restart after SIGKILL" restart_after_sigkill
check "restart after SIGHUP" restart_after_sighup
check "restart after SIGTERM" restart_after_sigterm
check "failed start's reason at error priority in the journal" failed_start_reason_at_error_priority
check "stop runs -deinit and removes the link" stop_removes_link
check "upgrade to ${upgrade_version}" upgrade
check "remove leaves nothing running and no link" remove
check "purge leaves nothing behind" purge

echo "the stage took $((SECONDS - started)) s"
if [[ ${#failed_checks[@]} -gt 0 ]]; then
  echo "FAIL: ${#failed_checks[@]} check(s) failed:" >&2
  printf '  %s\n' "${failed_checks[@]}" >&2
  exit 1
fi
echo "PASS: the package under systemd"
