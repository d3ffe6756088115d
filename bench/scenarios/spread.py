"""The spread of persistent connections opened while the server idles over its serving threads."""

import os
import selectors
import time

from scenarios.common import (BenchError, PATH_A_REQUEST, connect_from, cpus_text, kill_clients,
                              out, read_answers, response_complete, shares_of, wait_client)

SPREAD_CONNECTIONS = 64


def drive(sockets, seconds, request):
    """Closed loop: each socket sends the next request once the last is answered."""
    selector = selectors.DefaultSelector()
    data = {}
    for s in sockets:
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ)
        data[s] = b""
        s.send(request)
    answers = 0
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            break
        for key, _ in selector.select(min(left, 0.5)):
            s = key.fileobj
            chunk = s.recv(65536)
            if not chunk:
                raise BenchError("the server closed a connection")
            data[s] += chunk
            if response_complete(data[s]):
                data[s] = b""
                answers += 1
                s.send(request)
    selector.close()
    return answers


def spread_once(bench, label, kind, binary, reuseport, cpus, load):
    server = bench.start(kind, binary, cpus, workers=len(cpus), reuseport=reuseport)
    sockets = []
    pids = []
    try:
        # One at a time, each served once, with the server idle in between.
        for i in range(SPREAD_CONNECTIONS):
            s = connect_from("127.0.0.1", server.port)
            s.sendall(PATH_A_REQUEST)
            read_answers(s, 1, time.monotonic() + 2)
            sockets.append(s)
            time.sleep(0.005)
        drivers = load[:4]
        before = server.units()
        reads = []
        for d, cpu in enumerate(drivers):
            mine = sockets[d::len(drivers)]
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:  # a client process: drives its share of the connections, reports
                code = 0
                try:
                    os.close(r)
                    os.sched_setaffinity(0, {cpu})
                    n = drive(mine, bench.args.duration, PATH_A_REQUEST)
                    os.write(w, str(n).encode())
                except BaseException:
                    code = 1
                os._exit(code)
            os.close(w)
            pids.append(pid)
            reads.append(r)
        answers = 0
        deadline = time.monotonic() + bench.args.duration + 20
        for pid, r in zip(pids, reads):
            status = wait_client(pid, deadline, f"{label}: a spread client")
            text = os.read(r, 64)
            os.close(r)
            if status != 0 or not text:
                raise BenchError(f"{label}: a spread client failed")
            answers += int(text)
        pids = []
        after = server.units()
    finally:
        kill_clients(pids)
        for s in sockets:
            s.close()
        bench.stop(server)
    total = sum(after[unit] - before.get(unit, 0) for unit in after) or 1
    shares = shares_of(before, after)
    return {"answers": answers, "req/s": answers / bench.args.duration,
            "shares": shares, "busiest": max(shares.values()), "CPU s": total / 1e9}


def scenario_spread(bench, cpus, load):
    out(f"== spread: server on CPUs {cpus_text(cpus)}, {SPREAD_CONNECTIONS} connections opened "
        f"one at a time, then path A closed-loop for {bench.args.duration} s from "
        f"{len(load[:4])} client processes on CPUs {cpus_text(load[:4])}")
    results = {}
    for r in range(bench.args.rounds):
        for label, kind, binary, reuseport in bench.kinds():
            f = spread_once(bench, label, kind, binary, reuseport, cpus, load)
            results.setdefault(label, []).append(f)
            shares = ", ".join(f"{v * 100:.1f}" for v in f["shares"].values())
            verdict = "" if label.startswith("nginx") else (
                f"  target busiest <= 30 %: {'met' if f['busiest'] <= 0.30 else 'MISSED'}")
            out(f"  round {r + 1} {label:16} busiest {f['busiest'] * 100:5.1f} %  shares % "
                f"[{shares}]  {f['req/s']:.0f} req/s, {f['CPU s']:.2f} s CPU" + verdict)
    bench.results["spread"] = results
