# Shared by the packaging tests that run the daemon the way the service unit does: as an
# unprivileged user holding only the unit's capabilities, inside a private network namespace.
# Sourced, not run. Callers set `binary` and `unit` and call enter_namespace first.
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

started_pids=()
work_dir=""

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
    tail -n 40 -- "${log}" >&2
  done
}

fail() {
  echo "FAIL: $*" >&2
  dump_logs
  exit 1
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
  unit_values AmbientCapabilities | tr ' ' '\n' | sed '/^$/d' | tr 'A-Z' 'a-z' |
    sed 's/^cap_/+/' | sort -u | paste -sd, -
}

# Outside: checks what every such test needs, then re-executes the calling script in a new
# network namespace with "--inside" and the original arguments after it.
enter_namespace() {
  local script="$1" tool
  shift
  [[ "$(id -u)" -eq 0 ]] || skip "needs root to make a network namespace (uid $(id -u))"
  for tool in unshare setpriv curl ss; do
    command -v "${tool}" >/dev/null 2>&1 || skip "'${tool}' is not installed"
  done
  find_real_ip >/dev/null || skip "'ip' (iproute2) is not installed"
  [[ -f "${binary}" && -x "${binary}" ]] || fail "binary not found or not executable: ${binary}"
  [[ -f "${unit}" ]] || fail "unit not found: ${unit}"
  unshare -n -- true >/dev/null 2>&1 || skip "'unshare -n' is not permitted here"
  QOR_NETNS_OUTER="$(readlink /proc/self/ns/net)" || skip "cannot read /proc/self/ns/net"
  export QOR_NETNS_OUTER
  exec unshare -n -- "${script}" --inside "$@"
}

# Inside: refuses to go on outside a private namespace, then prepares lo, duplicate-address
# detection and a world-readable work directory holding copies of the binary and of an `ip`
# for PATH (the real one where the kernel has the dummy link type, the veth wrapper otherwise),
# so that the unprivileged user can reach both.
prepare_namespace() {
  local here="$1" current
  current="$(readlink /proc/self/ns/net 2>/dev/null || true)"
  if [[ -z "${QOR_NETNS_OUTER:-}" || -z "${current}" || "${current}" == "${QOR_NETNS_OUTER}" ]]; then
    fail "refusing to touch links: not inside a private network namespace"
  fi
  QOR_REAL_IP="$(find_real_ip)" || skip "'ip' (iproute2) is not installed"
  export QOR_REAL_IP
  [[ -d /proc/sys/net/ipv6/conf/all ]] || skip "IPv6 is not available, the default listen list needs it"

  work_dir="$(mktemp -d "${TMPDIR:-/tmp}/qor-pkg-test.XXXXXX")" || fail "cannot make a work directory"
  trap cleanup EXIT
  mkdir -p -- "${work_dir}/bin" || fail "cannot make ${work_dir}/bin"
  chmod 0755 -- "${work_dir}" "${work_dir}/bin" || fail "cannot open ${work_dir} to other users"
  cp -- "${binary}" "${work_dir}/bin/qor-imds" || fail "cannot copy the binary"
  binary="${work_dir}/bin/qor-imds"

  "${QOR_REAL_IP}" link set lo up || fail "cannot bring lo up"
  local knob
  for knob in all default; do
    echo 0 >"/proc/sys/net/ipv6/conf/${knob}/accept_dad" || fail "cannot turn off DAD (${knob})"
  done
  if "${QOR_REAL_IP}" link add qor-probe0 type dummy >/dev/null 2>&1; then
    "${QOR_REAL_IP}" link del qor-probe0 || fail "cannot delete the probe link"
    ln -s -- "${QOR_REAL_IP}" "${work_dir}/bin/ip" || fail "cannot link the real ip"
  else
    cp -- "${here}/../e2e/ip_dummy_wrapper.sh" "${work_dir}/bin/ip" || fail "cannot copy the wrapper"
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

# Waits (bounded) until `out` shows `count` listening banners; fails at once if `pid` exits.
wait_for_banners() {
  local pid="$1" out="$2" count="$3" tries
  for ((tries = 0; tries < 200; tries++)); do
    [[ "$(grep -c 'listening on' -- "${out}" 2>/dev/null)" -ge "${count}" ]] && return 0
    kill -0 "${pid}" 2>/dev/null || fail "the daemon exited before it was serving"
    sleep 0.1
  done
  fail "the daemon did not show ${count} listening banner(s) within 20 s"
}

# Runs curl; leaves the status in http_status and the body in http_body.
http() {
  local body_file="${work_dir}/body"
  http_status="$(curl -sS --globoff --max-time 5 --noproxy '*' -o "${body_file}" \
    -w '%{http_code}' "$@")" || fail "curl $* failed"
  http_body="$(cat -- "${body_file}")"
}

expect_http() {
  local label="$1" want_status="$2" want_body="$3"
  [[ "${http_status}" == "${want_status}" ]] ||
    fail "${label}: status ${http_status}, want ${want_status} (body: ${http_body})"
  [[ -z "${want_body}" || "${http_body}" == "${want_body}" ]] ||
    fail "${label}: body '${http_body}', want '${want_body}'"
}

# PUT a token, then GET /latest/meta-data with it: the check passes and the route table runs out.
handshake() {
  local base="$1" token
  http -X PUT -H "${token_ttl_header}" "${base}/latest/api/token"
  expect_http "PUT ${base}/latest/api/token" 200 ""
  token="${http_body}"
  [[ "${token}" =~ ^[A-Za-z0-9_-]{43}$ ]] || fail "${base}: '${token}' is not a token"
  http -H "${token_header}: ${token}" "${base}/latest/meta-data"
  expect_http "GET ${base}/latest/meta-data with the token" 404 "${missing_body}"
}
