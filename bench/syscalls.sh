#!/bin/bash
# System calls per request of a qor-imds binary, counted with `strace -f -c` around bounded wrk
# runs on loopback: kept-alive connections (64, path A: an unknown token, 401) and a new
# connection per request (16 clients sending "Connection: close"). The daemon is pinned to CPU 0,
# wrk to CPU 1, as in bench/run.sh (DAEMON_CPUS=0,1 gives the daemon both CPUs, so two threads).
#   bench/syscalls.sh BINARY [SECONDS]
set -euo pipefail
bin=${1:?binary}
secs=${2:-3}
work=$(mktemp -d)
trap 'kill "$daemon" 2>/dev/null || true; rm -rf "$work"' EXIT

taskset -c "${DAEMON_CPUS:-0}" "$bin" -listen 127.0.0.1:0 >"$work/out" 2>"$work/err" &
daemon=$!
for _ in $(seq 100); do
  grep -q 'listening on' "$work/out" 2>/dev/null && break
  sleep 0.05
done
port=$(sed -n 's/.*listening on http:\/\/127.0.0.1:\([0-9]*\).*/\1/p' "$work/out")
[ -n "$port" ] || { echo "no port"; exit 1; }

cat >"$work/keep.lua" <<'LUA'
wrk.path = "/latest/meta-data"
wrk.headers["X-aws-ec2-metadata-token"] = "x"
LUA
cat >"$work/close.lua" <<'LUA'
wrk.path = "/latest/meta-data"
wrk.headers["X-aws-ec2-metadata-token"] = "x"
wrk.headers["Connection"] = "close"
LUA

run() {  # label connections script
  local label=$1 conns=$2 script=$3
  strace -f -c -o "$work/$label.strace" -p "$daemon" 2>/dev/null &
  local tracer=$!
  sleep 0.5
  local requests
  requests=$(taskset -c 1 wrk -t1 -c"$conns" -d"${secs}s" -s "$script" "http://127.0.0.1:$port/" |
             sed -n 's/^ *\([0-9]*\) requests in.*/\1/p')
  sleep 0.2
  kill -INT "$tracer"
  wait "$tracer" 2>/dev/null || true
  echo "== $label: $requests requests"
  awk -v n="$requests" '
    /^[ ]*[0-9.]+ +[0-9.]+ +[0-9]+ +[0-9]+/ && $NF != "total" { name = $NF; calls = $4; total += calls;
      printf "  %-14s %10d  %6.3f per request\n", name, calls, calls / n }
    END { printf "  %-14s %10d  %6.3f per request\n", "total", total, total / n }' "$work/$label.strace"
}
run keepalive 64 "$work/keep.lua"
run close 16 "$work/close.lua"
