#!/usr/bin/env bash
# The load benchmark behind `make bench`: qor-imds beside nginx and the ceiling server.
#
# Usage: bench/run.sh [--rounds N] [--duration SECONDS] [--quick] [other bench/load.py flags]
#   --rounds N      interleaved rounds, the servers' order rotated each round (default 5)
#   --duration S    seconds per wrk run (default 5)
#   --quick         one round of 2-second runs, a smoke test
#   --server-cpu N  the CPU the servers are pinned to, --load-cpu N the one of wrk (default: the
#                   last two of the CPUs this process may use; the report names them)
# Environment: QOR_IMDS_BIN (default build/release/qor-imds; a missing binary is skipped),
#              QOR_BENCH_DIR (the Google Benchmark binaries, default beside QOR_IMDS_BIN).
#
# It builds the ceiling server into a private temporary directory, raises the descriptor limit
# for the idle-connection test, and hands over to bench/load.py. Everything it started and
# everything it wrote is gone when it ends, Ctrl-C included. Traffic stays on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in wrk taskset cc python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "bench: $tool is missing (scripts/install-deps bench installs what the benchmark needs)" >&2
    exit 1
  fi
done

qor_bin=${QOR_IMDS_BIN:-build/release/qor-imds}
micro_dir=${QOR_BENCH_DIR:-$(dirname "$qor_bin")/bench}
workdir=$(mktemp -d "${TMPDIR:-/tmp}/qor-bench.XXXXXX")

cleanup() {
  # load.py stops its servers itself; this catches any it could not, named by PID and checked
  # by command name so that a recycled PID is left alone.
  if [[ -f "$workdir/pids" ]]; then
    while read -r pid comm; do
      if [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" == "$comm" ]]; then
        kill -KILL "$pid" 2>/dev/null || true
      fi
    done <"$workdir/pids"
  fi
  rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

cc -O2 -std=c11 -Wall -Wextra -o "$workdir/ceiling" bench/ceiling/ceiling.c

# 10,000 idle connections need as many descriptors in the client and in each server.
want=32768
hard=$(ulimit -Hn)
if [[ "$hard" != unlimited && "$hard" -lt "$want" ]]; then
  ulimit -Hn "$want" 2>/dev/null || want=$hard
fi
ulimit -n "$want"

# In the background so that a signal to this script reaches the trap at once (bash runs traps
# only between commands) and is passed on; load.py then stops its servers and the EXIT trap
# clears the rest.
python3 bench/load.py --ceiling "$workdir/ceiling" --workdir "$workdir" --qor "$qor_bin" \
  --micro-dir "$micro_dir" "$@" &
load_pid=$!
trap 'kill -TERM "$load_pid" 2>/dev/null; wait "$load_pid"; exit 130' INT TERM HUP
wait "$load_pid"
