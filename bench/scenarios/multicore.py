"""Multi-core load: wrk with a thread per load CPU on paths A and B, beside nginx."""

import os
import statistics
import subprocess

from load import parse_wrk
from scenarios.common import BenchError, CLK_TCK, WRK_DIR, cpus_text, out, shares_of

MULTICORE_CONNECTIONS = 256


def wrk_once(bench, label, kind, binary, reuseport, cpus, load, script):
    server = bench.start(kind, binary, cpus, workers=len(cpus), reuseport=reuseport)
    try:
        threads = len(os.listdir(f"/proc/{server.pid}/task"))
        ran_before = server.units()
        before = server.cpu_ticks()
        argv = ["taskset", "-c", cpus_text(load), "wrk", f"-t{len(load)}",
                f"-c{MULTICORE_CONNECTIONS}", f"-d{bench.args.duration}s", "--latency", "-s",
                os.path.join(WRK_DIR, script), f"http://127.0.0.1:{server.port}/"]
        env = dict(os.environ, LUA_PATH=os.path.join(WRK_DIR, "?.lua") + ";;")
        wrk = bench.spawn(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                          text=True)
        try:
            output, _ = wrk.communicate(timeout=bench.args.duration + 30)
        except subprocess.TimeoutExpired:
            bench.reap(wrk, 0)
            raise BenchError(f"{label}: wrk did not finish in time")
        bench.reap(wrk, 1)
        after = server.cpu_ticks()
        ran = server.units()
        if server.process.poll() is not None:
            raise BenchError(f"{label} died during the wrk run")
    finally:
        bench.stop(server)
    figures = parse_wrk(output)
    if figures is None or figures["requests"] <= 0:
        raise BenchError(f"{label}: no figures from wrk:\n{output.strip()}")
    errors = sum(v for k, v in figures.items() if k.startswith("errors_"))
    return {
        "req/s": figures["requests"] * 1e6 / figures["duration_us"],
        "CPU µs/req": (after - before) * 1e6 / CLK_TCK / figures["requests"],
        "p50 µs": figures["p50_us"],
        "p99 µs": figures["p99_us"],
        "socket errors": errors,
        "threads": threads if kind != "nginx" else len(cpus),
        "shares": shares_of(ran_before, ran),
    }


def scenario_multicore(bench, cpus, load):
    out(f"== multi-core: server on CPUs {cpus_text(cpus)}, wrk -t{len(load)} "
        f"-c{MULTICORE_CONNECTIONS} -d{bench.args.duration}s on CPUs {cpus_text(load)}")
    results = {}
    kinds = bench.kinds()
    for path, script in (("A", "path_a.lua"), ("B", "path_b.lua")):
        for r in range(bench.args.rounds):
            order = kinds[r % len(kinds):] + kinds[:r % len(kinds)]
            for label, kind, binary, reuseport in order:
                f = wrk_once(bench, label, kind, binary, reuseport, cpus, load, script)
                results.setdefault(path, {}).setdefault(label, []).append(f)
                out(f"  path {path} round {r + 1} {label:16} {f['req/s']:10.0f} req/s  "
                    f"CPU {f['CPU µs/req']:6.2f} µs/req  p50 {f['p50 µs']:5d} µs  "
                    f"p99 {f['p99 µs']:5d} µs  ({f['threads']} threads, CPU shares % "
                    + "/".join(f"{v * 100:.0f}" for v in f["shares"].values())
                    + (f", {f['socket errors']} socket errors" if f["socket errors"] else "")
                    + ")")
    for path, by_label in results.items():
        med = {label: {k: statistics.median(run[k] for run in runs)
                       for k in ("req/s", "CPU µs/req", "p50 µs", "p99 µs")}
               for label, runs in by_label.items()}
        for label, m in med.items():
            out(f"  path {path} median {label:16} {m['req/s']:10.0f} req/s  CPU "
                f"{m['CPU µs/req']:6.2f} µs/req  p50 {m['p50 µs']:7.0f} µs  p99 "
                f"{m['p99 µs']:7.0f} µs")
        for peer_label in ("nginx", "nginx reuseport"):
            if peer_label in by_label:
                multicore_targets(path, by_label, peer_label)
    bench.results["multicore"] = results


def multicore_targets(path, by_label, peer_label):
    """Each figure against the peer's of the same round (a shared machine drifts between
    rounds more than servers differ within one): the median of the rounds and their range."""
    peer_runs = by_label[peer_label]
    for label, runs in by_label.items():
        if label.startswith("nginx"):
            continue
        verdicts = []
        for key, most in (("CPU µs/req", 0.95), ("p50 µs", 1.0), ("p99 µs", 1.0)):
            ratios = [mine[key] / theirs[key] for mine, theirs in zip(runs, peer_runs)
                      if theirs[key] > 0]
            if not ratios:
                continue
            m = statistics.median(ratios)
            verdicts.append(f"{key.split()[0]} {m:.3f} x [{min(ratios):.2f}-{max(ratios):.2f}] "
                            f"(<= {most:g}: {'met' if m <= most else 'MISSED'})")
        out(f"  target path {path} {label} against {peer_label}, per round: "
            + "; ".join(verdicts))
