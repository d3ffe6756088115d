#!/usr/bin/env bash
# The service unit's capabilities are enough and each is needed: run as an unprivileged user
# holding exactly the unit's ambient capabilities, `-init` sets the link up and serves the token
# handshake on both default addresses holding no capability any more, and `-deinit` (a process
# of its own, with the unit's capabilities again) removes the link; without CAP_NET_ADMIN
# `-init` fails with status 1 and says why; without CAP_NET_BIND_SERVICE port 80 cannot be
# bound. The run with the unit's capabilities has a metrics listener on a port below 1024, as a
# drop-in may give it: bound before the capabilities go, served after. Also checks where local
# clients come from: a process of the host reaches the metadata
# address from that same address, so every process of the host is one client to the rate limit.
#
# Usage: caps_test.sh <qor-imds binary> <service unit>
# Exit status: 0 pass, 77 skipped (reason printed), anything else a failure (reason printed).
set -u
set -o pipefail
here="$(cd -- "$(dirname -- "$(readlink -f -- "$0")")" && pwd)"
# shellcheck source-path=SCRIPTDIR source=../testing/netns_lib.sh
source "${here}/../testing/netns_lib.sh"

if [[ "${1:-}" != "--inside" ]]; then
  [[ $# -eq 2 ]] || { echo "usage: $0 <qor-imds binary> <service unit>" >&2; exit 2; }
  binary="$(readlink -f -- "$1")"
  unit="$(readlink -f -- "$2")"
  need_tools setpriv ss
  enter_namespace "$(readlink -f -- "$0")" "${binary}" "${unit}"
fi
binary="$2"
unit="$3"
prepare_namespace qor-pkg-test

unit_caps="$(unit_caps_for_setpriv)"
[[ "${unit_caps}" == "+net_admin,+net_bind_service" ]] ||
  fail "the unit's ambient capabilities are '${unit_caps}', want CAP_NET_ADMIN CAP_NET_BIND_SERVICE"
bounding="$(unit_values CapabilityBoundingSet | tr ' ' '\n' | sed '/^$/d' | sort -u | paste -sd' ' -)"
[[ "${bounding}" == "CAP_NET_ADMIN CAP_NET_BIND_SERVICE" ]] ||
  fail "the unit's bounding set is '${bounding}', want the ambient capabilities exactly"

# 1. With the unit's capabilities: set-up, handshake on both addresses, the metrics listener,
# tear-down.
service_user "${unit_caps}"
QOR_IMDS_METRICS=127.0.0.1:90 "${as_user[@]}" "${binary}" -init \
  >"${work_dir}/init.out" 2>"${work_dir}/init.err" &
daemon_pid=$!
started_pids+=("${daemon_pid}")
wait_for_banners "${daemon_pid}" "${work_dir}/init.out" 2

status_file="/proc/${daemon_pid}/status"
grep -qE "^Uid:[[:space:]]+${service_uid}[[:space:]]+${service_uid}[[:space:]]" "${status_file}" ||
  fail "the daemon does not run as uid ${service_uid}: $(grep ^Uid: "${status_file}")"

handshake "http://${v4_host}"
handshake "http://[${v6_host}]"
echo "ok: as uid ${service_uid} with ${unit_caps}: -init and the handshake on both addresses"
grep -qF "metrics at http://127.0.0.1:90" -- "${work_dir}/init.out" ||
  fail "no metrics banner for 127.0.0.1:90: $(cat -- "${work_dir}/init.out")"
http "http://127.0.0.1:90/metrics"
expect_http "GET /metrics on port 90" 200 ""
grep -q '^qor_imds_tokens_issued_total 2$' <<<"${http_body}" ||
  fail "the scrape does not count the two tokens issued: ${http_body}"
echo "ok: the metrics listener on port 90, bound with the unit's capabilities, serves without them"

# Serving, it holds nothing of what it was given. Without CAP_SETPCAP it cannot shrink the
# bounding set, which stays the unit's: CAP_NET_BIND_SERVICE (bit 10) and CAP_NET_ADMIN (bit 12).
expect_no_capabilities "${daemon_pid}" 1400 "the daemon as uid ${service_uid}"

# A process of the host connecting to the metadata address: which source address the daemon
# sees as its client. The connection is held open (the daemon never times it out) while ss
# reads the peer of the daemon's side.
for host in "${v4_host}" "${v6_host}"; do
  exec {probe}<>"/dev/tcp/${host}/80" || fail "cannot connect to ${host}:80"
  peers="$(ss -Htn state established "( sport = :80 )" | awk '{print $4}')"
  exec {probe}>&-
  want="${host}"
  [[ "${host}" == *:* ]] && want="[${host}]"
  [[ "${peers}" == "${want}:"* ]] ||
    fail "a local client of ${host}:80 appears as '${peers}', want the address ${host} itself"
  echo "ok: a local client of ${host}:80 appears to the daemon as ${peers%:*}"
done

kill "${daemon_pid}"
wait "${daemon_pid}" 2>/dev/null
"${as_user[@]}" "${binary}" -deinit >"${work_dir}/deinit.out" 2>"${work_dir}/deinit.err"
status=$?
[[ "${status}" -eq 0 ]] || fail "-deinit exited with status ${status}"
"${QOR_REAL_IP}" link show dev "${link_name}" >/dev/null 2>&1 && fail "${link_name} survived -deinit"
echo "ok: -deinit as uid ${service_uid} removed ${link_name}"

# 2. One capability short. Each row: label, capabilities, expected status (a number or
# "nonzero"), text expected on standard error, and whether the link is there afterwards.
cases=(
  "no CAP_NET_ADMIN|+net_bind_service|1|Network initialization failed: failed to create interface: exit status 2, stderr: RTNETLINK answers: Operation not permitted|absent"
  "no CAP_NET_BIND_SERVICE|+net_admin|nonzero|failed to listen|present"
)
for row in "${cases[@]}"; do
  IFS='|' read -r label caps want_status want_text want_link <<<"${row}"
  run_log="${work_dir}/short.err"
  # Bounded: with a capability missing the daemon must end by itself; should it serve
  # instead, timeout ends it and the status check below reports that.
  service_user "${caps}"
  timeout 20 "${as_user[@]}" "${binary}" -init >/dev/null 2>"${run_log}"
  status=$?
  if [[ "${want_status}" == "nonzero" ]]; then
    [[ "${status}" -ne 0 && "${status}" -ne 124 ]] || fail "${label}: -init exited with status ${status}"
  else
    [[ "${status}" -eq "${want_status}" ]] || fail "${label}: -init exited with status ${status}, want ${want_status}"
  fi
  grep -qF -- "${want_text}" "${run_log}" ||
    fail "${label}: standard error lacks '${want_text}': $(cat "${run_log}")"
  if "${QOR_REAL_IP}" link show dev "${link_name}" >/dev/null 2>&1; then has_link=present; else has_link=absent; fi
  [[ "${has_link}" == "${want_link}" ]] || fail "${label}: ${link_name} is ${has_link}, want ${want_link}"
  "${QOR_REAL_IP}" link del "${link_name}" >/dev/null 2>&1
  echo "ok: ${label}: status ${status}, '$(tail -n 1 "${run_log}")'"
done

echo "PASS: the unit's capabilities are needed and enough"
exit 0
