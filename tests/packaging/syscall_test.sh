#!/usr/bin/env bash
# Every system call that the daemon and its `ip` children make is one that the service unit's
# filter lets through. The daemon runs as the unit runs it (unprivileged user, the unit's
# capabilities, no_new_privs) under `strace -f` through -init, serving (the token handshake on
# both addresses, 400, 401, 404, 405, 413, 431, HEAD, the rate limit's 429 and a scrape of the
# metrics listener) and -deinit, in a private network namespace. The allowed set is the unit's SystemCallFilter= lines expanded by
# `systemd-analyze syscall-filter`, less what the unit's Protect*= and PrivateDevices= options
# deny on their own. The trace is also checked against the unit's address families, namespaces,
# architecture and write-and-execute mappings.
#
# Usage: syscall_test.sh <qor-imds binary> <service unit>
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
  need_tools setpriv strace systemd-analyze
  enter_namespace "$(readlink -f -- "$0")" "${binary}" "${unit}"
fi
binary="$2"
unit="$3"
prepare_namespace qor-pkg-test
chmod 0777 -- "${work_dir}" || fail "cannot let the service user write its trace"

# ---------------------------------------------------------------------------------------------
# The allowed set, from the unit.
# ---------------------------------------------------------------------------------------------
declare -A expanded_groups=()
# Prints the system calls that a filter word stands for: a group, expanded with every group it
# holds, or a single call.
expand() {
  local word="$1" member
  if [[ "${word}" != @* ]]; then
    echo "${word}"
    return
  fi
  [[ -n "${expanded_groups[${word}]:-}" ]] && return
  expanded_groups[${word}]=1
  local members
  members="$(systemd-analyze syscall-filter "${word}" 2>/dev/null |
    sed -e 's/^[[:space:]]*//' -e '/^#/d' -e '/^$/d' | tail -n +2)"
  [[ -n "${members}" ]] || fail "systemd-analyze knows no system-call group ${word}"
  for member in ${members}; do
    expand "${member}"
  done
}

expand_words() {
  local word
  for word in "$@"; do
    expanded_groups=()
    expand "${word}"
  done | sort -u
}

filter_lines="$(unit_values SystemCallFilter)"
[[ -n "${filter_lines}" ]] || fail "the unit has no SystemCallFilter="
# systemd applies the lines in order: after the first, an allow line adds calls to the set and a
# deny line takes them out, so a later line can take back what an earlier one did.
allowed=""
denied=""
allow_list=""
while IFS= read -r line; do
  if [[ "${line}" == "~"* ]]; then
    # shellcheck disable=SC2086  # the words of the line
    words="$(expand_words ${line#\~})"
    allowed="$(comm -23 <(sed '/^$/d' <<<"${allowed}" | sort -u) <(sed '/^$/d' <<<"${words}" | sort -u))"
    [[ -n "${allow_list}" ]] || allow_list=no
  else
    # shellcheck disable=SC2086
    allowed+=$'\n'"$(expand_words ${line})"
    [[ -n "${allow_list}" ]] || allow_list=yes
  fi
done <<<"${filter_lines}"
[[ "${allow_list}" == yes ]] || fail "the unit's first SystemCallFilter= is a deny list; want an allow list"

# What other options of the unit deny through the same filter.
implied=(
  "ProtectKernelModules=yes|@module"
  "ProtectClock=yes|@clock"
  "PrivateDevices=yes|@raw-io"
  "ProtectKernelLogs=yes|syslog"
  "ProtectHostname=yes|sethostname setdomainname"
  "RestrictNamespaces=yes|unshare setns"
)
for row in "${implied[@]}"; do
  IFS='|' read -r option words <<<"${row}"
  if grep -qxF -- "${option}" "${unit}"; then
    # shellcheck disable=SC2086
    denied+="$(expand_words ${words})"$'\n'
  fi
done
permitted="$(comm -23 <(sed '/^$/d' <<<"${allowed}" | sort -u) <(sed '/^$/d' <<<"${denied}" | sort -u))"
[[ -n "${permitted}" ]] || fail "the unit's filter allows nothing"

# ---------------------------------------------------------------------------------------------
# The run, under strace.
# ---------------------------------------------------------------------------------------------
# The unit gives equal soft and hard descriptor limits; so does this run, where the hard limit
# may be lower than the unit's.
ulimit -Sn "$(ulimit -Hn)" || fail "cannot set the soft descriptor limit"
# A sanitizer build's leak check cannot run under ptrace and would fail the traced -deinit.
export ASAN_OPTIONS="${ASAN_OPTIONS:+${ASAN_OPTIONS}:}detect_leaks=0"
# As under systemd, the daemon reports readiness; nothing listens here, but its calls are made.
export NOTIFY_SOCKET="${work_dir}/notify"
# A drop-in's metrics listener, scraped below: its reads of /proc are calls of their own.
export QOR_IMDS_METRICS=127.0.0.1:0
service_user "$(unit_caps_for_setpriv)"
trace_init="${work_dir}/init.trace"
"${as_user[@]}" strace -f -qq -o "${trace_init}" "${binary}" -init \
  >"${work_dir}/init.out" 2>"${work_dir}/init.err" &
tracer_pid=$!
started_pids+=("${tracer_pid}")
wait_for_banners "${tracer_pid}" "${work_dir}/init.out" 2
daemon_pid="$(sed -nE 's/.*\bpid ([0-9]+).*/\1/p' "${work_dir}/init.out" | head -n 1)"
[[ "${daemon_pid}" =~ ^[0-9]+$ ]] || fail "no daemon pid in the banner"
started_pids+=("${daemon_pid}")

v4="http://${v4_host}"
v6="http://[${v6_host}]"
handshake "${v4}"
handshake "${v6}"
# At most four counted requests per client before the 429 round, so none of these can be
# refused whatever the clock does.
head -c 5000 /dev/zero | tr '\0' 'a' >"${work_dir}/big"
long_value="$(head -c 5000 /dev/zero | tr '\0' 'b')"
requests=(
  "missing token|400|${v6}/latest/meta-data"
  "unknown token|401|-H|${token_header}: not-a-token|${v6}/latest/meta-data"
  "wrong method|405|-X|POST|${v4}/"
  "head|200|-I|${v4}/"
  "unknown method|400|-X|get|${v6}/"
  "body too large|413|-X|PUT|--data-binary|@${work_dir}/big|${v6}/latest/api/token"
  "head too large|431|-H|X-Long: ${long_value}|${v6}/"
)
for row in "${requests[@]}"; do
  IFS='|' read -r -a fields <<<"${row}"
  http "${fields[@]:2}"
  expect_http "${fields[0]}" "${fields[1]}" ""
done
# Twelve requests on one connection per round; a round that straddles a window boundary may
# see no refusal, so try again, a bounded number of times.
refused=no
urls=()
for ((i = 0; i < 12; i++)); do urls+=("${v4}/"); done
for ((round = 0; round < 20; round++)); do
  codes="$(curl -sS --max-time 10 --noproxy '*' -o /dev/null -w '%{http_code}\n' \
    "${urls[@]}")" || fail "curl failed in the rate-limit round"
  if grep -qx 429 <<<"${codes}"; then
    refused=yes
    break
  fi
done
[[ "${refused}" == yes ]] || fail "no 429 in 20 rounds of 12 requests"
metrics_port=""
for ((tries = 0; tries < 50 && ${#metrics_port} == 0; tries++)); do
  metrics_port="$(sed -n 's|.*metrics at http://127\.0\.0\.1:\([0-9]*\).*|\1|p' -- "${work_dir}/init.out")"
  [[ -n "${metrics_port}" ]] || sleep 0.1
done
[[ -n "${metrics_port}" ]] || fail "no metrics banner"
http "http://127.0.0.1:${metrics_port}/metrics"
expect_http "GET /metrics" 200 ""
grep -q '^process_open_fds [0-9]' <<<"${http_body}" || fail "the scrape has no open descriptors"
echo "ok: served the handshake, 400, 401, 404, 405, 413, 431, HEAD, 429 and a scrape under strace"

kill "${daemon_pid}" || fail "cannot stop the daemon"
wait "${tracer_pid}" 2>/dev/null
trace_deinit="${work_dir}/deinit.trace"
"${as_user[@]}" strace -f -qq -o "${trace_deinit}" "${binary}" -deinit \
  >"${work_dir}/deinit.out" 2>"${work_dir}/deinit.err" || fail "-deinit under strace failed"
"${QOR_REAL_IP}" link show dev "${link_name}" >/dev/null 2>&1 && fail "${link_name} survived -deinit"

# ---------------------------------------------------------------------------------------------
# The trace against the unit.
# ---------------------------------------------------------------------------------------------
traces=("${trace_init}" "${trace_deinit}")
grep -q 'runs in [0-9]* bit mode' "${traces[@]}" && fail "a process ran in a non-native mode"
recorded="$(cat "${traces[@]}" | sed -nE 's/^[0-9]+ +(<\.\.\. )?([a-z0-9_]+)[( ].*/\2/p' | sort -u)"
[[ "$(wc -l <<<"${recorded}")" -ge 20 ]] || fail "implausibly few calls recorded: ${recorded}"
grep -qx execve <<<"${recorded}" || fail "the trace holds no execve of ip"
outside="$(comm -23 <(echo "${recorded}") <(echo "${permitted}"))"
[[ -z "${outside}" ]] || fail "system calls outside the unit's filter: ${outside//$'\n'/ }"
echo "ok: all $(wc -l <<<"${recorded}") system calls recorded are allowed: ${recorded//$'\n'/ }"

families="$(unit_values RestrictAddressFamilies | tr ' ' '\n' | sed '/^$/d' | sort -u)"
used_families="$(cat "${traces[@]}" | grep -oE '\bsocket\((AF_[A-Z0-9]+)' | sed 's/socket(//' | sort -u)"
stray_families="$(comm -23 <(echo "${used_families}") <(echo "${families}"))"
[[ -z "${stray_families}" ]] || fail "sockets of families the unit forbids: ${stray_families//$'\n'/ }"
grep -E '\b(mmap|mprotect|pkey_mprotect)\(.*PROT_WRITE\|PROT_EXEC' "${traces[@]}" &&
  fail "a mapping both writable and executable, which MemoryDenyWriteExecute forbids"
grep -E '\bclone3?\(.*CLONE_NEW' "${traces[@]}" && fail "a new namespace, which RestrictNamespaces forbids"
echo "ok: socket families ${used_families//$'\n'/ }; no W+X mapping; no new namespace"
echo "PASS: the unit's system-call filter holds what the daemon does"
exit 0
