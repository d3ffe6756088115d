#!/usr/bin/env bash
# No other process can take the daemon's place on its address: with the daemon serving as root on
# the link-local default addresses (-init), another root process's bind of either address fails
# with "address already in use", with and without SO_REUSEADDR and SO_REUSEPORT, and with a
# reuseport program that would steer every connection to its own socket; so does a bind of the
# port on every address. The daemon goes on serving the handshake afterwards.
#
# Usage: takeover_test.sh <path-to-qor-imds> <path-to-bind_beside>
# Exit status: 0 pass, 77 skipped (reason printed), anything else a failure (reason printed).
# Everything runs in a private network namespace made by `unshare -n` (tests/testing/netns_lib.sh).
set -u
set -o pipefail

here="$(cd -- "$(dirname -- "$(readlink -f -- "$0")")" && pwd)"
# shellcheck source-path=SCRIPTDIR source=../testing/netns_lib.sh
source "${here}/../testing/netns_lib.sh"
log_tail_lines=""

if [[ "${1:-}" != "--inside" ]]; then
  if [[ $# -ne 2 ]]; then
    echo "usage: $0 <path-to-qor-imds> <path-to-bind_beside>" >&2
    exit 2
  fi
  binary="$(readlink -f -- "$1" 2>/dev/null || true)"
  bind_beside="$(readlink -f -- "$2" 2>/dev/null || true)"
  [[ -x "${bind_beside}" ]] || fail "bind_beside not found or not executable: $2"
  enter_namespace "$(readlink -f -- "$0")" "${binary}" "${bind_beside}"
fi

binary="$2"
bind_beside="$3"
prepare_namespace qor-takeover

"${binary}" -init >"${work_dir}/daemon.out" 2>"${work_dir}/daemon.err" &
daemon_pid=$!
started_pids+=("${daemon_pid}")
wait_for_banners "${daemon_pid}" "${work_dir}/daemon.out" 2 "the -init daemon" 10

for target in "${v4_host} 80" "${v6_host} 80" "0.0.0.0 80" ":: 80"; do
  # shellcheck disable=SC2086  # host and port, two words
  "${bind_beside}" ${target} >>"${work_dir}/bind_beside.out" 2>&1 ||
    fail "another socket could bind ${target% *} port 80 beside the daemon: $(grep FAIL "${work_dir}/bind_beside.out")"
done
grep -c '^ok:' "${work_dir}/bind_beside.out" | {
  read -r refused
  echo "ok: ${refused} binds beside the daemon refused with address already in use"
}

kill -0 "${daemon_pid}" 2>/dev/null || fail "the daemon ended while others tried its address"
for base in "http://${v4_host}" "http://[${v6_host}]"; do
  handshake "${base}"
  echo "ok: token handshake on ${base} afterwards"
done

echo "PASS: nobody joins the daemon's address"
exit 0
