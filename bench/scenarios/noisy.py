"""The noisy neighbour: quiet clients beside one connection that keeps its input full."""

import json
import os
import selectors
import subprocess
import sys
import time

from scenarios.common import (BENCH_DIR, BenchError, CLK_TCK, QUIET_REQUEST, connect_from, cpus_text, fmt,
                              out, percentile, read_answers, response_complete, status_of)

# 1 KiB of padding in every head of the pipelining client.
NOISY_REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + b"p" * 1000 + b"\r\n\r\n"
QUIET_CLIENTS = 8
QUIET_PERIOD_S = 0.05
QUIET_ALONE_S = 1.0


def attacker_main(port, seconds, source, path):
    """The pipelining client, run as its own process: keeps its connection's input full."""
    fd = os.open(path, os.O_RDONLY)
    size = os.fstat(fd).st_size
    s = connect_from(source, port)
    s.setblocking(False)
    print("ready", flush=True)
    selector = selectors.DefaultSelector()
    selector.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
    buffer = bytearray(1 << 20)
    offset = sent = received = answers = 0
    closed = False
    end = time.monotonic() + seconds
    while not closed:
        left = end - time.monotonic()
        if left <= 0:
            break
        for _, events in selector.select(left):
            if events & selectors.EVENT_READ:
                try:
                    n = s.recv_into(buffer)
                except BlockingIOError:
                    n = -1
                if n == 0:
                    closed = True
                    break
                if n > 0:
                    received += n
                    answers += buffer.count(b"HTTP/1.1 ", 0, n)
            if events & selectors.EVENT_WRITE:
                try:
                    k = os.sendfile(s.fileno(), fd, offset, size - offset)
                except BlockingIOError:
                    k = 0
                sent += k
                offset = (offset + k) % size
    s.close()
    print(json.dumps({"sent": sent, "received": received, "answers": answers,
                      "closed_by_server": closed}), flush=True)


def quiet_run(sockets, seconds, drain):
    """Each quiet socket sends one request at a time, on a 50 ms grid, for `seconds`."""
    n = len(sockets)
    selector = selectors.DefaultSelector()
    for i, s in enumerate(sockets):
        selector.register(s, selectors.EVENT_READ, i)
    start = time.perf_counter()
    due = [start + i * QUIET_PERIOD_S / n for i in range(n)]
    sent_at = [None] * n
    data = [b""] * n
    latencies, statuses = [], {}
    worst = [0.0] * n
    end_send = start + seconds
    hard_end = end_send + drain
    try:
        while True:
            now = time.perf_counter()
            for i, s in enumerate(sockets):
                if sent_at[i] is None and due[i] <= now < end_send:
                    sent_at[i] = time.perf_counter()
                    s.send(QUIET_REQUEST)
            waiting = [i for i in range(n) if sent_at[i] is not None]
            if now >= hard_end or (now >= end_send and not waiting):
                break
            upcoming = [due[i] for i in range(n) if sent_at[i] is None and due[i] < end_send]
            timeout = max(0.0, min(upcoming + [hard_end]) - now)
            for key, _ in selector.select(timeout):
                i = key.data
                chunk = sockets[i].recv(65536)
                if not chunk:
                    raise BenchError("the server closed a quiet client's connection")
                data[i] += chunk
                if response_complete(data[i]):
                    t = time.perf_counter()
                    latencies.append(t - sent_at[i])
                    worst[i] = max(worst[i], t - sent_at[i])
                    status = status_of(data[i])
                    statuses[status] = statuses.get(status, 0) + 1
                    data[i] = b""
                    sent_at[i] = None
                    while due[i] <= t:
                        due[i] += QUIET_PERIOD_S
    finally:
        selector.close()
    now = time.perf_counter()
    unanswered = [now - t for t in sent_at if t is not None]
    for i, t in enumerate(sent_at):
        if t is not None:
            worst[i] = max(worst[i], now - t)
    return latencies, unanswered, statuses, worst


def quiet_figures(latencies, unanswered, statuses, per_client):
    values = sorted(latencies)
    worst = max(values + unanswered) if values or unanswered else None
    return {
        "answers": len(values),
        "unanswered": len(unanswered),
        "p50 ms": None if not values else percentile(values, 50) * 1e3,
        "p99 ms": None if not values else percentile(values, 99) * 1e3,
        "max ms": None if worst is None else worst * 1e3,
        "waited >= 10 ms": sum(1 for v in values + unanswered if v >= 0.010),
        "statuses": {str(k): v for k, v in sorted(statuses.items())},
        "max ms per client": [w * 1e3 for w in per_client],
    }


def noisy_once(bench, label, kind, binary, reuseport, cpus, load, request_file):
    server = bench.start(kind, binary, cpus, workers=len(cpus), reuseport=reuseport)
    sockets = []
    try:
        for i in range(QUIET_CLIENTS):
            sockets.append(connect_from(f"127.0.0.{11 + i}", server.port))
        for s in sockets:  # one answer each, so every connection is accepted and served
            s.sendall(QUIET_REQUEST)
            read_answers(s, 1, time.monotonic() + 2)
        for s in sockets:
            s.setblocking(False)
        alone = quiet_figures(*quiet_run(sockets, QUIET_ALONE_S, 1.0))
        # The runner, whose "_attacker" argument runs attacker_main in a process of its own.
        me = os.path.join(BENCH_DIR, "fairness.py")
        attacker = bench.spawn(
            ["taskset", "-c", str(load[0]), sys.executable, me, "_attacker", str(server.port),
             str(bench.args.attack), "127.0.0.200", request_file],
            stdout=subprocess.PIPE, text=True)
        selector = selectors.DefaultSelector()
        selector.register(attacker.stdout, selectors.EVENT_READ)
        ready = selector.select(5.0)
        selector.close()
        line = attacker.stdout.readline() if ready else ""
        if line.strip() != "ready":
            bench.reap(attacker, 1)
            raise BenchError("the pipelining client did not connect")
        ticks_before = server.cpu_ticks()
        ran_before, waited_before = server.units(0), server.units(1)
        window = max(0.5, bench.args.attack - 0.5)
        noisy = quiet_figures(*quiet_run(sockets, window, 0.5 + 2.0))
        ran, waited = server.units(0), server.units(1)
        # Where a quiet client's time may go besides the turns: the busiest thread waiting,
        # runnable, for a CPU that something else holds.
        busiest = max(ran, key=lambda u: ran[u] - ran_before.get(u, 0))
        noisy["busiest ran ms"] = (ran[busiest] - ran_before.get(busiest, 0)) / 1e6
        noisy["busiest waited for a CPU ms"] = (
            waited[busiest] - waited_before.get(busiest, 0)) / 1e6
        try:
            report, _ = attacker.communicate(timeout=bench.args.attack + 10)
        except subprocess.TimeoutExpired:
            bench.reap(attacker, 0)
            raise BenchError("the pipelining client did not finish in time")
        bench.reap(attacker, 1)
        ticks_after = server.cpu_ticks()
        noisy["attacker"] = json.loads(report.strip().splitlines()[-1])
        noisy["server CPU s"] = (ticks_after - ticks_before) / CLK_TCK
        if server.process.poll() is not None:
            raise BenchError(f"{label} died during the noisy run")
    finally:
        for s in sockets:
            s.close()
        bench.stop(server)
    return alone, noisy


def scenario_noisy(bench, cpus, load):
    out(f"== noisy neighbour: server on CPUs {cpus_text(cpus)}, the pipelining client on CPU "
        f"{load[0]}, the quiet clients on CPU {load[min(1, len(load) - 1)]}; "
        f"{QUIET_CLIENTS} quiet clients, one GET / each every {QUIET_PERIOD_S * 1e3:.0f} ms; "
        f"the pipelining client for {bench.args.attack:g} s, heads of {len(NOISY_REQUEST)} B")
    request_file = os.path.join(bench.workdir, "pipelined")
    with open(request_file, "wb") as f:
        f.write(NOISY_REQUEST * 1024)
    os.sched_setaffinity(0, {load[min(1, len(load) - 1)]})
    results = {}
    try:
        for r in range(bench.args.rounds):
            for label, kind, binary, reuseport in bench.kinds():
                alone, noisy = noisy_once(bench, label, kind, binary, reuseport, cpus, load,
                                          request_file)
                results.setdefault(label, []).append({"alone": alone, "noisy": noisy})
                a = noisy["attacker"]
                out(f"  round {r + 1} {label:16} alone: p50 {fmt(alone['p50 ms'])} p99 "
                    f"{fmt(alone['p99 ms'])} max {fmt(alone['max ms'])} ms ({alone['answers']}"
                    f" answers) | beside the pipeliner: p50 {fmt(noisy['p50 ms'])} p99 "
                    f"{fmt(noisy['p99 ms'])} max {fmt(noisy['max ms'])} ms, "
                    f"{noisy['answers']} answers, {noisy['unanswered']} unanswered, "
                    f"{noisy['waited >= 10 ms']} waited >= 10 ms, statuses {noisy['statuses']}; "
                    f"pipeliner got ~{a['answers']} answers ({a['sent'] / 1e6:.0f} MB sent), "
                    f"server CPU {noisy['server CPU s']:.2f} s; busiest thread ran "
                    f"{noisy['busiest ran ms']:.0f} ms and waited "
                    f"{noisy['busiest waited for a CPU ms']:.1f} ms for a CPU; "
                    "max per quiet client ms ["
                    + ", ".join(f"{w:.2f}" for w in noisy["max ms per client"]) + "]")
    finally:
        os.sched_setaffinity(0, set(load))
    for label in results:
        if label.startswith("nginx"):
            continue
        for r, entry in enumerate(results[label]):
            p99 = entry["noisy"]["p99 ms"]
            peer = results.get("nginx", [None] * (r + 1))[r]
            peer_p99 = peer["noisy"]["p99 ms"] if peer else None
            verdicts = [("p99 <= 2 ms", p99 is not None and p99 <= 2.0),
                        ("none waits 10 ms", entry["noisy"]["waited >= 10 ms"] == 0
                         and entry["noisy"]["unanswered"] == 0)]
            if peer_p99 is not None:
                verdicts.append((f"p99 <= 2 x nginx's ({fmt(2 * peer_p99)} ms)",
                                 p99 is not None and p99 <= 2 * peer_p99))
            out(f"  target {label} round {r + 1}: "
                + "; ".join(f"{name}: {'met' if ok else 'MISSED'}" for name, ok in verdicts))
    bench.results["noisy"] = results
