"""What the fairness scenarios share: the choice of CPUs, starting and stopping the servers
(qor-imds, nginx with its workers), their CPU time and memory, and small socket helpers."""

import math
import os
import re
import signal
import socket
import subprocess
import time

# One error type for every bench script: vm_rss_bytes raises load's, and main() must catch it.
from load import (BenchError, cpu_ticks, free_port, log, response_complete, tail,
                  vm_rss_bytes)

BENCH_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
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



def fmt(value):
    return "na" if value is None else f"{value:.3f}"


def shares_of(before, after):
    ns = {unit: after[unit] - before.get(unit, 0) for unit in after}
    total = sum(ns.values()) or 1
    return {unit: v / total for unit, v in ns.items()}
