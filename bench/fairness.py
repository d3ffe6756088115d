#!/usr/bin/env python3
"""Fairness and memory benchmarks: no client holds up another, and no client inflates memory.

Usage: bench/fairness.sh [SCENARIO ...] [options]     (all scenarios when none is named)
       bench/fairness.py SCENARIO ... [options]       (fairness.sh raises the descriptor limit)

Scenarios, each with qor-imds on --server-cpus (its serving threads: one per CPU, at most 4) and
nginx with one worker per server CPU on the same CPUs, where the scenario compares them:
  noisy      a noisy neighbour: eight quiet clients (127.0.0.11-18, so that the rate limit does
             not hide anything; 429 answers count as answers) each send one `GET /` at a time,
             50 ms apart, first alone for a second, then while one connection, opened after
             theirs, keeps its input full of pipelined `GET /` with 1 KiB heads (sendfile from a
             file) and reads the answers as they come, for --attack seconds. Quiet p50, p99, max,
             answers. Targets: p99 <= 2 ms and <= 2 x nginx's in the same run; none waits 10 ms.
  multicore  wrk with one thread per load CPU (-c256, --latency) against the server, path A
             (a token that was never issued, 401) and path B (`GET /`, 429 past the rate limit);
             nginx with and without `reuseport`. req/s, server CPU per request (utime+stime of
             every process and thread of the server over the run), p50, p99. Targets: p50 and p99
             at or below nginx's, CPU per request <= 0.95 x nginx's.
  spread     64 persistent connections opened one at a time while the server is idle, then all
             sending path A requests (no pipelining) from one client process per load CPU; the
             share of each serving thread (nginx: worker) in the server's CPU time, from
             /proc/PID/task/*/schedstat. Target: the busiest <= 30 %.
  tokens     RSS at start, after --tokens tokens (TTL 5 s) from many source addresses 127.A.B.C
             (five a second each, over kept-alive connections, so that the rate limit is not hit),
             and while they expire and the token sweep (once a minute while tokens exist) drops
             them, polled up to --sweep-wait seconds. Target: back within 10 MiB of the start.
  held       RSS growth per held connection, --held connections each holding an unfinished
             request after: nothing; 227 pipelined `GET /`; one head of 1000 fields. Target: <= 20
             KiB each.
Options: --qor BIN (default build/release/qor-imds; or QOR_IMDS_BIN), --nginx BIN (default
/usr/sbin/nginx; missing: skipped), --server-cpus LIST, --load-cpus LIST (such as 2-5 and 6-13;
by default 4 and up to 8 of the CPUs this process may use, after CPUs 0 and 1 where there are
enough, as printed), --rounds N (default 2), --duration S (wrk and spread runs, default 5),
--attack S (default 3), --tokens N (default 1000000), --sweep-wait S (default 150), --held N
(default 1500), --json FILE (all figures, for comparing runs).

Everything is on loopback; every loop is bounded in count and time; every process it started is
ended by its PID, Ctrl-C included. A bench reports; a missed target never fails it.
"""

import argparse
import json
import os
import resource
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scenarios import held, multicore, noisy, spread, tokens  # noqa: E402
from scenarios.common import Bench, BenchError, log, out, pick_cpus, cpus_text  # noqa: E402

SCENARIOS = {"noisy": noisy.scenario_noisy, "multicore": multicore.scenario_multicore,
             "spread": spread.scenario_spread, "tokens": tokens.scenario_tokens,
             "held": held.scenario_held}


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "_attacker":
        noisy.attacker_main(int(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5])
        return 0
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    # No `choices`: argparse checks a default list against them as one value, and rejected
    # ["all"], so that the bench failed whenever no scenario was named.
    parser.add_argument("scenarios", nargs="*", metavar="SCENARIO",
                        help="any of " + ", ".join(SCENARIOS) + " (default: all)")
    parser.add_argument("--qor", action="append", default=[],
                        help="LABEL=BINARY or BINARY; give it twice to compare two builds")
    parser.add_argument("--nginx", default="/usr/sbin/nginx")
    parser.add_argument("--server-cpus", default="")
    parser.add_argument("--load-cpus", default="")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--duration", type=int, default=5)
    parser.add_argument("--attack", type=float, default=3.0)
    parser.add_argument("--tokens", type=int, default=1_000_000)
    parser.add_argument("--sweep-wait", type=int, default=150)
    parser.add_argument("--held", type=int, default=1500)
    parser.add_argument("--json", default="")
    parser.add_argument("--quick", action="store_true",
                        help="one round of short runs with small counts, a smoke test")
    args = parser.parse_args()
    unknown = [name for name in args.scenarios if name not in SCENARIOS and name != "all"]
    if unknown:
        parser.error(f"no scenario {', '.join(unknown)}; there are {', '.join(SCENARIOS)}")
    if args.quick:
        args.rounds, args.duration, args.attack = 1, 2, 1.0
        args.tokens, args.sweep_wait, args.held = 20_000, 90, 200
    for name, value, low, high in (("--rounds", args.rounds, 1, 20),
                                   ("--duration", args.duration, 1, 60),
                                   ("--attack", args.attack, 1, 60),
                                   ("--tokens", args.tokens, 1, 5_000_000),
                                   ("--sweep-wait", args.sweep_wait, 1, 600),
                                   ("--held", args.held, 1, 20000)):
        if not low <= value <= high:
            parser.error(f"{name} must be {low}..{high}")
    qors = args.qor or [os.environ.get("QOR_IMDS_BIN", "build/release/qor-imds")]
    args.qor_bins = []
    for entry in qors:
        label, _, binary = entry.rpartition("=")
        label = label or ("qor-imds" if len(qors) == 1 else binary)
        if not (os.path.isfile(binary) and os.access(binary, os.X_OK)):
            parser.error(f"no executable at {binary} (make build)")
        args.qor_bins.append((label, os.path.abspath(binary)))
    args.nginx_ok = os.path.isfile(args.nginx) and os.access(args.nginx, os.X_OK)
    if not args.nginx_ok:
        log(f"nginx: skipped, no executable at {args.nginx} (scripts/install-deps bench)")
    chosen = list(SCENARIOS) if not args.scenarios or "all" in args.scenarios else args.scenarios
    if "multicore" in chosen and subprocess.run(["sh", "-c", "command -v wrk"],
                                                capture_output=True).returncode != 0:
        parser.error("wrk is missing (scripts/install-deps bench)")
    try:
        cpus, load = pick_cpus(args)
    except BenchError as e:
        parser.error(str(e))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = tokens.TOKEN_CONNECTIONS + 4096
    if soft < need:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (need, max(hard, need)))
        except (ValueError, OSError):
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if "tokens" in chosen and resource.getrlimit(resource.RLIMIT_NOFILE)[0] < need:
        parser.error(f"the descriptor limit is below {need}; raise it (ulimit -n) for tokens")
    out(f"server CPUs {cpus_text(cpus)}, load CPUs {cpus_text(load)} (usable: "
        f"{cpus_text(sorted(os.sched_getaffinity(0)))}); load average "
        f"{' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    os.sched_setaffinity(0, set(load))

    def on_signal(signum, frame):
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        raise KeyboardInterrupt

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)
    status = 0
    with tempfile.TemporaryDirectory(prefix="qor-fairness.") as workdir:
        bench = Bench(args, workdir)
        try:
            for name in chosen:
                try:
                    SCENARIOS[name](bench, cpus, load)
                except BenchError as e:
                    log(f"{name}: {e}")
                    status = 1
                bench.stop_all()
        except KeyboardInterrupt:
            status = 130
        finally:
            bench.stop_all()
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"server cpus": cpus, "load cpus": load, "results": bench.results}, f,
                          indent=1, default=str)
    return status


if __name__ == "__main__":
    sys.exit(main())
