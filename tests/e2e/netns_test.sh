#!/usr/bin/env bash
# End-to-end check of the real link set-up: `qor-imds -init` with the default listen list creates
# and addresses qor-imds0, the token handshake works on both default addresses, a second -init
# over the existing link still starts, and `-deinit` removes the link and tolerates its absence.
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

readonly skip_status=77
readonly link_name="qor-imds0"
readonly v4_host="169.254.169.254"
readonly v6_host="fd00:ec2::254"
readonly token_ttl_header="X-aws-ec2-metadata-token-ttl-seconds: 60"
readonly token_header="X-aws-ec2-metadata-token"
readonly versions_body='{"apiVersions":["2025-09-08"]}'
readonly missing_body="Cannot GET /latest/meta-data"

skip() {
  echo "SKIP: $*"
  exit "${skip_status}"
}

find_real_ip() {
  local candidate
  candidate="$(command -v ip 2>/dev/null || true)"
  if [[ "${candidate}" == /* && -x "${candidate}" ]]; then
    echo "${candidate}"
    return 0
  fi
  for candidate in /usr/sbin/ip /sbin/ip /usr/bin/ip /bin/ip; do
    if [[ -x "${candidate}" ]]; then
      echo "${candidate}"
      return 0
    fi
  done
  return 1
}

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
  if [[ -z "${binary}" || ! -f "${binary}" || ! -x "${binary}" ]]; then
    echo "FAIL: qor-imds binary not found or not executable: $1" >&2
    exit 1
  fi
  if [[ "$(id -u)" -ne 0 ]]; then
    skip "needs root to create a network namespace and links (running as uid $(id -u))"
  fi
  for tool in unshare curl; do
    command -v "${tool}" >/dev/null 2>&1 || skip "'${tool}' is not installed"
  done
  find_real_ip >/dev/null || skip "'ip' (iproute2) is not installed"
  outer_netns="$(readlink /proc/self/ns/net 2>/dev/null || true)"
  [[ -n "${outer_netns}" ]] || skip "cannot read /proc/self/ns/net to tell namespaces apart"
  if ! unshare -n -- true >/dev/null 2>&1; then
    skip "'unshare -n' is not permitted here (no CAP_SYS_ADMIN or namespaces disabled)"
  fi
  self="$(readlink -f -- "$0")"
  export QOR_NETNS_OUTER="${outer_netns}"
  exec unshare -n -- "${self}" --inside "${binary}"
fi

# ---------------------------------------------------------------------------------------------
# Inside the private namespace.
# ---------------------------------------------------------------------------------------------
shift
binary="$1"
script_dir="$(cd -- "$(dirname -- "$(readlink -f -- "$0")")" && pwd)"

current_netns="$(readlink /proc/self/ns/net 2>/dev/null || true)"
if [[ -z "${QOR_NETNS_OUTER:-}" || -z "${current_netns}" ||
      "${current_netns}" == "${QOR_NETNS_OUTER}" ]]; then
  echo "FAIL: refusing to touch links: not inside a private network namespace" >&2
  exit 1
fi

real_ip="$(find_real_ip)" || skip "'ip' (iproute2) is not installed"
export QOR_REAL_IP="${real_ip}"

work_dir="$(mktemp -d "${TMPDIR:-/tmp}/qor-netns-e2e.XXXXXX")" || {
  echo "FAIL: cannot make a temporary directory" >&2
  exit 1
}
started_pids=()

# shellcheck disable=SC2317  # reached only through the EXIT trap
cleanup() {
  local pid
  for pid in "${started_pids[@]}"; do
    if kill -0 "${pid}" 2>/dev/null; then
      kill "${pid}" 2>/dev/null
      wait "${pid}" 2>/dev/null
    fi
  done
  rm -rf -- "${work_dir}"
}
trap cleanup EXIT

dump_logs() {
  local log
  for log in "${work_dir}"/*.out "${work_dir}"/*.err; do
    [[ -s "${log}" ]] || continue
    echo "----- ${log##*/} -----" >&2
    cat -- "${log}" >&2
    echo >&2
  done
}

fail() {
  echo "FAIL: $*" >&2
  dump_logs
  exit 1
}

"${real_ip}" link set lo up || fail "cannot bring lo up in the namespace"
[[ -d /proc/sys/net/ipv6/conf/all ]] || skip "IPv6 is not available, the default listen list needs it"

# The daemon adds its addresses without nodad; no neighbour exists here to probe, and a tentative
# IPv6 address could not be bound.
for knob in all default; do
  echo 0 >"/proc/sys/net/ipv6/conf/${knob}/accept_dad" ||
    fail "cannot turn off duplicate-address detection (${knob})"
done

# Whatever `ip` the daemon finds on PATH is the one in bin_dir: the real one when the kernel has
# the dummy link type, the veth-making wrapper otherwise.
bin_dir="${work_dir}/bin"
mkdir -p -- "${bin_dir}" || fail "cannot make ${bin_dir}"
if "${real_ip}" link add qor-probe0 type dummy >/dev/null 2>&1; then
  "${real_ip}" link del qor-probe0 || fail "cannot delete the probe link"
  ln -s -- "${real_ip}" "${bin_dir}/ip" || fail "cannot link the real ip"
  echo "kernel has the dummy link type: using ${real_ip} as is"
else
  wrapper="${script_dir}/ip_dummy_wrapper.sh"
  [[ -x "${wrapper}" ]] || fail "wrapper missing or not executable: ${wrapper}"
  ln -s -- "${wrapper}" "${bin_dir}/ip" || fail "cannot link the ip wrapper"
  echo "kernel has no dummy link type: ip is ${wrapper} (veth pair in place of the dummy link)"
fi
export PATH="${bin_dir}:${PATH}"

# Waits (bounded) until the daemon's stdout shows `count` listening banners. Fails at once when the
# daemon exits first, since then it never will.
wait_for_banners() {
  local pid="$1" out="$2" count="$3" label="$4" tries
  for ((tries = 0; tries < 100; tries++)); do
    if [[ "$(grep -c 'listening on' -- "${out}" 2>/dev/null)" -ge "${count}" ]]; then
      return 0
    fi
    kill -0 "${pid}" 2>/dev/null || fail "${label} exited before it was serving"
    sleep 0.1
  done
  fail "${label} did not show ${count} listening banner(s) within 10 s"
}

# Runs curl and leaves the status in http_status and the body in http_body.
http() {
  local body_file="${work_dir}/body"
  http_status="$(curl -sS --globoff --max-time 5 --noproxy '*' -o "${body_file}" \
    -w '%{http_code}' "$@")" || fail "curl $* failed"
  http_body="$(cat -- "${body_file}")"
}

expect_http() {
  local label="$1" want_status="$2" want_body="$3"
  if [[ "${http_status}" != "${want_status}" ]]; then
    fail "${label}: status ${http_status}, want ${want_status} (body: ${http_body})"
  fi
  if [[ -n "${want_body}" && "${http_body}" != "${want_body}" ]]; then
    fail "${label}: body '${http_body}', want '${want_body}'"
  fi
}

handshake() {
  local base="$1" token
  http "${base}/"
  expect_http "GET ${base}/" 200 "${versions_body}"

  http -X PUT -H "${token_ttl_header}" "${base}/latest/api/token"
  expect_http "PUT ${base}/latest/api/token" 200 ""
  token="${http_body}"
  [[ "${token}" =~ ^[A-Za-z0-9_-]{43}$ ]] ||
    fail "PUT ${base}/latest/api/token: token '${token}' is not 43 URL-safe characters"

  http -H "${token_header}: ${token}" "${base}/latest/meta-data"
  expect_http "GET ${base}/latest/meta-data with the issued token" 404 "${missing_body}"

  http -H "${token_header}: not-a-token-${token}" "${base}/latest/meta-data"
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
wait_for_banners "${first_pid}" "${work_dir}/init1.out" 2 "first -init daemon"
grep -qF "Network initialization completed successfully." -- "${work_dir}/init1.err" ||
  fail "first -init daemon did not log its set-up success"
echo "ok: -init set up the link and serves"

# 2. Both hosts on the link, with no prefix length given, i.e. host routes.
addresses="$("${real_ip}" -o addr show dev "${link_name}")" || fail "${link_name} does not exist"
grep -qE "inet ${v4_host}/32 " <<<"${addresses}" ||
  fail "${link_name} lacks ${v4_host}/32: ${addresses}"
grep -qE "inet6 ${v6_host}/128 " <<<"${addresses}" ||
  fail "${link_name} lacks ${v6_host}/128: ${addresses}"
if grep -qE "tentative|dadfailed" <<<"${addresses}"; then
  fail "${link_name} has an unusable address: ${addresses}"
fi
echo "ok: ${link_name} holds ${v4_host}/32 and ${v6_host}/128"

# 3. The handshake over the link on both default addresses.
handshake "http://${v4_host}"
handshake "http://[${v6_host}]"

# 4. A second set-up over the existing link and address succeeds through the tolerated failures.
"${binary}" -init -listen "${v4_host}:8081" >"${work_dir}/init2.out" 2>"${work_dir}/init2.err" &
second_pid=$!
started_pids+=("${second_pid}")
wait_for_banners "${second_pid}" "${work_dir}/init2.out" 1 "second -init daemon"
grep -qF "Network initialization completed successfully." -- "${work_dir}/init2.err" ||
  fail "second -init daemon did not log its set-up success over the existing link"
http "http://${v4_host}:8081/"
expect_http "GET http://${v4_host}:8081/ (second daemon)" 200 "${versions_body}"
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
if "${real_ip}" link show dev "${link_name}" >/dev/null 2>&1; then
  fail "${link_name} still exists after -deinit"
fi
echo "ok: -deinit removed ${link_name}"

run_bounded "${binary}" -deinit >"${work_dir}/deinit2.out" 2>"${work_dir}/deinit2.err"
status=$?
[[ "${status}" -eq 0 ]] || fail "-deinit of an absent link exited with status ${status}"
grep -qF "Network deinitialization completed successfully." -- "${work_dir}/deinit2.err" ||
  fail "-deinit of an absent link did not log its success"
echo "ok: -deinit tolerates an absent link"

echo "PASS: link set-up and tear-down in a private network namespace"
exit 0
