#!/usr/bin/env bash
# System calls per request: qor-imds beside nginx, counted by strace. Part of `make bench`, and
# runnable alone.
#
# Usage: bench/syscalls.sh [--duration SECONDS] [--quick] [--rounds N] [--server-cpu N] [--load-cpu N]
#   --duration S    seconds of wrk per load (default 3); --quick: 1
#   --rounds N      taken, so that `make bench BENCH_ARGS=...` reaches every script alike, and
#                   without effect: the counts are exact, one round says all
#   --server-cpu N  the CPU the server is pinned to, --load-cpu N the one of wrk (default: the
#                   last two of the CPUs this process may use, as bench/load.py chooses them)
# Environment: QOR_IMDS_BIN (default build/release/qor-imds; a missing binary is skipped),
#              NGINX_BIN (default /usr/sbin/nginx; a missing one is skipped).
#
# Two loads, both path A (an invalid token, 401), as bench/load.py runs them:
#   kept alive   wrk -t1 -c64; figures per request
#   closing      wrk -t1 -c16, every request with "Connection: close"; one request per
#                connection, so the figures are per connection
# For each server and load it starts the server fresh on a free port of 127.0.0.1 (the server
# pinned to one CPU, wrk to another, when taskset is there; it says which), attaches `strace -f -c` to all its
# threads once it listens, runs wrk for a bounded time, detaches, and divides the counts by the
# requests wrk completed. Counts do not depend on how busy the machine is; strace slows the
# server, so each epoll_wait may return more events than it would untraced, and the figures
# err on the low side for epoll_wait alone.
#
# Everything it started and wrote is gone when it ends, Ctrl-C included. A bench reports; it
# never fails because a target is missed.
set -euo pipefail
cd "$(dirname "$0")/.."

usage="usage: $0 [--duration SECONDS] [--quick] [--rounds N] [--server-cpu N] [--load-cpu N]"
duration=3
server_cpu=
load_cpu=
while (($#)); do
  case "$1" in
    --duration)
      duration=${2:?--duration needs a number of seconds}
      shift 2
      ;;
    --quick)
      duration=1
      shift
      ;;
    --rounds)
      : "${2:?--rounds needs a number}"
      shift 2
      ;;
    --server-cpu)
      server_cpu=${2:?--server-cpu needs a CPU number}
      shift 2
      ;;
    --load-cpu)
      load_cpu=${2:?--load-cpu needs a CPU number}
      shift 2
      ;;
    *)
      echo "$usage" >&2
      exit 2
      ;;
  esac
done
if ! [[ "$duration" =~ ^[1-9][0-9]*$ ]] || ((duration > 60)); then
  echo "syscalls: --duration must be 1..60 seconds" >&2
  exit 2
fi
for cpu in "$server_cpu" "$load_cpu"; do
  if ! [[ "$cpu" =~ ^[0-9]*$ ]]; then
    echo "$usage" >&2
    exit 2
  fi
done

for tool in wrk strace python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "syscalls: $tool is missing (scripts/install-deps bench installs what the benchmark needs)" >&2
    exit 1
  fi
done

qor_bin=${QOR_IMDS_BIN:-build/release/qor-imds}
nginx_bin=${NGINX_BIN:-/usr/sbin/nginx}
workdir=$(mktemp -d "${TMPDIR:-/tmp}/qor-syscalls.XXXXXX")
pids=()

readonly kKeptAliveTarget=2.2
readonly kPerConnectionTarget=8

cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# The CPUs, chosen as bench/load.py chooses them among those this process may use.
pin_server=()
pin_load=()
if command -v taskset >/dev/null; then
  if ! cpus=$(PYTHONPATH=bench python3 - "$server_cpu" "$load_cpu" <<'EOF'
import os
import sys

import load

allowed = sorted(os.sched_getaffinity(0))
given = [int(a) if a else None for a in sys.argv[1:3]]
server, load_cpu = load.choose_cpus(allowed, *given)
for cpu in (server, load_cpu):
    if cpu not in allowed:
        sys.exit(f"syscalls: CPU {cpu} is not available (have {load.format_cpus(allowed)}); "
                 "see --server-cpu and --load-cpu")
print(server, load_cpu, load.format_cpus(allowed))
EOF
  ); then
    exit 2
  fi
  read -r server_cpu load_cpu allowed <<<"$cpus"
  pin_server=(taskset -c "$server_cpu")
  pin_load=(taskset -c "$load_cpu")
  echo "syscalls: CPUs allowed: $allowed; server on CPU $server_cpu, wrk on CPU $load_cpu" >&2
  if [[ "$server_cpu" == "$load_cpu" ]]; then
    echo "syscalls: warning: server and wrk share one CPU" >&2
  fi
else
  echo "syscalls: taskset is missing; server and wrk run unpinned" >&2
fi

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits (bounded) until 127.0.0.1:$1 accepts a connection; fails if process $2 is gone.
wait_listening() {
  local port=$1 pid=$2 i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || return 1
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  return 1
}

# Stops process $1 with SIGTERM, then SIGKILL after a bounded wait.
stop() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 60; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Starts server $1 (qor-imds or nginx) on port $2 with its files in directory $3; sets
# server_pid.
server_pid=
start_server() {
  local name=$1 port=$2 dir=$3
  mkdir -p "$dir"
  case "$name" in
    qor-imds)
      "${pin_server[@]}" "$qor_bin" -listen "127.0.0.1:$port" >"$dir/stdout" 2>"$dir/stderr" &
      ;;
    nginx)
      sed -e "s|@PREFIX@|$dir|g" -e "s|@PORT@|$port|g" bench/nginx.conf.in >"$dir/nginx.conf"
      "${pin_server[@]}" "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" \
        >"$dir/stdout" 2>"$dir/stderr" &
      ;;
  esac
  server_pid=$!
  pids+=("$server_pid")
}

# Counts the system calls of server $1 under load $2 (kept-alive or closing); writes
# "$workdir/$1.$2.calls" (name calls errors, one a line) and "$workdir/$1.$2.requests".
measure() {
  local name=$1 load=$2 script connections port dir pid strace_pid i
  case "$load" in
    kept-alive) script=path_a.lua connections=64 ;;
    closing) script=path_a_close.lua connections=16 ;;
  esac
  port=$(free_port)
  dir="$workdir/$name.$load"
  start_server "$name" "$port" "$dir"
  pid=$server_pid
  if ! wait_listening "$port" "$pid"; then
    echo "syscalls: $name did not listen on port $port: $(tail -c 400 "$dir/stderr")" >&2
    stop "$pid"
    return 1
  fi

  strace -f -c -U name,calls,errors -o "$dir/strace.out" -p "$pid" 2>"$dir/strace.err" &
  strace_pid=$!
  pids+=("$strace_pid")
  for ((i = 0; i < 100; i++)); do
    grep -q attached "$dir/strace.err" 2>/dev/null && break
    sleep 0.05
  done
  if ! grep -q attached "$dir/strace.err"; then
    echo "syscalls: strace did not attach to $name: $(tail -c 400 "$dir/strace.err")" >&2
    stop "$strace_pid"
    stop "$pid"
    return 1
  fi

  LUA_PATH="bench/wrk/?.lua;;" timeout $((duration + 30)) "${pin_load[@]}" wrk -t1 \
    "-c$connections" "-d${duration}s" -s "bench/wrk/$script" "http://127.0.0.1:$port/" \
    >"$dir/wrk.out" 2>&1 || true

  # SIGINT makes strace detach and write its summary.
  kill -INT "$strace_pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    kill -0 "$strace_pid" 2>/dev/null || break
    sleep 0.05
  done
  stop "$strace_pid"
  stop "$pid"

  local requests
  requests=$(sed -n 's/^qor-bench requests=\([0-9]*\) .*/\1/p' "$dir/wrk.out")
  if [[ -z "$requests" || "$requests" -eq 0 ]]; then
    echo "syscalls: $name $load: no requests completed: $(tail -c 400 "$dir/wrk.out")" >&2
    return 1
  fi
  if grep -q 'errors_connect=[1-9]\|errors_read=[1-9]\|errors_write=[1-9]' "$dir/wrk.out"; then
    echo "syscalls: warning: $name $load: wrk saw socket errors:" \
      "$(grep -o 'errors_.*' "$dir/wrk.out")" >&2
  fi
  echo "$requests" >"$workdir/$name.$load.requests"
  # The rows between the two dashed lines; a call that never failed has no errors field.
  awk '/^-+ / { part++; next } part == 1 { print $1, $2, ($3 == "" ? 0 : $3) }' \
    "$dir/strace.out" >"$workdir/$name.$load.calls"
}

servers=()
if [[ -x "$qor_bin" ]]; then
  servers+=(qor-imds)
else
  echo "syscalls: qor-imds skipped, no executable at $qor_bin (build it with \`make build\`)" >&2
fi
if [[ -x "$nginx_bin" ]]; then
  servers+=(nginx)
else
  echo "syscalls: nginx skipped, no executable at $nginx_bin" >&2
fi
if ((${#servers[@]} == 0)); then
  exit 0
fi

# Every command below is bounded in time, so a signal reaches the traps soon.
for load in kept-alive closing; do
  for name in "${servers[@]}"; do
    echo "syscalls: $name, $load, ${duration} s" >&2
    measure "$name" "$load" || echo "syscalls: $name $load: no figures" >&2
  done
done

# The report: totals against the targets, then each call per request.
python3 - "$workdir" "$kKeptAliveTarget" "$kPerConnectionTarget" "$duration" "${servers[@]}" <<'EOF'
import os
import sys

workdir, kept_target, conn_target, duration = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
servers = sys.argv[5:]
loads = [("kept-alive", "path A kept alive (wrk -c64), per request", kept_target),
         ("closing", "path A, a connection per request (wrk -c16), per connection", conn_target)]


def read(name, load):
    base = os.path.join(workdir, f"{name}.{load}")
    try:
        with open(base + ".requests") as f:
            requests = int(f.read())
        calls = []
        with open(base + ".calls") as f:
            for line in f:
                call, count, errors = line.split()
                calls.append((call, int(count), int(errors)))
        return requests, calls
    except (OSError, ValueError):
        return None


figures = {(n, l): read(n, l) for n in servers for l, _, _ in loads}


def per_request(entry):
    requests, calls = entry
    return sum(count for _, count, _ in calls) / requests


print()
print(f"system calls of the server, strace -f -c over {duration} s of wrk per load")
header = ["load"] + servers + ["target for qor-imds"]
rows = [header]
for load, label, target in loads:
    row = [label]
    for name in servers:
        entry = figures[(name, load)]
        row.append("na" if entry is None else f"{per_request(entry):.2f}")
    entry = figures.get(("qor-imds", load))
    if entry is None:
        verdict = "na"
    else:
        verdict = "met" if per_request(entry) <= target else "MISSED"
    row.append(f"<= {target:g}: {verdict}")
    rows.append(row)
widths = [max(len(r[i]) for r in rows) for i in range(len(header))]
for i, row in enumerate(rows):
    print("  ".join(cell.ljust(widths[c]) if c == 0 else cell.rjust(widths[c])
                    for c, cell in enumerate(row)))
    if i == 0:
        print("-" * (sum(widths) + 2 * (len(widths) - 1)))

for load, label, _ in loads:
    for name in servers:
        entry = figures[(name, load)]
        if entry is None:
            continue
        requests, calls = entry
        print()
        print(f"{name}, {label}: {requests} requests")
        print(f"  {'calls':>8}  {'failed':>8}  system call")
        for call, count, errors in sorted(calls, key=lambda c: -c[1]):
            print(f"  {count / requests:8.3f}  {errors / requests:8.3f}  {call}")
EOF
