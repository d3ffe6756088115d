#!/usr/bin/env bash
# The container image's entry point (dist/container-entrypoint) against a stand-in for qor-imds:
# it starts `-init` with its own arguments, passes SIGTERM and SIGINT on to the daemon, runs
# `-deinit` once the daemon has ended, however it ended, and exits with the daemon's status; a
# failed `-deinit` is reported and changes nothing of that status.
#
# Usage: entrypoint_test.sh <dist/container-entrypoint>
# Exit status: 0 pass, 77 skipped (no sh), else a failure.
set -u
set -o pipefail
here="$(cd -- "$(dirname -- "$(readlink -f -- "$0")")" && pwd)"
# shellcheck source-path=SCRIPTDIR source=../testing/netns_lib.sh
source "${here}/../testing/netns_lib.sh"

[[ $# -eq 1 ]] || { echo "usage: $0 <entry point>" >&2; exit 2; }
entrypoint="$(readlink -f -- "$1")"
need_tools sh perl
readonly wait_seconds=10
work_dir="$(mktemp -d "${TMPDIR:-/tmp}/qor-entrypoint-test.XXXXXX")" || fail "cannot make a work directory"
trap cleanup EXIT

# The stand-in logs every call; `-init` does what FAKE_INIT says: "serve" waits (bounded) for a
# signal, which ends it as it ends the daemon, by default action; "exit N" ends with status N.
# `-deinit` ends with FAKE_DEINIT_STATUS. sh starts a background job with SIGINT ignored; the
# daemon sets an inherited ignored SIGINT back to its default at start-up, and so does the
# stand-in (perl, which Debian always has: a shell cannot undo a signal ignored on entry).
stub="${work_dir}/qor-imds"
cat >"${stub}" <<'STUB'
#!/usr/bin/env bash
echo "$*" >>"${FAKE_LOG}"
case "$1" in
  -init)
    [[ "${FAKE_INIT}" == serve ]] &&
      exec perl -e '$SIG{INT} = "DEFAULT"; open(my $f, ">", $ENV{FAKE_READY}) or die; close $f; sleep 30'
    exit "${FAKE_INIT#exit }"
    ;;
  -deinit) exit "${FAKE_DEINIT_STATUS}" ;;
esac
STUB
chmod +x -- "${stub}" || fail "cannot make the stand-in executable"

# Each row: label, what -init does, the signal sent to the entry point once -init runs ("-" for
# none), -deinit's status, the entry point's expected status, the calls expected (";" between),
# and a text expected on its standard error ("-" for no report of the entry point's own).
cases=(
  "SIGTERM (a container stop)|serve|TERM|0|143|-init -listen 127.0.0.1:8080;-deinit|-"
  "SIGINT|serve|INT|0|130|-init -listen 127.0.0.1:8080;-deinit|-"
  "the daemon fails by itself|exit 1|-|0|1|-init -listen 127.0.0.1:8080;-deinit|-"
  "the daemon ends cleanly|exit 0|-|0|0|-init -listen 127.0.0.1:8080;-deinit|-"
  "a failed -deinit|serve|TERM|1|143|-init -listen 127.0.0.1:8080;-deinit|-deinit failed"
)
for row in "${cases[@]}"; do
  IFS='|' read -r label init signal deinit_status want_status want_calls want_err <<<"${row}"
  log="${work_dir}/calls"
  ready="${work_dir}/ready"
  rm -f -- "${log}" "${ready}"
  : >"${log}"
  # The entry point as a runtime starts it, SIGINT not ignored (this script's background jobs
  # would inherit it ignored, and sh cannot trap a signal ignored on entry).
  QOR_IMDS="${stub}" FAKE_LOG="${log}" FAKE_READY="${ready}" FAKE_INIT="${init}" \
    FAKE_DEINIT_STATUS="${deinit_status}" \
    perl -e '$SIG{INT} = "DEFAULT"; exec @ARGV' sh "${entrypoint}" -listen 127.0.0.1:8080 2>"${work_dir}/err" &
  pid=$!
  started_pids+=("${pid}")
  if [[ "${signal}" != - ]]; then
    # The signal goes once the daemon runs: the entry point has started it by then. A serving
    # stand-in says so once its SIGINT is back to the default; before that (under load, the
    # while between its log line and its exec) the signal would be ignored and lost.
    for ((tries = 0; tries < wait_seconds * 100; tries++)); do
      if [[ "${init}" == serve ]]; then
        [[ -e "${ready}" ]] && break
      else
        grep -q -- '^-init' "${log}" && pgrep -P "${pid}" >/dev/null && break
      fi
      sleep 0.01
    done
    kill -s "${signal}" "${pid}" || fail "${label}: cannot send SIG${signal} to the entry point"
  fi
  status=""
  for ((tries = 0; tries < wait_seconds * 100; tries++)); do
    if ! kill -0 "${pid}" 2>/dev/null; then
      wait "${pid}"
      status=$?
      break
    fi
    sleep 0.01
  done
  [[ -n "${status}" ]] || fail "${label}: the entry point did not end within ${wait_seconds} s"
  [[ "${status}" -eq "${want_status}" ]] || fail "${label}: status ${status}, want ${want_status}"
  got_calls="$(paste -sd';' -- "${log}")"
  [[ "${got_calls}" == "${want_calls}" ]] || fail "${label}: calls '${got_calls}', want '${want_calls}'"
  # sh itself may name the signal that ended its job ("Terminated"); only the entry point's own
  # report counts here.
  if [[ "${want_err}" == - ]]; then
    grep -qF -- 'qor-imds-entrypoint:' "${work_dir}/err" && fail "${label}: standard error: $(cat "${work_dir}/err")"
  else
    grep -qF -- "${want_err}" "${work_dir}/err" || fail "${label}: standard error lacks '${want_err}': $(cat "${work_dir}/err")"
  fi
  echo "ok: ${label}: ${got_calls}, status ${status}"
done
echo "PASS: the container entry point"
