#!/usr/bin/env bash
# End-to-end check of the real link set-up: `qor-imds -init` with the default listen list creates
# and addresses qor-imds0, the token handshake works on both default addresses, the serving
# daemon holds no capability (not even in its bounding set), a second -init
# over the existing link still starts (with a metrics listener that -init leaves off the link), and `-deinit` removes the link and tolerates its absence.
# Then the link watch: a daemon started with -init ends with status 1 and a line that names what
# went when the link is deleted, its addresses flushed or the link brought down, while a daemon
# without -init over the same link goes on serving; a look that fails ends nothing, and a watch
# that cannot subscribe is a failed start.
#
# Usage: netns_test.sh <path-to-qor-imds>
# Exit status: 0 pass, 77 skipped (reason printed), anything else a failure (reason printed).
#
# Everything that changes links or addresses runs in a private network namespace made by
# `unshare -n`; the script re-executes itself there and refuses to go on if the namespace is not a
# new one. The namespace disappears with the last process in it, taking the link along.
# QOR_NETNS_FORCE_SKIP=1 forces the skip path (for checking how a caller reports it).
set -u
set -o pipefail

here="$(cd -- "$(dirname -- "$(readlink -f -- "$0")")" && pwd)"
# shellcheck source-path=SCRIPTDIR source=../testing/netns_lib.sh
source "${here}/../testing/netns_lib.sh"

readonly versions_body='{"apiVersions":["2025-09-08"]}'
# Root runs every daemon here and their logs are short: a failure shows them whole.
log_tail_lines=""

# ---------------------------------------------------------------------------------------------
# Outside: decide between skip and run, then move into a fresh network namespace.
# ---------------------------------------------------------------------------------------------
if [[ "${1:-}" != "--inside" ]]; then
  if [[ "${QOR_NETNS_FORCE_SKIP:-0}" == "1" ]]; then
    skip "QOR_NETNS_FORCE_SKIP=1"
  fi
  if [[ $# -ne 1 ]]; then
    echo "usage: $0 <path-to-qor-imds>" >&2
    exit 2
  fi
  binary="$(readlink -f -- "$1" 2>/dev/null || true)"
  enter_namespace "$(readlink -f -- "$0")" "${binary}"
fi

# ---------------------------------------------------------------------------------------------
# Inside the private namespace.
# ---------------------------------------------------------------------------------------------
binary="$2"
prepare_namespace qor-netns-e2e

# The shared handshake, between a check of the version list and a check that a token the daemon
# never issued is refused.
link_handshake() {
  local base="$1"
  http "${base}/"
  expect_http "GET ${base}/" 200 "${versions_body}"
  handshake "${base}"
  http -H "${token_header}: not-a-token-${handshake_token}" "${base}/latest/meta-data"
  expect_http "GET ${base}/latest/meta-data with a bogus token" 401 ""
  echo "ok: token handshake on ${base}"
}

run_bounded() {
  if command -v timeout >/dev/null 2>&1; then
    timeout 10 "$@"
  else
    "$@"
  fi
}

# 1. Set-up with the default listen list.
"${binary}" -init >"${work_dir}/init1.out" 2>"${work_dir}/init1.err" &
first_pid=$!
started_pids+=("${first_pid}")
wait_for_banners "${first_pid}" "${work_dir}/init1.out" 2 "first -init daemon" 10
grep -qF "Network initialization completed successfully." -- "${work_dir}/init1.err" ||
  fail "first -init daemon did not log its set-up success"
echo "ok: -init set up the link and serves"

# 2. Both hosts on the link, with no prefix length given, i.e. host routes.
addresses="$("${QOR_REAL_IP}" -o addr show dev "${link_name}")" || fail "${link_name} does not exist"
grep -qE "inet ${v4_host}/32 " <<<"${addresses}" ||
  fail "${link_name} lacks ${v4_host}/32: ${addresses}"
grep -qE "inet6 ${v6_host}/128 " <<<"${addresses}" ||
  fail "${link_name} lacks ${v6_host}/128: ${addresses}"
if grep -qE "tentative|dadfailed" <<<"${addresses}"; then
  fail "${link_name} has an unusable address: ${addresses}"
fi
echo "ok: ${link_name} holds ${v4_host}/32 and ${v6_host}/128"

# 3. The handshake over the link on both default addresses.
link_handshake "http://${v4_host}"
link_handshake "http://[${v6_host}]"

# 3a. Root may drop the bounding set too: serving, the daemon holds no capability at all, and
# nothing it could exec would get one back.
expect_no_capabilities "${first_pid}" 0 "the -init daemon started by root"

# 4. A second set-up over the existing link and address succeeds through the tolerated failures.
# It has a metrics listener too, on a loopback address of its own: -init leaves that off the
# link, and the listener counts the metadata request.
QOR_IMDS_METRICS=127.0.0.2:0 "${binary}" -init -listen "${v4_host}:8081" \
  >"${work_dir}/init2.out" 2>"${work_dir}/init2.err" &
second_pid=$!
started_pids+=("${second_pid}")
wait_for_banners "${second_pid}" "${work_dir}/init2.out" 1 "second -init daemon" 10
grep -qF "Network initialization completed successfully." -- "${work_dir}/init2.err" ||
  fail "second -init daemon did not log its set-up success over the existing link"
http "http://${v4_host}:8081/"
expect_http "GET http://${v4_host}:8081/ (second daemon)" 200 "${versions_body}"
metrics_port=""
for ((tries = 0; tries < 50 && ${#metrics_port} == 0; tries++)); do
  metrics_port="$(sed -n 's|.*metrics at http://127\.0\.0\.2:\([0-9]*\).*|\1|p' -- "${work_dir}/init2.out")"
  [[ -n "${metrics_port}" ]] || sleep 0.1
done
[[ -n "${metrics_port}" ]] || fail "the second -init daemon showed no metrics banner"
http "http://127.0.0.2:${metrics_port}/metrics"
expect_http "GET /metrics (second daemon)" 200 ""
grep -qxF 'qor_imds_requests_total{code="200"} 1' <<<"${http_body}" ||
  fail "the scrape does not count the one request answered 200: ${http_body}"
if "${QOR_REAL_IP}" -o addr show dev "${link_name}" | grep -qF "127.0.0.2"; then
  fail "-init put the metrics address on ${link_name}"
fi
echo "ok: the metrics listener of an -init daemon serves on its own address, off the link"
kill "${second_pid}" 2>/dev/null
wait "${second_pid}" 2>/dev/null
echo "ok: -init over an existing link and address still serves"

# 5. Tear-down, then tear-down of an absent link.
kill "${first_pid}" 2>/dev/null
wait "${first_pid}" 2>/dev/null

run_bounded "${binary}" -deinit >"${work_dir}/deinit1.out" 2>"${work_dir}/deinit1.err"
status=$?
[[ "${status}" -eq 0 ]] || fail "-deinit exited with status ${status}"
grep -qF "Network deinitialization completed successfully." -- "${work_dir}/deinit1.err" ||
  fail "-deinit did not log its success"
if "${QOR_REAL_IP}" link show dev "${link_name}" >/dev/null 2>&1; then
  fail "${link_name} still exists after -deinit"
fi
echo "ok: -deinit removed ${link_name}"

run_bounded "${binary}" -deinit >"${work_dir}/deinit2.out" 2>"${work_dir}/deinit2.err"
status=$?
[[ "${status}" -eq 0 ]] || fail "-deinit of an absent link exited with status ${status}"
grep -qF "Network deinitialization completed successfully." -- "${work_dir}/deinit2.err" ||
  fail "-deinit of an absent link did not log its success"
echo "ok: -deinit tolerates an absent link"

# 6. The link watch. A daemon without -init serves over the link too (and on loopback, where it
# stays reachable), from when the first -init daemon has made it; the operator owns its
# addresses, so no change of them ends it.
bystander_pid=""
readonly link_faults=(
  "link del ${link_name}|${link_name} is gone"
  "addr flush dev ${link_name}|address ${v4_host} is no longer on ${link_name}"
  "link set ${link_name} down|${link_name} is down"
)
for row in "${link_faults[@]}"; do
  IFS='|' read -r fault reason <<<"${row}"
  "${binary}" -init >"${work_dir}/watch.out" 2>"${work_dir}/watch.err" &
  watch_pid=$!
  started_pids+=("${watch_pid}")
  wait_for_banners "${watch_pid}" "${work_dir}/watch.out" 2 "-init daemon before 'ip ${fault}'" 10
  if [[ -z "${bystander_pid}" ]]; then
    "${binary}" -listen "127.0.0.1:8090,${v4_host}:8091" >"${work_dir}/bystander.out" \
      2>"${work_dir}/bystander.err" &
    bystander_pid=$!
    started_pids+=("${bystander_pid}")
    wait_for_banners "${bystander_pid}" "${work_dir}/bystander.out" 2 "daemon without -init" 10
  fi
  # shellcheck disable=SC2086  # the words of the ip command
  "${QOR_REAL_IP}" ${fault} || fail "ip ${fault} failed"
  # Bounded: a daemon that missed the change would never end by itself.
  for ((tries = 0; tries < 100; tries++)); do
    kill -0 "${watch_pid}" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "${watch_pid}" 2>/dev/null && fail "the -init daemon still runs 10 s after 'ip ${fault}'"
  wait "${watch_pid}"
  status=$?
  [[ "${status}" -eq 1 ]] || fail "after 'ip ${fault}' the -init daemon exited with ${status}, want 1"
  line="Network link lost: ${reason}; exiting so that it is set up again"
  grep -qF -- "${line}" "${work_dir}/watch.err" ||
    fail "after 'ip ${fault}' the daemon did not log '${line}'"
  http "http://127.0.0.1:8090/"
  expect_http "GET from the daemon without -init after 'ip ${fault}'" 200 "${versions_body}"
  echo "ok: 'ip ${fault}' ends the -init daemon (status 1: ${reason}), not the one without -init"
done
kill "${bystander_pid}" 2>/dev/null
wait "${bystander_pid}" 2>/dev/null

# 7. Only what the kernel says is missing ends the daemon. strace, tracing the daemon alone and
# not its `ip` children, fails its first system call of a kind: its first sendto is the first
# look's request, and its first socket the watch's subscription.
if command -v strace >/dev/null 2>&1; then
  strace -o /dev/null -e trace=sendto -e inject=sendto:error=ENOBUFS:when=1 \
    "${binary}" -init >"${work_dir}/look.out" 2>"${work_dir}/look.err" &
  look_pid=$!
  started_pids+=("${look_pid}")
  wait_for_banners "${look_pid}" "${work_dir}/look.out" 2 "-init daemon whose first look failed" 10
  grep -qF -- "Network link watch: cannot look at ${link_name}: send: no buffer space available; not taken for a loss" \
    "${work_dir}/look.err" || fail "a look that failed was not logged as such"
  # The look owed is made again after a back-off of half a second, though nothing changed.
  for ((tries = 0; tries < 50; tries++)); do
    grep -qF "Network link watch: working again after 1 failed attempts" "${work_dir}/look.err" && break
    sleep 0.1
  done
  grep -qF "Network link watch: working again after 1 failed attempts" "${work_dir}/look.err" ||
    fail "the look that failed was not made again within 5 s"
  grep -qF "Network link lost" "${work_dir}/look.err" && fail "a look that failed was taken for a loss"
  http "http://${v4_host}/"
  expect_http "GET after a look that failed" 200 "${versions_body}"
  "${QOR_REAL_IP}" link del "${link_name}" || fail "ip link del failed"
  for ((tries = 0; tries < 100; tries++)); do
    kill -0 "${look_pid}" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "${look_pid}" 2>/dev/null && fail "the daemon whose first look failed missed the loss of its link"
  wait "${look_pid}"
  status=$?
  [[ "${status}" -eq 1 ]] || fail "after its link went the daemon exited with ${status}, want 1"
  grep -qF "Network link lost: ${link_name} is gone" "${work_dir}/look.err" ||
    fail "after a look that failed the daemon did not log the loss of its link"
  echo "ok: a look that fails is logged, made again and no loss; the link's loss still ends it"

  run_bounded strace -o /dev/null -e trace=socket -e inject=socket:error=EACCES:when=1 \
    "${binary}" -init >"${work_dir}/subscribe.out" 2>"${work_dir}/subscribe.err"
  status=$?
  [[ "${status}" -eq 1 ]] || fail "a daemon that cannot watch its link exited with ${status}, want 1"
  grep -qF "failed to start: cannot watch ${link_name}: socket: permission denied" \
    "${work_dir}/subscribe.err" || fail "a watch that cannot subscribe was not a failed start"
  grep -q 'listening on' "${work_dir}/subscribe.out" && fail "a daemon that cannot watch its link served"
  echo "ok: a watch that cannot subscribe is a failed start"
else
  echo "SKIP: the link watch's failures ('strace' is not installed)"
fi
run_bounded "${binary}" -deinit >/dev/null 2>&1 || fail "-deinit after the link watch failed"

echo "PASS: link set-up and tear-down in a private network namespace"
exit 0
