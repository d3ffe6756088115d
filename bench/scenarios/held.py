"""Memory per connection holding an unfinished request."""

import selectors
import time

from scenarios.common import (connect_from, cpus_text, out, read_answers)

# The held shapes: what each connection sends before the unfinished request it keeps, and how
# many answers that brings.
SHORT_GET = b"GET / HTTP/1.1\r\n\r\n"
HELD_SHAPES = [
    ("bare unfinished request", b"", 0),
    ("after 227 pipelined GET /", SHORT_GET * 227, 227),
    ("after a head of 1000 fields", b"GET / HTTP/1.1\r\n" + b"a:\r\n" * 1000 + b"\r\n", 1),
]
UNFINISHED = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
# Addresses the held connections come from: the daemon holds at most 512 from one.
HELD_SOURCES = 8


def hold(port, count, first, answers, keep):
    deadline = time.monotonic() + 60
    # Enough addresses that none holds more than 500: the daemon holds at most 512 from one.
    sources = max(HELD_SOURCES, count // 500 + 1)
    for i in range(count):
        s = connect_from(f"127.0.3.{1 + i % sources}", port, timeout=5)
        # In one write, so that the unfinished request is already there when the answers
        # before it are made.
        s.sendall(first + UNFINISHED)
        if answers:
            read_answers(s, answers, deadline)
        keep.append(s)


def held_once(bench, binary, cpus, shape):
    name, first, answers = shape
    server = bench.start("qor-imds", binary, cpus)
    warm, held = [], []
    try:
        hold(server.port, 64, first, answers, warm)
        for s in warm:
            s.close()
        time.sleep(0.3)
        before = server.rss()
        hold(server.port, bench.args.held, first, answers, held)
        time.sleep(0.5)
        after = server.rss()
        selector = selectors.DefaultSelector()
        for s in held:
            selector.register(s, selectors.EVENT_READ)
        closed = len(selector.select(0))
        selector.close()
    finally:
        for s in held + warm:
            s.close()
        bench.stop(server)
    return (after - before) / bench.args.held / 1024, closed


def scenario_held(bench, cpus, load):
    out(f"== held connections: daemon on CPUs {cpus_text(cpus)}; RSS growth per connection for "
        f"{bench.args.held} connections each holding an unfinished request")
    results = {}
    for r in range(bench.args.rounds):
        for label, binary in bench.args.qor_bins:
            for shape in HELD_SHAPES:
                kib, closed = held_once(bench, binary, cpus, shape)
                results.setdefault(label, {}).setdefault(shape[0], []).append(kib)
                out(f"  round {r + 1} {label:16} {shape[0]:28} {kib:6.1f} KiB/connection"
                    + (f" ({closed} closed by the daemon)" if closed else "")
                    + f"  target <= 20 KiB: {'met' if kib <= 20 else 'MISSED'}")
    bench.results["held"] = results
