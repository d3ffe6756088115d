#!/usr/bin/env python3
"""The daemon's memory at start and through a burst of tokens from many addresses.

Usage: bench/token_memory.py [LABEL=]BINARY ... [--tokens N] [--server-cpus LIST] [--load-cpus LIST]

For the container's resource figures (the default, 100,000 tokens) and for the token store's
bound (--tokens 3400000: 680,000 addresses, past the million tokens the store holds). Each BINARY
in turn (the packaged one is what the image runs; give two to compare builds in one session) is
started on a free loopback port, its serving threads on --server-cpus, with the allocator's trim
threshold as the unit holds it. A client from 127.254.0.1 first takes a token and presents it;
then each address of 127.0.0.0/8 from 127.0.0.2 on asks for five tokens (its allowance of a
second) on one connection, the last request closing it, from one client process per load CPU
(at most four), so that N tokens come from N/5 addresses, as a burst from that many pods would.
Every token lives 6 hours, so none expires during the run. Meanwhile VmRSS is polled five times a
second and the first client presents its token once a second, as it would go on using it; it
does so again after the burst and 3 s later, when the rate limit's sweep has dropped the burst's
addresses. What the daemon logged after its first line is shown (the store's bound at work). CPUs are chosen as bench/fairness.py chooses them: after CPUs 0 and 1 where there are
enough, printed at the start. Target: RSS at or under 200 MiB throughout, and the first client's
token accepted at every check.

Only loopback is used; the run is bounded by its count and by a time limit on every wait, and
ends every process it started, by its PID. A bench reports; a missed target never fails it.
"""

import argparse
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH_DIR)
from scenarios.common import cpus_text, kill_clients, pick_cpus  # noqa: E402
from load import BenchError, vm_rss_bytes  # noqa: E402

PER_CLIENT = 5
PUT = (b"PUT /latest/api/token HTTP/1.1\r\nHost: 169.254.169.254\r\n"
       b"X-aws-ec2-metadata-token-ttl-seconds: 21600\r\nContent-Length: 0\r\n\r\n")
LAST_PUT = PUT[:-2] + b"Connection: close\r\n\r\n"
KEPT_ADDRESS = "127.254.0.1"  # beyond the burst's addresses (5,000,000 tokens reach 127.15.x.x)
TARGET_MIB = 200
BURST_LIMIT_S = 600
POLL_S = 0.2
STATUS = re.compile(rb"HTTP/1\.1 (\d{3}) ")


def memory(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0]) * 1024
    return fields


def mib(value):
    return f"{value / 2**20:.1f}"


def client_address(index):
    # 127.0.0.1 is left out; the rest of 127.0.0.0/8 is this machine's too.
    index += 2
    return f"127.{(index >> 16) & 255}.{(index >> 8) & 255}.{index & 255}"


def read_answer(conn, deadline):
    """One answer of a kept-alive connection: its status and the bytes after it."""
    data = b""
    while time.monotonic() < deadline:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            match = re.search(rb"(?im)^content-length:\s*(\d+)", data[:end])
            size = end + 4 + (int(match.group(1)) if match else 0)
            if len(data) >= size:
                return int(data[9:12]), data[end + 4:size]
        chunk = conn.recv(65536)
        if not chunk:
            raise BenchError("the daemon closed the first client's connection")
        data += chunk
    raise BenchError("the daemon did not answer the first client in time")


class KeptClient:
    """The client that took its token before the burst and goes on presenting it."""

    def __init__(self, port):
        self.conn = socket.create_connection(("127.0.0.1", port), timeout=10,
                                             source_address=(KEPT_ADDRESS, 0))
        self.conn.sendall(PUT)
        status, body = read_answer(self.conn, time.monotonic() + 10)
        if status != 200:
            raise BenchError(f"the first client's token request was answered {status}")
        self.get = (b"GET /latest/meta-data HTTP/1.1\r\nHost: 169.254.169.254\r\n"
                    b"X-aws-ec2-metadata-token: " + body + b"\r\n\r\n")
        self.answers = {}
        if self.present() != 404:
            raise BenchError("the first client's token was not accepted before the burst")

    def present(self):
        self.conn.sendall(self.get)
        status, _ = read_answer(self.conn, time.monotonic() + 10)
        self.answers[status] = self.answers.get(status, 0) + 1
        return status


def burst_client(port, first, count, deadline):
    """One process of the burst: `count` addresses from `first` on, one after the other."""
    counts = {}
    for index in range(first, first + count):
        if time.monotonic() > deadline:
            break
        with socket.create_connection(("127.0.0.1", port), timeout=10,
                                      source_address=(client_address(index), 0)) as conn:
            conn.sendall(PUT * (PER_CLIENT - 1) + LAST_PUT)
            answers = b""
            while chunk := conn.recv(65536):
                answers += chunk
        for status in STATUS.findall(answers):
            counts[status.decode()] = counts.get(status.decode(), 0) + 1
    return counts


def start_burst(port, clients, load):
    """Forks one client process per load CPU (at most four); their PIDs and report pipes."""
    procs = max(1, min(4, len(load)))
    per = (clients + procs - 1) // procs
    deadline = time.monotonic() + BURST_LIMIT_S
    children = []
    for c in range(procs):
        first, count = c * per, max(0, min(per, clients - c * per))
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                os.close(r)
                os.sched_setaffinity(0, {load[c % len(load)]})
                os.write(w, json.dumps(burst_client(port, first, count, deadline)).encode())
            except BaseException as e:
                os.write(w, json.dumps(str(e)).encode())
                code = 1
            os._exit(code)
        os.close(w)
        children.append((pid, r))
    return children


def start_daemon(binary, cpus):
    # The allocator's trim threshold held as the package's unit holds it.
    env = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.trim_threshold=131072")
    log = tempfile.TemporaryFile()
    daemon = subprocess.Popen(["taskset", "-c", cpus_text(cpus), binary, "-listen",
                               "127.0.0.1:0"], stdout=subprocess.PIPE, stderr=log, text=True,
                              env=env)
    daemon.log = log
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        line = daemon.stdout.readline()
        if not line:
            raise BenchError("the daemon ended before it was serving")
        match = re.search(r"listening on http://127\.0\.0\.1:(\d+)", line)
        if match:
            return daemon, int(match.group(1))
    raise BenchError("the daemon showed no banner within 10 s")


def run_once(label, binary, tokens, cpus, load):
    clients = (tokens + PER_CLIENT - 1) // PER_CLIENT
    daemon, port = start_daemon(binary, cpus)
    running = set()
    try:
        kept = KeptClient(port)
        time.sleep(0.2)
        at_start = memory(daemon.pid)
        started = time.monotonic()
        children = start_burst(port, clients, load)
        running = {pid for pid, _ in children}
        failed = False
        peak, timeline, next_check, next_mark = 0, [], started + 1, started
        while running:
            now = time.monotonic()
            if now - started > BURST_LIMIT_S + 30:
                raise BenchError("the burst did not end within its time limit")
            for pid in list(running):
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    running.discard(pid)
                    failed = failed or status != 0
            rss = vm_rss_bytes(daemon.pid)
            peak = max(peak, rss)
            if now >= next_mark:
                timeline.append((now - started, rss))
                next_mark += 5
            if now >= next_check:
                kept.present()
                next_check += 1
            time.sleep(POLL_S)
        took = time.monotonic() - started
        counts = {}
        for _, r in children:
            text = os.read(r, 65536)
            os.close(r)
            figures = json.loads(text) if text else "no report"
            if failed or not isinstance(figures, dict):
                raise BenchError(f"a burst client failed: {figures}")
            for k, v in figures.items():
                counts[k] = counts.get(k, 0) + v
        after = memory(daemon.pid)
        kept.present()
        # The rate limit's sweep runs every second while it holds clients.
        time.sleep(3)
        swept = memory(daemon.pid)
        kept.present()
        kept.conn.close()
    finally:
        kill_clients(running)
        daemon.terminate()
        try:
            daemon.wait(timeout=10)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()
    peak = max(peak, after["VmRSS"], swept["VmRSS"])
    answered = ", ".join(f"{k} {v}" for k, v in sorted(counts.items()))
    checks = sum(kept.answers.values())
    accepted = kept.answers.get(404, 0)
    ok = peak <= TARGET_MIB * 2**20 and accepted == checks
    print(f"{label}: at start VmRSS {mib(at_start['VmRSS'])} MiB")
    print(f"{label}: {sum(counts.values())} token requests from {clients} addresses in "
          f"{took:.1f} s, answered: {answered}")
    print(f"{label}: VmRSS every 5 s (MiB): "
          + ", ".join(f"{t:.0f}s {mib(rss)}" for t, rss in timeline))
    print(f"{label}: after the burst VmRSS {mib(after['VmRSS'])} MiB, VmHWM "
          f"{mib(after['VmHWM'])} MiB; 3 s later (the rate limit's clients swept, the tokens "
          f"kept) VmRSS {mib(swept['VmRSS'])} MiB; highest polled {mib(peak)} MiB")
    print(f"{label}: the first client's token accepted at {accepted} of {checks} checks"
          + ("" if accepted == checks else f" (answers {kept.answers})"))
    daemon.log.seek(0)
    for line in daemon.log.read().decode(errors="replace").splitlines()[1:]:
        print(f"{label}: the daemon logged: {line}")
    daemon.log.close()
    print(f"{label}: target VmRSS <= {TARGET_MIB} MiB and the token kept: "
          + ("met" if ok else "MISSED"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("binaries", nargs="+", metavar="[LABEL=]BINARY")
    parser.add_argument("--tokens", type=int, default=100000)
    parser.add_argument("--server-cpus", default="")
    parser.add_argument("--load-cpus", default="")
    args = parser.parse_args()
    if not 1 <= args.tokens <= 5_000_000:
        parser.error("--tokens must be 1..5000000")
    runs = []
    for entry in args.binaries:
        label, _, binary = entry.rpartition("=")
        if not (os.path.isfile(binary) and os.access(binary, os.X_OK)):
            parser.error(f"no executable at {binary}")
        runs.append((label or binary, binary))
    try:
        cpus, load = pick_cpus(args)
    except BenchError as e:
        parser.error(str(e))
    print(f"daemon on CPUs {cpus_text(cpus)}, burst clients on {cpus_text(load[:4])}; load "
          f"average {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    os.sched_setaffinity(0, set(load))

    def on_signal(signum, frame):
        raise KeyboardInterrupt

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)
    try:
        for label, binary in runs:
            run_once(label, binary, args.tokens, cpus, load)
    except BenchError as e:
        sys.exit(f"token_memory: {e}")
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
