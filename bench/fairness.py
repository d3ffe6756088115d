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
import heapq
import json
import math
import os
import re
import resource
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH_DIR)
# One error type for both files: vm_rss_bytes raises load's, and main() must catch it.
from load import (BenchError, cpu_ticks, free_port, log, parse_wrk,  # noqa: E402
                  response_complete, tail, vm_rss_bytes)

WRK_DIR = os.path.join(BENCH_DIR, "wrk")
CLK_TCK = os.sysconf("SC_CLK_TCK")
IP_BIND_ADDRESS_NO_PORT = 24  # <linux/in.h>; Python's socket module lacks the name
START_TIMEOUT_S = 5.0
STOP_TIMEOUT_S = 3.0

INVALID_TOKEN = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA"
PATH_A_REQUEST = (
    "GET /latest/meta-data HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    f"X-aws-ec2-metadata-token: {INVALID_TOKEN}\r\n\r\n"
).encode()
QUIET_REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
# 1 KiB of padding in every head of the pipelining client.
NOISY_REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + b"p" * 1000 + b"\r\n\r\n"
TOKEN_REQUEST = (b"PUT /latest/api/token HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 b"X-Aws-Ec2-Metadata-Token-Ttl-Seconds: 5\r\n\r\n")
TOKENS_PER_SECOND = 5  # the rate limit's allowance per address and second
# The held shapes: what each connection sends before the unfinished request it keeps, and how
# many answers that brings.
SHORT_GET = b"GET / HTTP/1.1\r\n\r\n"
HELD_SHAPES = [
    ("bare unfinished request", b"", 0),
    ("after 227 pipelined GET /", SHORT_GET * 227, 227),
    ("after a head of 1000 fields", b"GET / HTTP/1.1\r\n" + b"a:\r\n" * 1000 + b"\r\n", 1),
]
UNFINISHED = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"

QUIET_CLIENTS = 8
QUIET_PERIOD_S = 0.05
QUIET_ALONE_S = 1.0
SPREAD_CONNECTIONS = 64
HELD_SOURCES = 8
MULTICORE_CONNECTIONS = 256
TOKEN_CONNECTIONS = 10000


def out(message=""):
    print(message, flush=True)


# ---- CPUs ---------------------------------------------------------------------------------------


def parse_cpus(text):
    cpus = []
    for part in text.split(","):
        if "-" in part:
            low, high = part.split("-", 1)
            cpus.extend(range(int(low), int(high) + 1))
        elif part:
            cpus.append(int(part))
    return cpus


def cpus_text(cpus):
    return ",".join(map(str, cpus))


def pick_cpus(args):
    usable = sorted(os.sched_getaffinity(0))
    server = parse_cpus(args.server_cpus) if args.server_cpus else None
    load = parse_cpus(args.load_cpus) if args.load_cpus else None
    for name, cpus in (("--server-cpus", server), ("--load-cpus", load)):
        if cpus is not None and (not cpus or not set(cpus) <= set(usable)):
            raise BenchError(f"{name}: not among the usable CPUs {cpus_text(usable)}")
    if server is None:
        # CPUs 0 and 1 are where the other benchmarks pin by default, and where the system's
        # own work tends to land; they are used only when there are not enough others.
        rest = [c for c in usable if load is None or c not in load]
        pool = rest[2:] if len(rest) >= 8 else rest
        server = pool[:min(4, max(1, len(pool) // 2))]
    if load is None:
        rest = [c for c in usable if c not in server]
        pool = [c for c in rest if c > 1] if len([c for c in rest if c > 1]) >= 2 else rest
        load = pool[:8] or server
    if set(server) & set(load):
        log("warning: server and load CPUs overlap; the figures will not mean much")
    return server, load


# ---- processes ----------------------------------------------------------------------------------


def wait_client(pid, deadline, what):
    """The exit status of the forked client `pid`, polled until `deadline`; past it the client is
    killed (the caller's clean-up reaps it) and the run fails."""
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return status
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    raise BenchError(f"{what} did not finish in time")


def kill_clients(pids):
    """Ends the forked clients a scenario still has, when it stops early."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except OSError:
            pass


class Server:
    """A started server: qor-imds, or an nginx master with its workers."""

    def __init__(self, name, process, port, directory):
        self.name = name
        self.process = process
        self.port = port
        self.directory = directory

    @property
    def pid(self):
        return self.process.pid

    def processes(self):
        """The server's PIDs: the process itself and, for nginx, its workers."""
        pids = [self.pid]
        try:
            with open(f"/proc/{self.pid}/task/{self.pid}/children") as f:
                pids += [int(p) for p in f.read().split()]
        except OSError:
            pass
        return pids

    def cpu_ticks(self):
        total = 0
        for pid in self.processes():
            try:
                total += cpu_ticks(pid)
            except OSError:
                pass
        return total

    def units(self, field=0):
        """Of each serving unit (the threads of qor-imds, nginx's workers), a field of its
        schedstat: 0 the ns it ran, 1 the ns it waited for a CPU while runnable."""
        found = {}
        if self.name.startswith("nginx"):
            for pid in self.processes()[1:]:
                found[f"worker {pid}"] = schedstat(f"/proc/{pid}/schedstat")[field]
        else:
            for tid in sorted(os.listdir(f"/proc/{self.pid}/task"), key=int):
                with open(f"/proc/{self.pid}/task/{tid}/comm") as f:
                    comm = f.read().strip()
                found[f"{comm} {tid}"] = schedstat(f"/proc/{self.pid}/task/{tid}/schedstat")[field]
        return found

    def rss(self):
        return vm_rss_bytes(self.pid)


def schedstat(path):
    with open(path) as f:
        return [int(v) for v in f.read().split()]


class Bench:
    def __init__(self, args, workdir):
        self.args = args
        self.workdir = workdir
        self.servers = []
        self.children = []  # other processes started: wrk, the pipelining client
        self.serial = 0
        self.results = {}

    def start(self, kind, binary, cpus, workers=4, reuseport=False, env=None):
        self.serial += 1
        directory = os.path.join(self.workdir, f"{kind}-{self.serial}")
        os.makedirs(directory)
        port = free_port()
        if kind == "nginx":
            argv = [binary] + nginx_args(directory, port, workers, reuseport)
            name = "nginx reuseport" if reuseport else "nginx"
        else:
            argv = [binary, "-listen", f"127.0.0.1:{port}"]
            name = kind
        argv = ["taskset", "-c", cpus_text(cpus)] + argv
        with open(os.path.join(directory, "stdout"), "wb") as o, open(
                os.path.join(directory, "stderr"), "wb") as e:
            process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=o, stderr=e,
                                       env=env)
        server = Server(name, process, port, directory)
        self.servers.append(server)
        deadline = time.monotonic() + START_TIMEOUT_S
        while True:
            if process.poll() is not None:
                self.stop(server)
                raise BenchError(f"{name} exited with {process.returncode} at start: "
                                 + tail(os.path.join(directory, "stderr")))
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                if kind != "nginx" or len(server.processes()) > workers:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                self.stop(server)
                raise BenchError(f"{name} did not listen on port {port} in time")
            time.sleep(0.02)
        time.sleep(0.1)  # the probe connection is gone and every serving thread waits
        return server

    def stop(self, server):
        if server not in self.servers:
            return
        pids = server.processes()
        process = server.process
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        # nginx's workers end with their master; one that outlived it is ended here, by PID,
        # once it is known to be still the same nginx.
        for pid in pids[1:]:
            if comm_of(pid) == "nginx":
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        self.servers.remove(server)

    def spawn(self, argv, **kwargs):
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, **kwargs)
        self.children.append(process)
        return process

    def reap(self, process, timeout):
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        if process in self.children:
            self.children.remove(process)

    def stop_all(self):
        for process in list(self.children):
            if process.poll() is None:
                process.kill()
            process.wait()
        self.children = []
        for server in list(self.servers):
            self.stop(server)

    def kinds(self):
        """The servers to compare: (label, kind, binary, reuseport)."""
        found = []
        for label, binary in self.args.qor_bins:
            found.append((label, "qor-imds", binary, False))
        if self.args.nginx_ok:
            found.append(("nginx", "nginx", self.args.nginx, False))
            found.append(("nginx reuseport", "nginx", self.args.nginx, True))
        return found


def nginx_args(directory, port, workers, reuseport):
    with open(os.path.join(BENCH_DIR, "nginx.conf.in")) as f:
        conf = f.read().replace("@PREFIX@", directory).replace("@PORT@", str(port))
    changes = [("master_process off;", "master_process on;"),
               ("worker_processes 1;", f"worker_processes {workers};")]
    if reuseport:
        changes.append((f"listen 127.0.0.1:{port} ", f"listen 127.0.0.1:{port} reuseport "))
    for old, new in changes:
        if old not in conf:
            raise BenchError(f"bench/nginx.conf.in no longer has {old!r}")
        conf = conf.replace(old, new)
    path = os.path.join(directory, "nginx.conf")
    with open(path, "w") as f:
        f.write(conf)
    return ["-p", directory, "-c", path, "-e", os.path.join(directory, "error.log")]


def comm_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return None


def percentile(sorted_values, p):
    if not sorted_values:
        return None
    return sorted_values[max(0, math.ceil(p / 100 * len(sorted_values)) - 1)]


def status_of(answer):
    match = re.match(rb"HTTP/1\.[01] (\d{3})", answer)
    return int(match.group(1)) if match else 0


def connect_from(source, port, timeout=2.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
    s.bind((source, 0))
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_answers(s, count, deadline):
    """Reads `count` whole answers from blocking socket s; returns their statuses."""
    data = b""
    statuses = []
    while len(statuses) < count:
        while response_complete(data):
            end = data.find(b"\r\n\r\n")
            match = re.search(rb"(?im)^content-length:\s*(\d+)", data[:end])
            size = end + 4 + (int(match.group(1)) if match else 0)
            statuses.append(status_of(data))
            data = data[size:]
            if len(statuses) == count:
                return statuses
        if time.monotonic() > deadline:
            raise BenchError(f"{len(statuses)} of {count} answers in time")
        chunk = s.recv(1 << 20)
        if not chunk:
            raise BenchError("the server closed the connection")
        data += chunk
    return statuses


# ---- noisy neighbour ----------------------------------------------------------------------------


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
        me = os.path.abspath(__file__)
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


# ---- multi-core ---------------------------------------------------------------------------------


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


def shares_of(before, after):
    ns = {unit: after[unit] - before.get(unit, 0) for unit in after}
    total = sum(ns.values()) or 1
    return {unit: v / total for unit, v in ns.items()}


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


# ---- spread -------------------------------------------------------------------------------------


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


# ---- memory: tokens -----------------------------------------------------------------------------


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


# ---- memory: held connections -------------------------------------------------------------------


def hold(port, count, first, answers, keep):
    deadline = time.monotonic() + 60
    for i in range(count):
        # From a few addresses: the daemon holds at most 512 connections from one.
        s = connect_from(f"127.0.3.{1 + i % HELD_SOURCES}", port, timeout=5)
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


# ---- the run ------------------------------------------------------------------------------------


def fmt(value):
    return "na" if value is None else f"{value:.3f}"


SCENARIOS = {"noisy": scenario_noisy, "multicore": scenario_multicore, "spread": scenario_spread,
             "tokens": scenario_tokens, "held": scenario_held}


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "_attacker":
        attacker_main(int(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5])
        return 0
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("scenarios", nargs="*", choices=sorted(SCENARIOS) + ["all"],
                        default=["all"])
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
    args = parser.parse_args()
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
    chosen = list(SCENARIOS) if "all" in args.scenarios else args.scenarios
    if "multicore" in chosen and subprocess.run(["sh", "-c", "command -v wrk"],
                                                capture_output=True).returncode != 0:
        parser.error("wrk is missing (scripts/install-deps bench)")
    try:
        cpus, load = pick_cpus(args)
    except BenchError as e:
        parser.error(str(e))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = TOKEN_CONNECTIONS + 4096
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
