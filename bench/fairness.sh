#!/usr/bin/env bash
# The fairness and memory benchmarks of `make bench`: a noisy neighbour beside quiet clients,
# multi-core load, the spread of persistent connections over the serving threads, memory after a
# burst of tokens, and memory per held connection; qor-imds beside nginx where they compare.
#
# Usage: bench/fairness.sh [noisy|multicore|spread|tokens|held ...] [bench/fairness.py options]
#   With no scenario named it runs them all (about eight minutes). Options, among others:
#   --server-cpus LIST --load-cpus LIST   the CPUs of the server and of the clients (default: 4
#                                         and up to 8 of the usable CPUs, after CPUs 0 and 1)
#   --rounds N                            rounds of each scenario (default 2)
#   --quick                               one round of short runs with small counts
#   --qor [LABEL=]BINARY                  the daemon (default build/release/qor-imds); given
#                                         twice, two builds are compared in the same run
# Environment: QOR_IMDS_BIN (default build/release/qor-imds).
#
# Raises the descriptor limit for the token burst's 10,000 connections and hands over to
# bench/fairness.py, which documents each scenario and its targets (each scenario is a module of
# bench/scenarios/). Traffic stays on loopback;
# everything it started is ended by PID, Ctrl-C included.
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in wrk taskset python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "fairness: $tool is missing (scripts/install-deps bench installs what the benchmark needs)" >&2
    exit 1
  fi
done

want=32768
hard=$(ulimit -Hn)
if [[ "$hard" != unlimited && "$hard" -lt "$want" ]]; then
  ulimit -Hn "$want" 2>/dev/null || want=$hard
fi
ulimit -n "$want"

# In the background so that a signal reaches the trap at once and is passed on; fairness.py then
# ends what it started.
python3 bench/fairness.py "$@" &
bench_pid=$!
trap 'kill -TERM "$bench_pid" 2>/dev/null; wait "$bench_pid"; exit 130' INT TERM HUP
wait "$bench_pid"
