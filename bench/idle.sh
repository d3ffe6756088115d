#!/usr/bin/env bash
# What the daemon costs while nobody calls it: wake-ups (context switches of all its threads),
# threads and resident memory over a quiet minute, after a few requests have come and their
# state (a rate-limit entry, a token of one second) has gone again.
#
# Usage: bench/idle.sh [BINARY] [--quick] [--cpus LIST] [--watchdog SECONDS]
#                                                         (default build/release/qor-imds)
#   --quick      no token, so the state is gone after two seconds instead of the token sweep's
#                minute
#   --cpus LIST  the CPUs the daemon runs on, as taskset writes them (default: every CPU this
#                process may use); the daemon serves on one thread per CPU, at most four
#   --watchdog SECONDS
#                runs the daemon as systemd does under WatchdogSec=SECONDS (WATCHDOG_USEC, and a
#                NOTIFY_SOCKET that a reader of this script's drains); the pings it got are
#                printed too
# Takes about two minutes (one with --quick). Talks only to 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=cpus.sh
source bench/cpus.sh
binary=build/release/qor-imds
quick=0
cpus=
watchdog=
while (($#)); do
  case "$1" in
    --quick) quick=1 ;;
    --watchdog)
      watchdog=${2:?--watchdog needs a number of seconds}
      shift
      ;;
    --cpus)
      cpus=${2:?--cpus needs a list of CPUs}
      shift
      ;;
    *) binary=$1 ;;
  esac
  shift
done
[[ -x "$binary" ]] || { echo "no binary at $binary (make build)" >&2; exit 1; }
cpu_list=$(bench_cpus idle "$cpus") || exit 2

out=$(mktemp) err=$(mktemp) pings=$(mktemp)
notify_dir=$(mktemp -d)
reader=""
environment=()
if [[ -n "$watchdog" ]]; then
  # The service manager's side: a datagram socket that counts the WATCHDOG=1 it is sent.
  python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
with open(sys.argv[2], "a") as out:
    while True:
        if b"WATCHDOG=1" in s.recv(4096):
            out.write("ping\n")
            out.flush()
' "$notify_dir/notify" "$pings" &
  reader=$!
  for _ in $(seq 50); do [[ -S "$notify_dir/notify" ]] && break; sleep 0.1; done
  environment=(NOTIFY_SOCKET="$notify_dir/notify" WATCHDOG_USEC=$((watchdog * 1000000)))
fi
env "${environment[@]}" taskset -c "$cpu_list" "$binary" -listen 127.0.0.1:0 >"$out" 2>"$err" &
pid=$!
trap 'kill "$pid" ${reader} 2>/dev/null || true; wait "$pid" ${reader} 2>/dev/null || true; rm -rf "$out" "$err" "$pings" "$notify_dir"' EXIT
port=""
for _ in $(seq 100); do
  port=$(grep -o 'listening on http://127.0.0.1:[0-9]*' "$out" | grep -o '[0-9]*$' || true)
  [[ -n "$port" ]] && break
  sleep 0.1
done
[[ -n "$port" ]] || { echo "the daemon did not start: $(cat "$err")" >&2; exit 1; }
url="http://127.0.0.1:$port"

switches() {
  local total=0 task v n
  for task in /proc/"$pid"/task/*; do
    v=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$task/status")
    n=$(awk '/^nonvoluntary_ctxt_switches/ {print $2}' "$task/status")
    total=$((total + v + n))
  done
  echo "$total"
}

curl -fsS -o /dev/null "$url/"
if [[ $quick -eq 0 ]]; then
  token=$(curl -fsS -X PUT -H 'X-aws-ec2-metadata-token-ttl-seconds: 1' "$url/latest/api/token")
  curl -sS -o /dev/null -H "X-aws-ec2-metadata-token: $token" "$url/latest/meta-data"
  settle=62  # the token expires after a second and goes with the next minute's sweep
else
  settle=3
fi
sleep "$settle"

before=$(switches)
pings_before=$(wc -l <"$pings")
sleep 60
after=$(switches)
pings_after=$(wc -l <"$pings")
threads=$(awk '/^Threads/ {print $2}' /proc/"$pid"/status)
rss=$(awk '/^VmRSS/ {print $2, $3}' /proc/"$pid"/status)
line="idle minute: $((after - before)) wake-ups, $threads threads, RSS $rss"
[[ -n "$watchdog" ]] && line+=", $((pings_after - pings_before)) watchdog pings (WatchdogSec=${watchdog})"
echo "$line"
