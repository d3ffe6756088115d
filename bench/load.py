#!/usr/bin/env python3
"""The load benchmark: qor-imds beside nginx and the ceiling server, measured in one run.

Run through bench/run.sh, which builds the ceiling server, raises the descriptor limit and
cleans up; this file does the measuring. Standard library only.

Each server is started fresh, on its own free loopback port, for every measurement, pinned to
the server CPU with taskset; wrk (one thread, 64 keep-alive connections, or 16 that each carry
one request on the connection-per-request path) and this process are pinned to the load CPU.
Both CPUs are chosen among those this process may use (its affinity, as taskset or a cgroup's
cpuset leaves it): the last two of them unless --server-cpu and --load-cpu say otherwise. Rounds interleave the servers (their order rotated each round), and
every figure is reported as the median of the rounds with its range, because a small shared
machine drifts by tens of percent between runs. Server CPU per request comes from utime+stime
in /proc/PID/stat, read before and after the wrk run, so it counts every thread of the server
and nothing of the client. Only loopback addresses are used, and every wait is bounded.
"""

import argparse
import errno
import json
import os
import re
import resource
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
WRK_DIR = os.path.join(BENCH_DIR, "wrk")

# A well-formed (43 base64url characters) token that no server ever issued.
INVALID_TOKEN = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA"
PATH_A_REQUEST = (
    "GET /latest/meta-data HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    f"X-aws-ec2-metadata-token: {INVALID_TOKEN}\r\n\r\n"
).encode()
PATH_B_REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
PATH_A_CLOSE_REQUEST = PATH_A_REQUEST[:-2] + b"Connection: close\r\n\r\n"

CONNECTIONS = 64
# Fewer on the connection-per-request path: each connection is a new one, and 16 keep the server
# busy without running the client out of ephemeral ports.
CLOSE_CONNECTIONS = 16

# name, wrk script, the request a probe sends, the statuses a real HTTP server may answer, wrk's
# connections.
PATHS = [
    ("A", "path_a.lua", PATH_A_REQUEST, {401}, CONNECTIONS),
    ("B", "path_b.lua", PATH_B_REQUEST, {200, 429}, CONNECTIONS),
    ("A×8", "path_a_pipelined.lua", PATH_A_REQUEST, {401}, CONNECTIONS),
    ("A close", "path_a_close.lua", PATH_A_CLOSE_REQUEST, {401}, CLOSE_CONNECTIONS),
]

# What the daemon is to reach, as (figure, path, other server, most qor-imds/other may be). The
# ratios are medians of per-round ratios; a bench reports them and never fails.
TARGETS = [
    ("CPU µs/req", "A", "nginx", 0.95),
    ("CPU µs/req", "A", "ceiling", 1.15),
    ("CPU µs/req", "B", "nginx", 0.95),
    ("CPU µs/req", "B", "ceiling", 1.15),
    ("CPU µs/req", "A close", "nginx", 1.0),
]
# Compared with the same figures of an earlier run (--baseline): no worse than before.
PIPELINED_KEYS = ["pipelined_vs_ceiling", "pipelined_cpu_vs_ceiling"]
START_TIMEOUT_S = 5.0
STOP_TIMEOUT_S = 3.0
IDLE_TIMEOUT_S = 60.0
IDLE_CONNECTING_MAX = 256  # connects in flight at once, well under the listen backlogs
IDLE_WARMUP = 64
CLK_TCK = os.sysconf("SC_CLK_TCK")
IP_BIND_ADDRESS_NO_PORT = 24  # <linux/in.h>; Python's socket module lacks the name


def choose_cpus(allowed, server, load):
    """The server and load CPUs: those given, the rest from the end of the sorted allowed list,
    where a machine's housekeeping and interrupts are least likely (CPU 0 takes most), and never
    the same one while two are allowed."""
    free = [c for c in allowed if c not in (server, load)]
    if load is None:
        load = free.pop() if free else allowed[-1]
    if server is None:
        free = [c for c in free if c != load]
        server = free.pop() if free else load
    return server, load


def format_cpus(cpus):
    """A sorted list of CPUs as taskset writes it: 0-3,8."""
    ranges, start = [], None
    for i, cpu in enumerate(cpus):
        if start is None:
            start = cpu
        if i + 1 == len(cpus) or cpus[i + 1] != cpu + 1:
            ranges.append(str(start) if start == cpu else f"{start}-{cpu}")
            start = None
    return ",".join(ranges)


def log(message):
    print(message, file=sys.stderr, flush=True)


class BenchError(Exception):
    pass


class Server:
    """One kind of server: how to start it on a port, and what it is expected to answer."""

    def __init__(self, name, comm, argv_for, checks_status=True):
        self.name = name
        self.comm = comm  # what /proc/PID/comm shows, for run.sh's clean-up
        self.argv_for = argv_for  # (port, private dir) -> argv
        self.checks_status = checks_status


class Running:
    """A started server process, its port and the private directory that holds its files."""

    def __init__(self, server, port, process, directory):
        self.server = server
        self.port = port
        self.process = process
        self.directory = directory

    @property
    def pid(self):
        return self.process.pid


class Bench:
    def __init__(self, args):
        self.args = args
        self.running = []  # servers started and not yet stopped
        self.wrk = None
        self.serial = 0
        self.warnings = []
        self.pid_file = os.path.join(args.workdir, "pids")

    # ---- processes ----------------------------------------------------------------------------

    def write_pids(self):
        with open(self.pid_file, "w") as f:
            for r in self.running:
                f.write(f"{r.pid} {r.server.comm}\n")

    def start(self, server):
        self.serial += 1
        directory = os.path.join(self.args.workdir, f"{server.name}-{self.serial}")
        os.makedirs(directory)
        port = free_port()
        argv = ["taskset", "-c", str(self.args.server_cpu)] + server.argv_for(port, directory)
        with open(os.path.join(directory, "stdout"), "wb") as out, open(
            os.path.join(directory, "stderr"), "wb"
        ) as err:
            process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        running = Running(server, port, process, directory)
        self.running.append(running)
        self.write_pids()
        deadline = time.monotonic() + START_TIMEOUT_S
        while True:
            if process.poll() is not None:
                self.stop(running)
                raise BenchError(
                    f"{server.name} exited with {process.returncode} at start: "
                    + tail(os.path.join(directory, "stderr"))
                )
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                return running
            except OSError:
                if time.monotonic() > deadline:
                    self.stop(running)
                    raise BenchError(f"{server.name} did not listen on port {port} in time")
                time.sleep(0.02)

    def stop(self, running):
        if running not in self.running:
            return
        process = running.process
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.running.remove(running)
        self.write_pids()

    def stop_all(self):
        if self.wrk is not None and self.wrk.poll() is None:
            self.wrk.kill()
            self.wrk.wait()
        for running in list(self.running):
            self.stop(running)

    # ---- measurements -------------------------------------------------------------------------

    def probe(self, running, path):
        """Checks once that the server answers the path as the comparison assumes."""
        name, _, request, statuses, _ = path
        if not running.server.checks_status:
            return
        try:
            status = one_request_status(running.port, request)
        except OSError as e:
            raise BenchError(f"{running.server.name} path {name}: probe failed: {e}")
        if status not in statuses:
            self.warn(f"{running.server.name} path {name}: answered {status}, expected "
                      + " or ".join(map(str, sorted(statuses))))

    def load(self, server, path):
        """One wrk run against a fresh server: req/s, p50 and p99 in µs, server CPU µs/request."""
        name, script, _, _, connections = path
        running = self.start(server)
        try:
            self.probe(running, path)
            ticks_before = cpu_ticks(running.pid)
            argv = ["taskset", "-c", str(self.args.load_cpu), "wrk", "-t1", f"-c{connections}",
                    f"-d{self.args.duration}s", "--latency", "-s", os.path.join(WRK_DIR, script),
                    f"http://127.0.0.1:{running.port}/"]
            env = dict(os.environ, LUA_PATH=os.path.join(WRK_DIR, "?.lua") + ";;")
            self.wrk = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, env=env, text=True)
            try:
                output, _ = self.wrk.communicate(timeout=self.args.duration + 30)
            except subprocess.TimeoutExpired:
                raise BenchError(f"{server.name} path {name}: wrk did not finish in time")
            finally:
                if self.wrk.poll() is None:
                    self.wrk.kill()
                    self.wrk.wait()
                self.wrk = None
            ticks_after = cpu_ticks(running.pid)
            if running.process.poll() is not None:
                raise BenchError(f"{server.name} path {name}: server died during the run: "
                                 + tail(os.path.join(running.directory, "stderr")))
        finally:
            self.stop(running)
        with open(os.path.join(running.directory, "wrk.out"), "w") as f:
            f.write(output)
        figures = parse_wrk(output)
        if figures is None:
            raise BenchError(f"{server.name} path {name}: no figures from wrk:\n{output.strip()}")
        requests = figures["requests"]
        if requests <= 0:
            raise BenchError(f"{server.name} path {name}: wrk completed no request")
        socket_errors = sum(figures[k] for k in figures if k.startswith("errors_"))
        if socket_errors:
            self.warn(f"{server.name} path {name}: wrk saw {socket_errors} socket errors "
                      f"out of {requests} requests")
        cpu_us = (ticks_after - ticks_before) * 1e6 / CLK_TCK
        return {
            "req/s": requests * 1e6 / figures["duration_us"],
            "p50 µs": figures["p50_us"],
            "p99 µs": figures["p99_us"],
            "CPU µs/req": cpu_us / requests,
        }

    def idle(self, server):
        """Server RSS growth per idle keep-alive connection that completed one request."""
        running = self.start(server)
        client = IdleClient(running.port, self.args.idle_sources)
        try:
            client.run(IDLE_WARMUP, time.monotonic() + IDLE_TIMEOUT_S)
            client.close_all()
            time.sleep(0.2)
            rss_before = vm_rss_bytes(running.pid)
            client.run(self.args.idle_conns, time.monotonic() + IDLE_TIMEOUT_S)
            time.sleep(0.5)
            rss_after = vm_rss_bytes(running.pid)
            closed = client.count_closed()
            if closed:
                self.warn(f"{server.name} idle: {closed} of {self.args.idle_conns} connections "
                          "were closed by the server before the measurement")
            if running.process.poll() is not None:
                raise BenchError(f"{server.name} idle: server died")
        finally:
            # The server goes first, so the TIME_WAIT states land on its side, not on the
            # client's ephemeral ports.
            self.stop(running)
            client.close_all()
        return {"idle B/conn": (rss_after - rss_before) / self.args.idle_conns}

    def micro(self, binary):
        """One run of a Google Benchmark binary: ns per iteration and its counters, per case."""
        argv = ["taskset", "-c", str(self.args.server_cpu), binary, "--benchmark_format=json"]
        if self.args.quick:
            argv.append("--benchmark_min_time=0.05")
        try:
            done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  timeout=600)
        except subprocess.TimeoutExpired:
            raise BenchError(f"{os.path.basename(binary)} did not finish in 600 s")
        if done.returncode != 0:
            raise BenchError(f"{os.path.basename(binary)} failed ({done.returncode}): "
                             + done.stderr.strip()[-500:])
        try:
            report = json.loads(done.stdout)
        except ValueError:
            raise BenchError(f"{os.path.basename(binary)}: output is not JSON")
        standard = {"name", "run_name", "run_type", "repetitions", "repetition_index",
                    "threads", "iterations", "real_time", "cpu_time", "time_unit",
                    "family_index", "per_family_instance_index", "aggregate_name",
                    "aggregate_unit", "error_occurred", "error_message", "label"}
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
        results = {}
        for case in report.get("benchmarks", []):
            if case.get("run_type", "iteration") != "iteration" or case.get("error_occurred"):
                continue
            figures = {"ns/op": case["cpu_time"] * scale.get(case.get("time_unit", "ns"), 1.0)}
            for key, value in case.items():
                if key not in standard and isinstance(value, (int, float)):
                    figures[key] = value
            results[case["name"]] = figures
        return results

    def warn(self, message):
        log("warning: " + message)
        self.warnings.append(message)


class IdleClient:
    """Opens keep-alive connections that each complete one path A request, then leaves them."""

    def __init__(self, port, sources):
        self.port = port
        self.sources = sources
        self.sockets = []

    def run(self, count, deadline):
        selector = selectors.DefaultSelector()
        pending = {}  # socket -> bytes received, once the request is sent
        started = done = 0
        try:
            while done < count:
                while started < count and len(pending) < IDLE_CONNECTING_MAX:
                    s = self.connect(started)
                    started += 1
                    pending[s] = None
                    selector.register(s, selectors.EVENT_WRITE)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise BenchError(f"idle: {done} of {count} connections done in "
                                     f"{IDLE_TIMEOUT_S:.0f} s")
                for key, events in selector.select(min(left, 1.0)):
                    s = key.fileobj
                    if events & selectors.EVENT_WRITE:
                        error = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                        if error:
                            raise BenchError(f"idle: connect: {os.strerror(error)}")
                        s.send(PATH_A_REQUEST)  # small enough for any fresh socket buffer
                        pending[s] = b""
                        selector.modify(s, selectors.EVENT_READ)
                        continue
                    data = s.recv(65536)
                    if not data:
                        raise BenchError("idle: the server closed a connection before answering")
                    pending[s] += data
                    if response_complete(pending[s]):
                        selector.unregister(s)
                        del pending[s]
                        done += 1
        finally:
            selector.close()
            for s in pending:
                s.close()
                self.sockets.remove(s)

    def connect(self, index):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sockets.append(s)
        s.setblocking(False)
        if self.sources > 1:
            # Spread over 127.0.0.1..N, under the daemon's bound per address; the port is still
            # chosen at connect time, per destination.
            s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
            s.bind((f"127.0.0.{1 + index % self.sources}", 0))
        code = s.connect_ex(("127.0.0.1", self.port))
        if code not in (0, errno.EINPROGRESS):
            raise BenchError(f"idle: connect: {os.strerror(code)}")
        return s

    def count_closed(self):
        """Connections that turned readable (closed, or sent unasked bytes) while idle."""
        selector = selectors.DefaultSelector()
        for s in self.sockets:
            selector.register(s, selectors.EVENT_READ)
        closed = len(selector.select(0))
        selector.close()
        return closed

    def close_all(self):
        for s in self.sockets:
            s.close()
        self.sockets = []


# ---- helpers ------------------------------------------------------------------------------------


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tail(path, size=400):
    try:
        with open(path, "rb") as f:
            return f.read()[-size:].decode(errors="replace").strip() or "(no output)"
    except OSError:
        return "(no output)"


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        # The command name may hold spaces; fields are counted after its closing parenthesis.
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def vm_rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise BenchError(f"no VmRSS for {pid}")


def response_complete(data):
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return False
    match = re.search(rb"(?im)^content-length:\s*(\d+)", data[:end])
    length = int(match.group(1)) if match else 0
    return len(data) >= end + 4 + length


def one_request_status(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
        s.sendall(request)
        data = b""
        while not response_complete(data):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    match = re.match(rb"HTTP/1\.[01] (\d{3})", data)
    if not match:
        raise OSError(f"not an HTTP answer: {data[:60]!r}")
    return int(match.group(1))


def parse_wrk(output):
    """The figures line of bench/wrk/report.lua, as a dict of ints; None if absent."""
    for line in output.splitlines():
        if line.startswith("qor-bench "):
            return {k: int(v) for k, v in (f.split("=", 1) for f in line.split()[1:])}
    return None


def spread(values):
    return statistics.median(values), min(values), max(values)


def fmt(value):
    if value is None:
        return "na"
    if abs(value) >= 1000:
        return f"{value:,.0f}".replace(",", " ")
    if abs(value) >= 100:
        return f"{value:.0f}"
    if abs(value) >= 10:
        return f"{value:.1f}"
    return f"{value:.3g}" if abs(value) >= 0.01 else f"{value:.2g}"


# ---- the run ------------------------------------------------------------------------------------


def servers(args):
    found = []
    qor = args.qor
    if qor and os.path.isfile(qor) and os.access(qor, os.X_OK):
        found.append(Server("qor-imds", os.path.basename(qor)[:15],
                            lambda port, d: [os.path.abspath(qor), "-listen", f"127.0.0.1:{port}"]))
    else:
        log(f"qor-imds: skipped, no executable at {qor} (build it with `make build`)")
    nginx = args.nginx
    if os.path.isfile(nginx) and os.access(nginx, os.X_OK):
        with open(os.path.join(BENCH_DIR, "nginx.conf.in")) as f:
            template = f.read()

        def nginx_argv(port, directory):
            conf = os.path.join(directory, "nginx.conf")
            with open(conf, "w") as out:
                out.write(template.replace("@PREFIX@", directory).replace("@PORT@", str(port)))
            return [nginx, "-p", directory, "-c", conf, "-e", os.path.join(directory, "error.log")]

        found.append(Server("nginx", "nginx", nginx_argv))
    else:
        log(f"nginx: skipped, no executable at {nginx} (scripts/install-deps bench installs it)")
    ceiling = args.ceiling
    found.append(Server("ceiling", "ceiling", lambda port, d: [ceiling, str(port)],
                        checks_status=False))
    return found


def micro_binaries(directory):
    if not directory or not os.path.isdir(directory):
        return []
    return sorted(
        os.path.join(directory, name) for name in os.listdir(directory)
        if name.endswith("_bench") and os.path.isfile(os.path.join(directory, name))
        and os.access(os.path.join(directory, name), os.X_OK))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--duration", type=int, default=5, help="seconds per wrk run")
    parser.add_argument("--quick", action="store_true", help="one round of 2 s runs")
    parser.add_argument("--idle-conns", type=int, default=10000)
    # qor-imds holds at most 512 connections from one address: 10,000 from 32 stay under it.
    parser.add_argument("--idle-sources", type=int, default=32,
                        help="client addresses 127.0.0.1..N for the idle connections")
    parser.add_argument("--server-cpu", type=int, default=None,
                        help="the CPU of the server (default: the next to last CPU allowed)")
    parser.add_argument("--load-cpu", type=int, default=None,
                        help="the CPU of wrk and this process (default: the last CPU allowed)")
    parser.add_argument("--qor", default=os.environ.get("QOR_IMDS_BIN", "build/release/qor-imds"))
    parser.add_argument("--nginx", default="/usr/sbin/nginx")
    parser.add_argument("--ceiling", required=True, help="the built ceiling server")
    parser.add_argument("--micro-dir", default="", help="where *_bench binaries are")
    parser.add_argument("--workdir", required=True, help="an empty private directory")
    parser.add_argument("--baseline", default="",
                        help="an earlier run's output, to compare the pipelined figures with")
    args = parser.parse_args()
    if args.quick:
        args.rounds, args.duration = 1, 2
    if args.rounds < 1 or args.duration < 1 or args.idle_conns < 1 or args.idle_sources < 1:
        parser.error("--rounds, --duration, --idle-conns and --idle-sources must be positive")

    cpus = sorted(os.sched_getaffinity(0))
    args.server_cpu, args.load_cpu = choose_cpus(cpus, args.server_cpu, args.load_cpu)
    for cpu in (args.server_cpu, args.load_cpu):
        if cpu not in cpus:
            parser.error(f"CPU {cpu} is not available (have {cpus}); "
                         "see --server-cpu and --load-cpu")
    log(f"CPUs allowed: {format_cpus(cpus)}; server on CPU {args.server_cpu}, "
        f"load on CPU {args.load_cpu}")
    if args.server_cpu == args.load_cpu:
        log("warning: server and load share one CPU; the figures will not mean much")
    os.sched_setaffinity(0, {args.load_cpu})  # the idle client; wrk is pinned on its own
    limit = socket_limit()
    if limit < args.idle_conns + 256:
        parser.error(f"the descriptor limit ({limit}) is too low for {args.idle_conns} idle "
                     "connections; raise it with ulimit -n")

    # The first of these ends the run through the clean-up below; later ones are ignored so
    # that they cannot cut that clean-up short. SIGINT is set too, as a shell starts
    # background jobs with it ignored.
    def on_signal(signum, frame):
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        raise KeyboardInterrupt

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)

    bench = Bench(args)
    kinds = servers(args)
    micros = micro_binaries(args.micro_dir)
    if args.micro_dir and not micros:
        log(f"microbenchmarks: skipped, none built in {args.micro_dir}")
    results = {}  # (figure, server, path) -> [value of each round that produced one]
    rounds_of = {}  # (server, path, figure) -> {round: value}, to pair servers within a round

    def record(server, path, figures, round_index):
        for figure, value in figures.items():
            results.setdefault((figure, server, path), []).append(value)
            rounds_of.setdefault((server, path, figure), {})[round_index] = value

    start = time.monotonic()
    try:
        for r in range(args.rounds):
            order = kinds[r % len(kinds):] + kinds[:r % len(kinds)]
            log(f"round {r + 1}/{args.rounds}: " + ", ".join(s.name for s in order))
            for path in PATHS:
                for server in order:
                    try:
                        record(server.name, path[0], bench.load(server, path), r)
                    except BenchError as e:
                        bench.warn(str(e))
            for server in order:
                try:
                    record(server.name, "idle", bench.idle(server), r)
                except BenchError as e:
                    bench.warn(str(e))
            for binary in micros:
                try:
                    for case, figures in bench.micro(binary).items():
                        record(os.path.basename(binary), case, figures, r)
                except BenchError as e:
                    bench.warn(str(e))
    except KeyboardInterrupt:
        log("interrupted")
        bench.stop_all()
        return 130
    finally:
        bench.stop_all()

    print_report(args, results, rounds_of, time.monotonic() - start)
    return 0


def socket_limit():
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def print_report(args, results, rounds_of, elapsed):
    figure_order = ["req/s", "p50 µs", "p99 µs", "CPU µs/req", "idle B/conn", "ns/op"]
    path_order = [p[0] for p in PATHS] + ["idle"]
    server_order = ["qor-imds", "nginx", "ceiling"]

    def place(item, order):
        return (order.index(item), "") if item in order else (len(order), item)

    rows = sorted(((figure, server, path, values)
                   for (figure, server, path), values in results.items()),
                  key=lambda row: (place(row[0], figure_order), place(row[2], path_order),
                                   place(row[1], server_order)))

    def ratio_rows(figure, path, other):
        mine = rounds_of.get(("qor-imds", path, figure), {})
        theirs = rounds_of.get((other, path, figure), {})
        per_round = [mine[r] / theirs[r] for r in mine if r in theirs and theirs[r] > 0]
        if per_round:
            rows.append((f"{figure} ratio", f"qor-imds/{other}", path, per_round))
        return statistics.median(per_round) if per_round else None

    targets = [(figure, path, other, most, ratio_rows(figure, path, other))
               for figure, path, other, most in TARGETS]

    def ratio_of(figure, path, other):
        for f, p, o, _, value in targets:
            if (f, p, o) == (figure, path, other):
                return value
        return ratio_rows(figure, path, other)

    machine = [
        ("cpu_per_req_vs_ceiling", ratio_of("CPU µs/req", "A", "ceiling")),
        ("cpu_per_req_vs_nginx", ratio_of("CPU µs/req", "A", "nginx")),
        ("cpu_per_req_B_vs_ceiling", ratio_of("CPU µs/req", "B", "ceiling")),
        ("cpu_per_req_B_vs_nginx", ratio_of("CPU µs/req", "B", "nginx")),
        ("cpu_per_req_close_vs_nginx", ratio_of("CPU µs/req", "A close", "nginx")),
        ("cpu_per_req_close_vs_ceiling", ratio_rows("CPU µs/req", "A close", "ceiling")),
        ("idle_bytes_per_conn", median_of(results.get(("idle B/conn", "qor-imds", "idle")))),
        ("pipelined_vs_ceiling", ratio_rows("req/s", "A×8", "ceiling")),
        ("pipelined_cpu_vs_ceiling", ratio_rows("CPU µs/req", "A×8", "ceiling")),
        ("p99_A_vs_nginx", ratio_rows("p99 µs", "A", "nginx")),
    ]
    token_bytes = [values for (figure, server, path), values in results.items()
                   if server.startswith("token") and "byte" in figure.lower()]
    if len(token_bytes) == 1:
        machine.append(("bytes_per_token", median_of(token_bytes[0])))

    header = ("figure", "server", "path", "median", "range")
    table = [header]
    for figure, server, path, values in rows:
        med, low, high = spread(values)
        table.append((figure, server, path, fmt(med), f"[{fmt(low)}–{fmt(high)}]"))
    widths = [max(len(row[i]) for row in table) for i in range(len(header))]
    print()
    print(f"{args.rounds} round(s) of {args.duration} s per wrk run, wrk -t1 -c{CONNECTIONS} "
          f"(-c{CLOSE_CONNECTIONS} on A close), "
          f"server on CPU {args.server_cpu}, load on CPU {args.load_cpu}, "
          f"{args.idle_conns} idle connections; {elapsed:.0f} s in all")
    print("paths: A = 401 for an invalid token, B = GET / (429 past the rate limit), "
          "A×8 = path A pipelined 8 deep, A close = path A with Connection: close, a connection "
          "per request; ratios are medians of the per-round ratios")
    for i, row in enumerate(table):
        cells = [row[c].ljust(widths[c]) if c < 3 else row[c].rjust(widths[c])
                 for c in range(len(header) - 1)]
        print("  ".join(cells) + "  " + row[-1])
        if i == 0:
            print("-" * (sum(widths) + 2 * (len(widths) - 1)))
    print_targets(targets, dict(machine), args.baseline)
    print(" ".join(f"{key}={fmt_machine(value)}" for key, value in machine))


def print_targets(targets, now, baseline_path):
    """The targets beside the figures; missing one is reported, never an error."""
    lines = []
    for figure, path, other, most, value in targets:
        verdict = "na" if value is None else ("met" if value <= most else "MISSED")
        lines.append((f"{figure} qor-imds/{other}", path, fmt_machine(value), f"<= {most:g}",
                      verdict))
    before = read_baseline(baseline_path) if baseline_path else {}
    for key in PIPELINED_KEYS:
        value, old = now.get(key), before.get(key)
        # Both are qor-imds over the ceiling: req/s higher is better, CPU per request lower.
        higher_is_better = key == "pipelined_vs_ceiling"
        if value is None or old is None:
            verdict = "na" if value is None else "no baseline (--baseline FILE)"
        else:
            better_or_same = value >= old * 0.97 if higher_is_better else value <= old * 1.03
            verdict = "met" if better_or_same else "WORSE"
        lines.append((key, "A×8", fmt_machine(value),
                      f"before {fmt_machine(old)}" if old is not None else "no worse than before",
                      verdict))
    widths = [max(len(line[i]) for line in lines) for i in range(4)]
    print()
    print("targets (reported, never enforced; pipelined: within 3% of the baseline run counts as "
          "no worse):")
    for line in lines:
        print("  " + "  ".join(line[i].ljust(widths[i]) if i < 2 else line[i].rjust(widths[i])
                               for i in range(4)) + "  " + line[4])


def read_baseline(path):
    """The machine-readable line (key=value ...) of an earlier run's output."""
    try:
        with open(path) as f:
            lines = [line for line in f if "pipelined_vs_ceiling=" in line]
    except OSError as e:
        log(f"warning: baseline {path}: {e}")
        return {}
    if not lines:
        log(f"warning: baseline {path}: no line of figures")
        return {}
    found = {}
    for field in lines[-1].split():
        key, _, value = field.partition("=")
        try:
            found[key] = float(value)
        except ValueError:
            pass
    return found


def median_of(values):
    return statistics.median(values) if values else None


def fmt_machine(value):
    return "na" if value is None else f"{value:.3f}"


if __name__ == "__main__":
    sys.exit(main())
