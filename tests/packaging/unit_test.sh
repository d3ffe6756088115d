#!/usr/bin/env bash
# The service unit as built says what the service promises, systemd accepts it, and systemd
# rates its exposure 2.0 or lower ("OK" or better).
#
# Usage: unit_test.sh <service unit> <qor-imds binary> <manual page>
# Exit status: 0 pass, 77 skipped (reason printed), anything else a failure (reason printed).
#
# `systemd-analyze verify` insists that every command of the unit exists and that its
# Documentation= page can be opened with man, so it checks a copy of the unit whose commands
# name the built binary, with MANPATH pointing at a directory holding the page from the tree.
set -u
set -o pipefail

readonly skip_status=77
readonly max_exposure="2.0"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

[[ $# -eq 3 ]] || { echo "usage: $0 <service unit> <qor-imds binary> <manual page>" >&2; exit 2; }
unit="$1"
binary="$(readlink -f -- "$2")"
page="$3"
[[ -f "${unit}" ]] || fail "unit not found: ${unit}"
[[ -x "${binary}" ]] || fail "binary not found or not executable: ${binary}"
[[ -f "${page}" ]] || fail "manual page not found: ${page}"
command -v systemd-analyze >/dev/null 2>&1 || { echo "SKIP: systemd-analyze is not installed"; exit "${skip_status}"; }
command -v man >/dev/null 2>&1 || { echo "SKIP: man is not installed"; exit "${skip_status}"; }

# 1. The promises, line by line: each of these must stand in the unit exactly once.
required=(
  "Type=notify"
  "Restart=on-failure"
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
echo "ok: the unit states every promised setting"

work_dir="$(mktemp -d "${TMPDIR:-/tmp}/qor-unit-test.XXXXXX")" || fail "cannot make a work directory"
trap 'rm -rf -- "${work_dir}"' EXIT
mkdir -p "${work_dir}/man/man8" || fail "cannot make ${work_dir}/man/man8"
cp -- "${page}" "${work_dir}/man/man8/qor-imds.8" || fail "cannot copy the manual page"
sed -E "s#^(ExecStart|ExecStopPost)=/[^ ]*/qor-imds #\\1=${binary} #" "${unit}" \
  >"${work_dir}/qor-imds.service" || fail "cannot copy the unit"

# 2. systemd accepts it, without a single complaint.
verify_out="$(cd "${work_dir}" && MANPATH="${work_dir}/man" systemd-analyze verify qor-imds.service 2>&1)"
status=$?
[[ "${status}" -eq 0 && -z "${verify_out}" ]] ||
  fail "systemd-analyze verify: status ${status}: ${verify_out}"
echo "ok: systemd-analyze verify accepts the unit"

# 3. The exposure systemd sees in it.
security_out="$(cd "${work_dir}" && systemd-analyze security --offline=yes qor-imds.service 2>&1)"
exposure="$(sed -nE 's/.*Overall exposure level for qor-imds\.service: ([0-9]+\.[0-9]+).*/\1/p' <<<"${security_out}")"
[[ -n "${exposure}" ]] || fail "no exposure level in: ${security_out}"
awk -v got="${exposure}" -v max="${max_exposure}" 'BEGIN { exit !(got <= max) }' ||
  fail "exposure ${exposure} is above ${max_exposure}: $(grep '✗' <<<"${security_out}")"
echo "ok: systemd-analyze security --offline=yes rates the unit ${exposure} (at most ${max_exposure})"
echo "PASS: the service unit"
