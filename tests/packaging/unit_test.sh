#!/usr/bin/env bash
# The service unit as built says what the service promises, restarts it after any end but
# `systemctl stop` without ever giving up, systemd accepts it, and systemd rates its exposure 2.0
# or lower ("OK" or better).
#
# Usage: unit_test.sh <service unit> <qor-imds binary> <manual page>
# Exit status: 0 pass, 77 skipped (reason printed), anything else a failure (reason printed).
#
# `systemd-analyze verify` insists that every command of the unit exists and that its
# Documentation= page can be opened with man, so it checks a copy of the unit whose commands
# name the built binary, with MANPATH pointing at a directory holding the page from the tree.
set -u
set -o pipefail

readonly max_exposure="2.0"

here="$(cd -- "$(dirname -- "$(readlink -f -- "$0")")" && pwd)"
# shellcheck source-path=SCRIPTDIR source=../testing/netns_lib.sh
source "${here}/../testing/netns_lib.sh"

[[ $# -eq 3 ]] || { echo "usage: $0 <service unit> <qor-imds binary> <manual page>" >&2; exit 2; }
unit="$1"
binary="$(readlink -f -- "$2")"
page="$3"
[[ -f "${unit}" ]] || fail "unit not found: ${unit}"
[[ -x "${binary}" ]] || fail "binary not found or not executable: ${binary}"
[[ -f "${page}" ]] || fail "manual page not found: ${page}"
need_tools systemd-analyze
need_tools man

# 1. The promises, line by line: each of these must stand in the unit exactly once.
required=(
  "Type=notify"
  "Restart=always"
  "WatchdogSec=10s"
  "WatchdogSignal=SIGABRT"
  "After=network-online.target"
  "Wants=network-online.target"
  "DynamicUser=yes"
  "AmbientCapabilities=CAP_NET_BIND_SERVICE CAP_NET_ADMIN"
  "CapabilityBoundingSet=CAP_NET_BIND_SERVICE CAP_NET_ADMIN"
  "NoNewPrivileges=yes"
  "ProtectSystem=strict"
  "ProtectHome=yes"
  "PrivateTmp=yes"
  "PrivateDevices=yes"
  "ProtectKernelTunables=yes"
  "ProtectKernelModules=yes"
  "ProtectKernelLogs=yes"
  "ProtectControlGroups=yes"
  "ProtectClock=yes"
  "ProtectHostname=yes"
  "ProtectProc=invisible"
  "RestrictAddressFamilies=AF_INET AF_INET6 AF_NETLINK AF_UNIX"
  "RestrictNamespaces=yes"
  "RestrictRealtime=yes"
  "RestrictSUIDSGID=yes"
  "LockPersonality=yes"
  "MemoryDenyWriteExecute=yes"
  "SystemCallArchitectures=native"
  "SystemCallErrorNumber=EPERM"
  "UMask=0077"
)
for line in "${required[@]}"; do
  count="$(grep -cxF -- "${line}" "${unit}")"
  [[ "${count}" -eq 1 ]] || fail "the unit has '${line}' ${count} times, want once"
done
grep -qE '^SystemCallFilter=' "${unit}" || fail "the unit has no SystemCallFilter="
grep -qE '^ExecStart=/[^ ]*/qor-imds -init$' "${unit}" || fail "ExecStart is not '<sbin>/qor-imds -init'"
grep -qE '^ExecStopPost=/[^ ]*/qor-imds -deinit$' "${unit}" || fail "ExecStopPost is not '<sbin>/qor-imds -deinit'"
# Two listeners of 262144 connections each, plus the daemon's own few descriptors.
nofile="$(sed -n 's/^LimitNOFILE=//p' "${unit}")"
[[ "${nofile}" =~ ^[0-9]+$ && "${nofile}" -gt $((2 * 262144)) ]] ||
  fail "LimitNOFILE='${nofile}' does not leave room for 2 x 262144 connections"
# A ceiling on the service's memory that the daemon at its bounds, with every connection it may
# hold, stays below: about 100 MiB of stores and 3.6 KiB per connection (doc/benchmarks.md).
memory_max="$(sed -n 's/^MemoryMax=//p' "${unit}")"
[[ "${memory_max}" =~ ^([0-9]+)([MG])$ ]] || fail "MemoryMax='${memory_max}' is not a size in M or G"
memory_max_mib="${BASH_REMATCH[1]}"
[[ "${BASH_REMATCH[2]}" == G ]] && memory_max_mib=$((memory_max_mib * 1024))
[[ "${memory_max_mib}" -ge $((100 + nofile * 36 / 10 / 1024)) ]] ||
  fail "MemoryMax='${memory_max}' leaves no room for LimitNOFILE=${nofile} connections beside the stores"
echo "ok: the unit states every promised setting"

# 2. The restart policy of an always-on service: every end but `systemctl stop` restarts it
# (Restart=always above), a few seconds apart, and a failure that lasts never uses up the start
# limit, so systemd never gives up on it.
# The value of `key=` in section `section`; the last one wins, as in systemd.
section_value() {
  awk -v section="[$1]" -v key="$2" '
    /^[[:space:]]*\[/ { inside = ($1 == section); next }
    inside && $0 ~ "^[[:space:]]*" key "[[:space:]]*=" {
      sub("^[[:space:]]*" key "[[:space:]]*=[[:space:]]*", ""); value = $0
    }
    END { print value }' "${unit}"
}
# A systemd time span ("5s", "1min 30s", "500ms", a bare number of seconds) in milliseconds;
# prints nothing for what it cannot read.
span_ms() {
  awk -v span="$1" 'BEGIN {
    ms["us"] = 0.001; ms["ms"] = 1; ms[""] = 1000; ms["s"] = 1000; ms["sec"] = 1000
    ms["m"] = 60000; ms["min"] = 60000; ms["h"] = 3600000; ms["hr"] = 3600000
    total = 0; rest = span; gsub(/[[:space:]]/, "", rest)
    if (rest == "") exit
    while (rest != "") {
      if (!match(rest, /^[0-9]+/)) exit
      n = substr(rest, 1, RLENGTH); rest = substr(rest, RLENGTH + 1)
      match(rest, /^[a-z]*/); unit = substr(rest, 1, RLENGTH); rest = substr(rest, RLENGTH + 1)
      if (!(unit in ms)) exit
      total += n * ms[unit]
    }
    printf "%d\n", total
  }'
}
restart_sec="$(section_value Service RestartSec)"
restart_ms="$(span_ms "${restart_sec:-100ms}")"
[[ -n "${restart_ms}" && "${restart_ms}" -ge 1000 ]] ||
  fail "RestartSec='${restart_sec}': a lasting failure needs a pause of a second or more between tries"
[[ -z "$(section_value Service StartLimitIntervalSec)$(section_value Service StartLimitBurst)" ]] ||
  fail "the start limit belongs in [Unit]"
# systemd's defaults: 10 s and 5 starts.
interval="$(section_value Unit StartLimitIntervalSec)"
burst="$(section_value Unit StartLimitBurst)"
interval_ms="$(span_ms "${interval:-10s}")"
burst="${burst:-5}"
[[ -n "${interval_ms}" ]] || fail "StartLimitIntervalSec='${interval}' is not a time span this test reads"
if [[ "${interval_ms}" -eq 0 ]]; then
  echo "ok: Restart=always every ${restart_sec}, no start limit"
else
  # A failure at once on every try starts the service at most this often within the interval.
  starts=$((interval_ms / restart_ms + 1))
  [[ "${burst}" =~ ^[0-9]+$ && "${burst}" -gt "${starts}" ]] ||
    fail "a lasting failure starts the service ${starts} times in StartLimitIntervalSec=${interval:-10s}, which StartLimitBurst=${burst} does not allow"
  echo "ok: Restart=always every ${restart_sec}; at most ${starts} starts in ${interval:-10s}, limit ${burst}"
fi

# 2a. The watchdog ends a stalled daemon promptly: a missed ping sends SIGABRT, and an abort that
# does not end it (a core dump that hangs) is cut short by SIGKILL within TimeoutAbortSec, which
# would otherwise be the stop timeout (90 s by default).
watchdog_ms="$(span_ms "$(section_value Service WatchdogSec)")"
abort_ms="$(span_ms "$(section_value Service TimeoutAbortSec)")"
[[ -n "${watchdog_ms}" && "${watchdog_ms}" -gt 0 ]] || fail "no WatchdogSec= in [Service]"
[[ -n "${abort_ms}" && "${abort_ms}" -gt 0 && "${abort_ms}" -le "${watchdog_ms}" ]] ||
  fail "TimeoutAbortSec='$(section_value Service TimeoutAbortSec)' must be set, and no longer than WatchdogSec"
echo "ok: a stalled daemon is aborted after WatchdogSec=${watchdog_ms} ms, killed ${abort_ms} ms later at most"

work_dir="$(mktemp -d "${TMPDIR:-/tmp}/qor-unit-test.XXXXXX")" || fail "cannot make a work directory"
trap 'rm -rf -- "${work_dir}"' EXIT
mkdir -p "${work_dir}/man/man8" || fail "cannot make ${work_dir}/man/man8"
cp -- "${page}" "${work_dir}/man/man8/qor-imds.8" || fail "cannot copy the manual page"
sed -E "s#^(ExecStart|ExecStopPost)=/[^ ]*/qor-imds #\\1=${binary} #" "${unit}" \
  >"${work_dir}/qor-imds.service" || fail "cannot copy the unit"

# 3. systemd accepts it, without a single complaint.
verify_out="$(cd "${work_dir}" && MANPATH="${work_dir}/man" systemd-analyze verify qor-imds.service 2>&1)"
status=$?
[[ "${status}" -eq 0 && -z "${verify_out}" ]] ||
  fail "systemd-analyze verify: status ${status}: ${verify_out}"
echo "ok: systemd-analyze verify accepts the unit"

# 4. The exposure systemd sees in it.
security_out="$(cd "${work_dir}" && systemd-analyze security --offline=yes qor-imds.service 2>&1)"
exposure="$(sed -nE 's/.*Overall exposure level for qor-imds\.service: ([0-9]+\.[0-9]+).*/\1/p' <<<"${security_out}")"
[[ -n "${exposure}" ]] || fail "no exposure level in: ${security_out}"
awk -v got="${exposure}" -v max="${max_exposure}" 'BEGIN { exit !(got <= max) }' ||
  fail "exposure ${exposure} is above ${max_exposure}: $(grep '✗' <<<"${security_out}")"
echo "ok: systemd-analyze security --offline=yes rates the unit ${exposure} (at most ${max_exposure})"
echo "PASS: the service unit"
