"""Memory after a burst of tokens from many addresses, and once the sweep has dropped them."""

import heapq
import json
import math
import os
import re
import selectors
import socket
import time

from scenarios.common import (BenchError, IP_BIND_ADDRESS_NO_PORT, QUIET_REQUEST, connect_from,
                              cpus_text, kill_clients, out, read_answers, status_of, wait_client)

TOKEN_REQUEST = (b"PUT /latest/api/token HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 b"X-Aws-Ec2-Metadata-Token-Ttl-Seconds: 5\r\n\r\n")
TOKENS_PER_SECOND = 5  # the rate limit's allowance per address and second
# The descriptors the burst's connections take in the bench process.
TOKEN_CONNECTIONS = 10000


def token_source(index):
    """Source address `index` of the token burst: 127.A.B.C with C in 1..254, from 127.1.0.1."""
    block, c = divmod(index, 254)
    a, b = divmod(block, 256)
    return f"127.{1 + a}.{b}.{1 + c}"


def token_client(port, first, count, want, seconds):
    """One process of the burst: `count` kept-alive connections from addresses first.., each
    asking for five tokens in one pipelined write at most once a second, until `want` tokens."""
    selector = selectors.DefaultSelector()
    conns = []
    for i in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
        s.bind((token_source(first + i), 0))
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        conns.append(s)
    batch = TOKEN_REQUEST * TOKENS_PER_SECOND
    state = {}  # socket -> [answers outstanding, bytes]
    due = []  # (when, serial, socket)
    now = time.monotonic()
    for i, s in enumerate(conns):
        heapq.heappush(due, (now + i * 1e-5, i, s))
        selector.register(s, selectors.EVENT_READ)
        state[s] = [0, b""]
    issued = refused = other = outstanding = 0
    serial = len(conns)
    end = now + seconds
    # A window of the rate limit is a whole second of its clock; 1.05 s between one address's
    # batches keeps two of them out of one window despite the client's own jitter.
    gap = 1.05
    while time.monotonic() < end:
        now = time.monotonic()
        while due and due[0][0] <= now and issued < want:
            _, _, s = heapq.heappop(due)
            if state[s][0]:  # the last batch is not all answered yet
                heapq.heappush(due, (now + 0.01, serial, s))
                serial += 1
                continue
            try:
                s.send(batch)
            except (BlockingIOError, OSError):
                heapq.heappush(due, (now + 0.01, serial, s))
                serial += 1
                continue
            state[s][0] = TOKENS_PER_SECOND
            outstanding += 1
            heapq.heappush(due, (now + gap, serial, s))  # the earliest next batch
            serial += 1
        if issued >= want and outstanding == 0:
            break
        timeout = max(0.0, min(due[0][0] - now if due else 0.1, 0.1))
        for key, _ in selector.select(timeout):
            s = key.fileobj
            try:
                chunk = s.recv(65536)
            except (BlockingIOError, ConnectionError):
                continue
            if not chunk:
                raise BenchError("the server closed a token connection")
            st = state[s]
            st[1] += chunk
            while True:
                data = st[1]
                end_head = data.find(b"\r\n\r\n")
                if end_head < 0:
                    break
                match = re.search(rb"(?im)^content-length:\s*(\d+)", data[:end_head])
                size = end_head + 4 + (int(match.group(1)) if match else 0)
                if len(data) < size:
                    break
                status = status_of(data)
                if status == 200:
                    issued += 1
                elif status == 429:
                    refused += 1
                else:
                    other += 1
                st[1] = data[size:]
                st[0] -= 1
                if st[0] == 0:
                    outstanding -= 1
    selector.close()
    for s in conns:
        s.close()
    return issued, refused, other


def burst(bench, server, load, total, seconds):
    clients = max(1, min(4, len(load)))
    per = TOKEN_CONNECTIONS // clients
    want = math.ceil(total / clients)
    pids, reads = [], []
    try:
        for c in range(clients):
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                code = 0
                try:
                    os.close(r)
                    os.sched_setaffinity(0, {load[c]})
                    figures = token_client(server.port, c * per, per, want, seconds)
                    os.write(w, json.dumps(figures).encode())
                except BaseException as e:
                    os.write(w, json.dumps(str(e)).encode())
                    code = 1
                os._exit(code)
            os.close(w)
            pids.append(pid)
            reads.append(r)
        issued = refused = other = 0
        deadline = time.monotonic() + seconds + 30
        for pid, r in zip(pids, reads):
            status = wait_client(pid, deadline, "a token client")
            text = os.read(r, 4096)
            os.close(r)
            figures = json.loads(text) if text else "no report"
            if status != 0:
                raise BenchError(f"a token client failed: {figures}")
            issued += figures[0]
            refused += figures[1]
            other += figures[2]
        pids = []
    finally:
        kill_clients(pids)
    return issued, refused, other


def live_tokens(notify):
    """The live-token count of the daemon's latest status, if it sent one."""
    found = None
    while True:
        try:
            text = notify.recv(4096).decode(errors="replace")
        except BlockingIOError:
            return found
        match = re.search(r"tokens: (\d+) live", text)
        if match:
            found = int(match.group(1))


def tokens_once(bench, label, binary, cpus, load):
    notify_path = os.path.join(bench.workdir, f"notify-{bench.serial + 1}")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    notify.setblocking(False)
    # The allocator's trim threshold held as the package's unit holds it.
    env = dict(os.environ, NOTIFY_SOCKET=notify_path,
               GLIBC_TUNABLES="glibc.malloc.trim_threshold=131072")
    server = bench.start("qor-imds", binary, cpus, env=env)
    try:
        poke = connect_from("127.0.0.2", server.port)
        poke.sendall(QUIET_REQUEST)
        read_answers(poke, 1, time.monotonic() + 2)
        time.sleep(1.0)
        rss_start = server.rss()
        t0 = time.monotonic()
        issued, refused, other = burst(bench, server, load, bench.args.tokens, 300)
        took = time.monotonic() - t0
        rss_burst = server.rss()
        out(f"  {label}: RSS at start {rss_start / 2**20:.1f} MiB; {issued} tokens in "
            f"{took:.1f} s ({refused} refused with 429, {other} other answers); RSS after the "
            f"burst {rss_burst / 2**20:.1f} MiB")
        # Poll until back within the target for twenty polls in a row, or the bound. A request
        # now and then makes the daemon send its status (tokens live).
        start_wait = time.monotonic()
        timeline = []
        live = None
        within = 0
        lowest = rss_burst
        polls = 0
        while time.monotonic() - start_wait < bench.args.sweep_wait:
            time.sleep(1.0)
            polls += 1
            elapsed = time.monotonic() - start_wait
            if polls % 6 == 0:  # the status goes out at most every 5 s
                poke.sendall(QUIET_REQUEST)
                read_answers(poke, 1, time.monotonic() + 2)
            live = live_tokens(notify)
            rss = server.rss()
            lowest = min(lowest, rss)
            timeline.append((round(elapsed), rss, live))
            within = within + 1 if rss <= rss_start + 10 * 2**20 else 0
            if within >= 20:  # back, and staying there
                break
        poke.close()
        rss_end = server.rss()
    finally:
        bench.stop(server)
        notify.close()
    marks = [f"{t:.0f}s {rss / 2**20:.1f}" for t, rss, _ in timeline[::10]]
    last_live = next((lv for _, _, lv in reversed(timeline) if lv is not None), None)
    ok = rss_end <= rss_start + 10 * 2**20
    out(f"  {label}: RSS while waiting (MiB, every 10 s): {', '.join(marks)}; after "
        f"{timeline[-1][0] if timeline else 0} s: {rss_end / 2**20:.1f} MiB (lowest "
        f"{lowest / 2**20:.1f}), last status: {last_live} tokens live; "
        f"target within 10 MiB of start: {'met' if ok else 'MISSED'} "
        f"({(rss_end - rss_start) / 2**20:+.1f} MiB)")
    return {"rss start MiB": rss_start / 2**20, "tokens": issued, "refused": refused,
            "burst s": took, "rss burst MiB": rss_burst / 2**20, "rss end MiB": rss_end / 2**20,
            "waited s": timeline[-1][0] if timeline else 0, "live at end": last_live,
            "timeline": [(t, rss / 2**20, lv) for t, rss, lv in timeline]}


def scenario_tokens(bench, cpus, load):
    out(f"== tokens: daemon on CPUs {cpus_text(cpus)}; {bench.args.tokens} tokens (TTL 5 s) over "
        f"{TOKEN_CONNECTIONS} kept-alive connections from as many addresses 127.A.B.C, five a "
        f"second each, from {min(4, len(load))} client processes on CPUs "
        f"{cpus_text(load[:4])}; then up to {bench.args.sweep_wait} s for the sweep")
    results = {}
    for r in range(bench.args.rounds):
        for label, binary in bench.args.qor_bins:
            results.setdefault(label, []).append(tokens_once(bench, label, binary, cpus, load))
    bench.results["tokens"] = results
