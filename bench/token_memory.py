#!/usr/bin/env python3
"""The daemon's memory at start and after a burst of tokens, for the container's resource figures.

Usage: bench/token_memory.py BINARY [--tokens N]   (default 100000)

Starts BINARY (the packaged one is what the image runs) on a free loopback port and reads VmRSS
and VmHWM from /proc at start, right after N tokens were issued, and once the rate limit's
sweep has dropped its clients. Each client address of 127.0.0.0/8 asks for five tokens (its
allowance of a second) on one keep-alive connection, so N tokens come from N/5 addresses, as a
burst from that many pods would. Every token lives 6 hours, so none expires during the run.
Only loopback is used; the run is bounded by its count and by a time limit on every wait.
"""

import argparse
import re
import socket
import subprocess
import sys
import time

PER_CLIENT = 5
PUT = (b"PUT /latest/api/token HTTP/1.1\r\nHost: 169.254.169.254\r\n"
       b"X-aws-ec2-metadata-token-ttl-seconds: 21600\r\nContent-Length: 0\r\n\r\n")
LAST_PUT = PUT[:-2] + b"Connection: close\r\n\r\n"


def memory(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0])
    return fields


def client_address(index):
    # 127.0.0.1 is left out; the rest of 127.0.0.0/8 is this machine's too.
    index += 2
    return f"127.{(index >> 16) & 255}.{(index >> 8) & 255}.{index & 255}"


def burst(port, clients, deadline):
    issued = 0
    for index in range(clients):
        if time.monotonic() > deadline:
            sys.exit(f"the burst did not end within its time limit ({issued} tokens)")
        with socket.create_connection(("127.0.0.1", port), timeout=10,
                                      source_address=(client_address(index), 0)) as conn:
            conn.sendall(PUT * (PER_CLIENT - 1) + LAST_PUT)
            answers = b""
            while chunk := conn.recv(65536):
                answers += chunk
        issued += answers.count(b"HTTP/1.1 200 ")
    return issued


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--tokens", type=int, default=100000)
    args = parser.parse_args()
    clients = (args.tokens + PER_CLIENT - 1) // PER_CLIENT
    daemon = subprocess.Popen([args.binary, "-listen", "127.0.0.1:0"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    try:
        port = None
        deadline = time.monotonic() + 10
        while port is None and time.monotonic() < deadline:
            line = daemon.stdout.readline()
            if not line:
                sys.exit("the daemon ended before it was serving")
            match = re.search(r"listening on http://127\.0\.0\.1:(\d+)", line)
            port = int(match.group(1)) if match else None
        if port is None:
            sys.exit("the daemon showed no banner within 10 s")
        time.sleep(0.2)
        at_start = memory(daemon.pid)
        started = time.monotonic()
        issued = burst(port, clients, started + 600)
        took = time.monotonic() - started
        after = memory(daemon.pid)
        # The rate limit's sweep runs every second while it holds clients.
        time.sleep(3)
        swept = memory(daemon.pid)
        print(f"at start: VmRSS {at_start['VmRSS']} kB")
        print(f"after {issued} tokens from {clients} addresses in {took:.1f} s: "
              f"VmRSS {after['VmRSS']} kB, VmHWM {after['VmHWM']} kB")
        print(f"3 s later (the rate limit's clients swept, the tokens kept): "
              f"VmRSS {swept['VmRSS']} kB, VmHWM {swept['VmHWM']} kB")
        if issued != clients * PER_CLIENT:
            sys.exit(f"{issued} tokens issued, want {clients * PER_CLIENT}")
    finally:
        daemon.terminate()
        daemon.wait(timeout=10)


if __name__ == "__main__":
    main()
