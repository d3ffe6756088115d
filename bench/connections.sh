#!/usr/bin/env bash
# The daemon at its connection cap: opens 262144 connections (the per-listener cap) to one
# listener, each served once and then held idle, checks the exact 503 answer to the next
# connection, and reports the daemon's resident memory per connection and the time a normal
# request takes at that load. Not part of the tests: it needs over half a million descriptors
# and a few GiB of kernel memory for the two ends of every connection on this one host.
#
# Usage: bench/connections.sh [BINARY]      (default build/release/qor-imds; make build)
# Environment: CONNECTIONS (default 262144, the cap; fewer measure memory and time below the cap
#              and skip the 503 check), SOURCES (client addresses 127.77.x.y, default one per
#              500 connections and one more: the daemon holds at most 512 from one address),
#              SECONDS_LIMIT (the whole run's bound, default 600), CPUS (the CPUs of the daemon,
#              as taskset writes them; default every CPU this process may use, and the daemon
#              serves on one thread per CPU, at most four).
#
# Descriptor limits: raises the shell's hard and soft RLIMIT_NOFILE (as root where the hard one
# is too low); raises fs.nr_open and fs.file-max only where they are too low, only as root, and
# puts them back when it ends. Traffic stays on loopback; the daemon it started is ended by PID.
set -euo pipefail
cd "$(dirname "$0")/.."

binary=${1:-build/release/qor-imds}
connections=${CONNECTIONS:-262144}
# The daemon holds at most 512 connections from one address: the default spreads them under that.
sources=${SOURCES:-$((connections / 500 + 2))}
limit_seconds=${SECONDS_LIMIT:-600}
[[ -x "$binary" ]] || { echo "no binary at $binary (make build)" >&2; exit 1; }
command -v g++ >/dev/null || { echo "g++ is missing (scripts/install-deps)" >&2; exit 1; }
# shellcheck source=cpus.sh
source bench/cpus.sh
cpu_list=$(bench_cpus connections "${CPUS:-}") || exit 2

# Each end needs a descriptor per connection, the daemon one more for the refused connection,
# both a few for themselves.
need=$((connections + 256))
# Both ends of every connection are open files of this host, besides what is open already.
read -r files_open _ _ </proc/sys/fs/file-nr
need_system=$((files_open + 2 * connections + 65536))
# Kernel memory for the sockets (a few KiB per end) and the daemon's own: refuse to start
# where that would squeeze the machine.
available_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
want_kib=$((connections * 16))
if ((available_kib < want_kib)); then
  echo "needs about $((want_kib / 1024)) MiB available, the machine has $((available_kib / 1024))" >&2
  exit 1
fi

workdir=$(mktemp -d "${TMPDIR:-/tmp}/qor-connections.XXXXXX")
daemon_pid=""
restore=()
# shellcheck disable=SC2317  # runs from the EXIT trap, which shellcheck does not follow
cleanup() {
  if [[ -n "$daemon_pid" ]]; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$daemon_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  local entry
  for entry in "${restore[@]}"; do
    sysctl -q -w "$entry" >/dev/null || echo "could not restore $entry" >&2
  done
  rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

raise_sysctl() {  # name, least value
  local current
  current=$(sysctl -n "$1")
  ((current >= $2)) && return 0
  if [[ $(id -u) -ne 0 ]]; then
    echo "$1 is $current, needs $2: run as root" >&2
    exit 1
  fi
  restore+=("$1=$current")
  sysctl -q -w "$1=$2"
  echo "raised $1 from $current to $2 for this run" >&2
}
raise_sysctl fs.nr_open "$need"
raise_sysctl fs.file-max "$need_system"

hard=$(ulimit -Hn)
if [[ "$hard" != unlimited && "$hard" -lt "$need" ]]; then
  if ! ulimit -Hn "$need" 2>/dev/null; then
    echo "the hard descriptor limit is $hard and cannot be raised to $need here (that needs" \
      "CAP_SYS_RESOURCE); CONNECTIONS=$((hard - 256)) measures below the cap" >&2
    exit 1
  fi
fi
ulimit -n "$need"

g++ -std=c++20 -O2 -Wall -Wextra -o "$workdir/client" bench/connections_client.cc

taskset -c "$cpu_list" "$binary" -listen 127.0.0.1:0 >"$workdir/out" 2>"$workdir/err" &
daemon_pid=$!
port=""
for _ in $(seq 100); do
  port=$(grep -o 'listening on http://127.0.0.1:[0-9]*' "$workdir/out" | grep -o '[0-9]*$' || true)
  [[ -n "$port" ]] && break
  sleep 0.1
done
[[ -n "$port" ]] || { echo "the daemon did not start: $(cat "$workdir/err")" >&2; exit 1; }

echo "filling 127.0.0.1:$port with $connections connections from $((sources - 1)) addresses" >&2
status=0
start=$(date +%s)
# Bounded twice: the client gives up at its deadline, timeout ends it a little later regardless.
timeout --kill-after=10 $((limit_seconds + 30)) \
  "$workdir/client" "$port" "$daemon_pid" "$connections" "$sources" "$limit_seconds" \
  || status=$?
echo "daemon_threads $(awk '/^Threads/ {print $2}' "/proc/$daemon_pid/status")"
echo "seconds_total $(($(date +%s) - start))"
if kill -0 "$daemon_pid" 2>/dev/null; then
  echo "daemon_alive yes"
else
  echo "daemon_alive no"
  status=1
fi
if [[ -s "$workdir/err" ]]; then
  echo "daemon stderr:" >&2
  head -20 "$workdir/err" >&2
fi
exit "$status"
