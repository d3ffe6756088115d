#!/usr/bin/env bash
# Admission under a flood: one address opens HELD connections (default 1000) that keep their
# input full of pipelined `GET /`, and half a second later QUEUED more (default 300), which wait
# in the accept queue of a daemon that is busy by then; each is opened again as soon as the daemon
# closes it (a 503 at its bound). Meanwhile 8 quiet clients connected before
# the flood and a new client every 10 ms time their answers (bench/flood_client.cc). Targets: the
# quiet and the new clients' p99 <= 50 ms on four serving threads, and the flooding address still
# gets answers.
#
# Usage: bench/flood.sh [--qor [LABEL=]BINARY ...] [--rounds N] [--duration S] [--quick]
#                       [--held N] [--queued N] [--server-cpus LIST] [--load-cpus LIST]
#   --qor        the daemon (default build/release/qor-imds, or QOR_IMDS_BIN); given more than once,
#                the builds take turns in every round
#   --rounds     rounds (default 2); --duration: measured seconds a run (default 5); --quick: one
#                round of 2 s
#   --held, --queued   the flooding address's connections (defaults 1000 and 300)
#   --server-cpus, --load-cpus   as bench/fairness.sh (default: four CPUs after 0 and 1 for the
#                daemon, the next three for the clients)
# Traffic stays on loopback; every run is bounded in time; the daemon is ended by its PID.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/cpus.sh

rounds=2 seconds=5 held=1000 queued=300 server_cpus="" load_cpus=""
builds=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --qor) builds+=("$2"); shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --duration) seconds=$2; shift 2 ;;
    --quick) rounds=1 seconds=2; shift ;;
    --held) held=$2; shift 2 ;;
    --queued) queued=$2; shift 2 ;;
    --server-cpus) server_cpus=$2; shift 2 ;;
    --load-cpus) load_cpus=$2; shift 2 ;;
    *) echo "flood: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ ${#builds[@]} -gt 0 ]] || builds=("${QOR_IMDS_BIN:-build/release/qor-imds}")
allowed=$(bench_expand_cpus "$(taskset -pc $$ | sed 's/.*: //')")
mapfile -t usable <<<"$allowed"
if [[ -z "$server_cpus" ]]; then
  if ((${#usable[@]} >= 9)); then
    server_cpus="${usable[2]}-${usable[5]}" load_cpus="${usable[6]}-${usable[8]}"
  else
    server_cpus=$(IFS=,; echo "${usable[*]}") load_cpus=$server_cpus
    echo "flood: fewer than 9 CPUs: daemon and clients share them, the figures mean little" >&2
  fi
fi
server_cpus=$(bench_cpus flood "$server_cpus") || exit 2
load_cpus=${load_cpus:-$server_cpus}

want=$((held + queued + 1024))
ulimit -n "$want" 2>/dev/null || { echo "flood: cannot raise the descriptor limit to $want" >&2; exit 1; }

workdir=$(mktemp -d "${TMPDIR:-/tmp}/qor-flood.XXXXXX")
daemon_pid=""
stop_daemon() {
  if [[ -n "$daemon_pid" ]]; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$daemon_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
    daemon_pid=""
  fi
}
trap 'stop_daemon; rm -rf "$workdir"' EXIT
trap 'exit 130' INT TERM HUP

g++ -std=c++20 -O2 -Wall -Wextra -pthread -o "$workdir/client" bench/flood_client.cc
echo "flood: daemon on CPUs $server_cpus, clients on CPUs $load_cpus; $held flooding connections" \
  "and $queued queued behind them from one address, $seconds s measured, $rounds rounds"

run() {  # label binary
  local label=$1 binary=$2 port=""
  [[ -x "$binary" ]] || { echo "flood: no binary at $binary" >&2; exit 1; }
  GLIBC_TUNABLES=glibc.malloc.trim_threshold=131072 taskset -c "$server_cpus" "$binary" \
    -listen 127.0.0.1:0 >"$workdir/out" 2>"$workdir/err" &
  daemon_pid=$!
  for _ in $(seq 100); do
    port=$(grep -o 'listening on http://127.0.0.1:[0-9]*' "$workdir/out" | grep -o '[0-9]*$' || true)
    [[ -n "$port" ]] && break
    sleep 0.1
  done
  [[ -n "$port" ]] || { echo "flood: $label did not start: $(cat "$workdir/err")" >&2; exit 1; }
  local figures
  figures=$(timeout --kill-after=5 $((seconds + 30)) taskset -c "$load_cpus" \
    "$workdir/client" "$port" "$seconds" "$held" "$queued" 2) || { echo "flood: the client failed" >&2; exit 1; }
  local alive=yes rss
  kill -0 "$daemon_pid" 2>/dev/null || alive=no
  rss=$(awk '/^VmHWM/ {print $2}' "/proc/$daemon_pid/status" 2>/dev/null || echo "?")
  stop_daemon
  local -A f
  while read -r name value; do f[$name]=$value; done <<<"$figures"
  local met=MISSED
  if awk -v q="${f[quiet_p99_ms]}" -v n="${f[new_p99_ms]}" 'BEGIN { exit !(q >= 0 && q <= 50 && n >= 0 && n <= 50) }' &&
    ((f[quiet_unanswered] == 0 && f[new_unanswered] == 0 && f[flood_answers] > f[flood_refused_503])); then
    met=met
  fi
  printf '  %-8s quiet p50 %s p99 %s max %s ms (%s answers, %s unanswered) | new p50 %s p99 %s max %s ms (%s, %s unanswered) | flood: %s answers, %s of them 503, %s reconnects | peak RSS %s KiB, alive %s | target %s\n' \
    "$label" "${f[quiet_p50_ms]}" "${f[quiet_p99_ms]}" "${f[quiet_max_ms]}" "${f[quiet_answers]}" \
    "${f[quiet_unanswered]}" "${f[new_p50_ms]}" "${f[new_p99_ms]}" "${f[new_max_ms]}" \
    "${f[new_answers]}" "${f[new_unanswered]}" "${f[flood_answers]}" "${f[flood_refused_503]}" \
    "${f[flood_reconnects]}" "$rss" "$alive" "$met"
}

for ((r = 1; r <= rounds; r++)); do
  echo "round $r"
  for build in "${builds[@]}"; do
    label=${build%%=*}
    binary=${build#*=}
    [[ "$build" == *=* ]] || label=qor-imds
    run "$label" "$binary"
  done
done
