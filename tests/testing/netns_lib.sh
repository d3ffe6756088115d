# The constants and as_user below are read by the scripts that source this file.
# shellcheck shell=bash disable=SC2034

# Shared by the tests that run the daemon's real link set-up inside a private network namespace:
# the end-to-end one (as root) and the packaging ones (as the service unit runs it: an
# unprivileged user holding only the unit's capabilities).
# Sourced, not run. Callers set `binary` (and `unit`, when they check the service unit) and call
# enter_namespace first, then prepare_namespace once inside.
#
# Nothing here changes a link or an address before the script has re-executed itself under
# `unshare -n` and checked that its network namespace differs from the one it started in.

readonly skip_status=77
readonly service_uid=65534
readonly link_name="qor-imds0"
readonly v4_host="169.254.169.254"
readonly v6_host="fd00:ec2::254"
readonly token_ttl_header="X-aws-ec2-metadata-token-ttl-seconds: 60"
readonly token_header="X-aws-ec2-metadata-token"
readonly missing_body="Cannot GET /latest/meta-data"

netns_lib_dir="$(cd -- "$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")" && pwd)"
readonly netns_lib_dir

started_pids=()
work_dir=""
# Set after sourcing by the tests that check the service unit; enter_namespace checks the file
# only then, and nothing inherited from the environment counts as one.
unset unit
# How many trailing lines of each log a failure shows; empty shows all of it. Short by default
# because a traced or sanitized daemon's logs can be long.
log_tail_lines=40

skip() {
  echo "SKIP: $*"
  exit "${skip_status}"
}

dump_logs() {
  local log
  [[ -n "${work_dir}" ]] || return 0
  for log in "${work_dir}"/*.out "${work_dir}"/*.err; do
    [[ -s "${log}" ]] || continue
    echo "----- ${log##*/} -----" >&2
    if [[ -n "${log_tail_lines}" ]]; then
      tail -n "${log_tail_lines}" -- "${log}" >&2
    else
      cat -- "${log}" >&2
      echo >&2
    fi
  done
}

fail() {
  echo "FAIL: $*" >&2
  dump_logs
  exit 1
}

# Skips unless every tool named is on PATH.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "${tool}" >/dev/null 2>&1 || skip "'${tool}' is not installed"
  done
}

find_real_ip() {
  local candidate
  for candidate in "$(command -v ip 2>/dev/null)" /usr/sbin/ip /sbin/ip /usr/bin/ip /bin/ip; do
    if [[ "${candidate}" == /* && -x "${candidate}" ]]; then
      echo "${candidate}"
      return 0
    fi
  done
  return 1
}

# Every value of `key=` in the unit's [Service] section, one per line, in file order.
unit_values() {
  local key="$1"
  awk -v key="${key}" '
    /^[[:space:]]*\[/ { in_service = ($0 ~ /^[[:space:]]*\[Service\]/) ; next }
    in_service && $0 ~ "^[[:space:]]*" key "[[:space:]]*=" {
      sub("^[[:space:]]*" key "[[:space:]]*=[[:space:]]*", ""); print
    }' "${unit}"
}

# The unit's ambient capabilities in setpriv's spelling: "+net_admin,+net_bind_service".
unit_caps_for_setpriv() {
  unit_values AmbientCapabilities | tr ' ' '\n' | sed '/^$/d' | tr '[:upper:]' '[:lower:]' |
    sed 's/^cap_/+/' | sort -u | paste -sd, -
}

# Outside: checks what every such test needs (tools beyond unshare and curl are the caller's to
# ask for with need_tools), then re-executes the calling script in a new network namespace with
# "--inside" and the original arguments after it.
enter_namespace() {
  local script="$1"
  shift
  [[ "$(id -u)" -eq 0 ]] || skip "needs root to make a network namespace and links (uid $(id -u))"
  need_tools unshare curl
  find_real_ip >/dev/null || skip "'ip' (iproute2) is not installed"
  [[ -n "${binary}" && -f "${binary}" && -x "${binary}" ]] ||
    fail "qor-imds binary not found or not executable: ${binary}"
  if [[ -v unit ]]; then
    [[ -n "${unit}" && -f "${unit}" ]] || fail "unit not found: ${unit}"
  fi
  unshare -n -- true >/dev/null 2>&1 ||
    skip "'unshare -n' is not permitted here (no CAP_SYS_ADMIN or namespaces disabled)"
  QOR_NETNS_OUTER="$(readlink /proc/self/ns/net 2>/dev/null || true)"
  [[ -n "${QOR_NETNS_OUTER}" ]] || skip "cannot read /proc/self/ns/net to tell namespaces apart"
  export QOR_NETNS_OUTER
  exec unshare -n -- "${script}" --inside "$@"
}

# Inside: refuses to go on outside a private namespace, then prepares lo, duplicate-address
# detection and a world-readable work directory (named after `name`) holding copies of the
# binary and of an `ip` for PATH (the real one where the kernel has the dummy link type, the
# veth wrapper otherwise), so that an unprivileged service user can reach both.
prepare_namespace() {
  local name="$1" current knob
  current="$(readlink /proc/self/ns/net 2>/dev/null || true)"
  if [[ -z "${QOR_NETNS_OUTER:-}" || -z "${current}" || "${current}" == "${QOR_NETNS_OUTER}" ]]; then
    fail "refusing to touch links: not inside a private network namespace"
  fi
  QOR_REAL_IP="$(find_real_ip)" || skip "'ip' (iproute2) is not installed"
  export QOR_REAL_IP
  [[ -d /proc/sys/net/ipv6/conf/all ]] || skip "IPv6 is not available, the default listen list needs it"

  work_dir="$(mktemp -d "${TMPDIR:-/tmp}/${name}.XXXXXX")" || fail "cannot make a work directory"
  trap cleanup EXIT
  mkdir -p -- "${work_dir}/bin" || fail "cannot make ${work_dir}/bin"
  chmod 0755 -- "${work_dir}" "${work_dir}/bin" || fail "cannot open ${work_dir} to other users"
  cp -- "${binary}" "${work_dir}/bin/qor-imds" || fail "cannot copy the binary"
  binary="${work_dir}/bin/qor-imds"

  "${QOR_REAL_IP}" link set lo up || fail "cannot bring lo up in the namespace"
  # The daemon adds its addresses without nodad; no neighbour exists here to probe, and a
  # tentative IPv6 address could not be bound.
  for knob in all default; do
    echo 0 >"/proc/sys/net/ipv6/conf/${knob}/accept_dad" ||
      fail "cannot turn off duplicate-address detection (${knob})"
  done
  if "${QOR_REAL_IP}" link add qor-probe0 type dummy >/dev/null 2>&1; then
    "${QOR_REAL_IP}" link del qor-probe0 || fail "cannot delete the probe link"
    ln -s -- "${QOR_REAL_IP}" "${work_dir}/bin/ip" || fail "cannot link the real ip"
    echo "kernel has the dummy link type: using ${QOR_REAL_IP} as is"
  else
    local wrapper
    wrapper="$(readlink -f -- "${netns_lib_dir}/../e2e/ip_dummy_wrapper.sh")"
    [[ -f "${wrapper}" ]] || fail "wrapper missing: ${wrapper}"
    cp -- "${wrapper}" "${work_dir}/bin/ip" || fail "cannot copy the wrapper"
    echo "kernel has no dummy link type: ip is a copy of ${wrapper} (veth pair in place of the dummy link)"
  fi
  chmod 0755 -- "${work_dir}/bin/ip" "${binary}" || fail "cannot make the copies executable"
  export PATH="${work_dir}/bin:${PATH}"
}

# shellcheck disable=SC2317  # reached through the EXIT trap
cleanup() {
  local pid
  for pid in "${started_pids[@]}"; do
    if kill -0 "${pid}" 2>/dev/null; then
      kill "${pid}" 2>/dev/null
      wait "${pid}" 2>/dev/null
    fi
  done
  [[ -n "${work_dir}" ]] && rm -rf -- "${work_dir}"
}

# Sets as_user to the setpriv command line that runs what follows it as the service's
# unprivileged user with exactly the capabilities given (setpriv's spelling, possibly empty) as
# inheritable, ambient and bounding sets, and with no_new_privs, as the unit does. setpriv execs
# the program in place, so the pid of a background job started with it is the program's.
service_user() {
  local set="-all${1:+,${1}}"
  as_user=(setpriv --reuid="${service_uid}" --regid="${service_uid}" --clear-groups --no-new-privs
    --inh-caps="${set}" --ambient-caps="${set}" --bounding-set="${set}" --)
}

# wait_for_banners PID OUT COUNT [LABEL] [SECONDS]
# Waits at most SECONDS (default 20) until the daemon's stdout OUT shows COUNT listening
# banners. Fails at once when PID exits first, since then it never will; LABEL names the daemon
# in the failure.
wait_for_banners() {
  local pid="$1" out="$2" count="$3" label="${4:-the daemon}" seconds="${5:-20}" tries
  for ((tries = 0; tries < seconds * 10; tries++)); do
    [[ "$(grep -c 'listening on' -- "${out}" 2>/dev/null)" -ge "${count}" ]] && return 0
    kill -0 "${pid}" 2>/dev/null || fail "${label} exited before it was serving"
    sleep 0.1
  done
  fail "${label} did not show ${count} listening banner(s) within ${seconds} s"
}

# expect_no_capabilities PID BOUNDING LABEL
# Every thread of the serving daemon PID holds no capability: its inheritable, permitted,
# effective and ambient sets are empty and its bounding set is BOUNDING (hex, as in
# /proc/PID/status). Call it once the daemon has answered a request: it gives its capabilities
# up after the banners and before it serves. Prints the main thread's sets.
expect_no_capabilities() {
  local pid="$1" bounding="$2" label="$3" task key value
  for task in /proc/"${pid}"/task/*; do
    for key in CapInh CapPrm CapEff CapAmb CapBnd; do
      value="$(sed -n "s/^${key}:[[:space:]]*//p" "${task}/status")"
      [[ "${value}" =~ ^[0-9a-f]+$ ]] || fail "${label}: no ${key} in ${task}/status"
      if [[ "${key}" == CapBnd ]]; then
        [[ $((16#${value})) -eq $((16#${bounding})) ]] ||
          fail "${label}: thread ${task##*/} has CapBnd ${value}, want ${bounding}"
      else
        [[ $((16#${value})) -eq 0 ]] ||
          fail "${label}: thread ${task##*/} still has ${key} ${value} while serving"
      fi
    done
  done
  echo "ok: ${label} serves with $(grep -E '^Cap(Inh|Prm|Eff|Bnd|Amb):' "/proc/${pid}/status" |
    tr -s '\t\n' '  ')"
}

# expect_usage LABEL COMMAND...
# COMMAND -h (the daemon, or a runner and the daemon) exits 0 with the usage text on stderr,
# which names the options the package and the documentation rely on.
expect_usage() {
  local label="$1" usage status option
  shift
  usage="$("$@" -h 2>&1 >/dev/null)"
  status=$?
  [[ "${status}" -eq 0 ]] || fail "${label}: qor-imds -h exited with status ${status}"
  for option in '-deinit' '-init' '-listen string'; do
    grep -qx -- "  ${option}" <<<"${usage}" ||
      fail "${label}: the usage text lacks '  ${option}': ${usage}"
  done
}

# Where curl runs: on this host, or through a command a script sets (the systemd stage runs it
# inside its container).
curl_prefix=()

# Runs curl; leaves the status in http_status and the body, exactly, in http_body.
http() {
  local out
  out="$("${curl_prefix[@]}" curl -sS --globoff --max-time 5 --noproxy '*' -w '\n%{http_code}' "$@")" ||
    fail "curl $* failed"
  http_status="${out##*$'\n'}"
  http_body="${out%$'\n'*}"
}

expect_http() {
  local label="$1" want_status="$2" want_body="$3"
  [[ "${http_status}" == "${want_status}" ]] ||
    fail "${label}: status ${http_status}, want ${want_status} (body: ${http_body})"
  [[ -z "${want_body}" || "${http_body}" == "${want_body}" ]] ||
    fail "${label}: body '${http_body}', want '${want_body}'"
}

# PUT a token, then GET /latest/meta-data with it: the check passes and the route table runs out.
# Exactly two requests, which the callers that count requests against the rate limit rely on.
# Leaves the token in handshake_token for checks of the caller's own.
handshake() {
  local base="$1"
  http -X PUT -H "${token_ttl_header}" "${base}/latest/api/token"
  expect_http "PUT ${base}/latest/api/token" 200 ""
  handshake_token="${http_body}"
  [[ "${handshake_token}" =~ ^[A-Za-z0-9_-]{43}$ ]] ||
    fail "PUT ${base}/latest/api/token: token '${handshake_token}' is not 43 URL-safe characters"
  http -H "${token_header}: ${handshake_token}" "${base}/latest/meta-data"
  expect_http "GET ${base}/latest/meta-data with the issued token" 404 "${missing_body}"
}
