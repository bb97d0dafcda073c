#!/usr/bin/env python3
"""A steady stream of GET requests against a running server, with latency percentiles.

Each of `connections` kept-alive connections sends one request every `interval_ms`, on a fixed
schedule; a request's latency counts from the moment the schedule says it is due (not from when it
could be sent), so that a stalled server is not excused by requests it held back. Prints one JSON
object: the sample count and the p50, p99 and largest latency in milliseconds, for the whole run
and for the window between the `--mark` file appearing and the `--until` condition holding.

  reload_latency.py PORT PATH --seconds S [--connections N] [--interval-ms T]
                    [--window-start-file F] [--window-end-url URL_PATH --window-end-text TEXT]
"""

import argparse
import json
import os
import selectors
import socket
import threading
import time


def percentile(values, fraction):
    if not values:
        return None
    ordered = sorted(values)
    index = min(len(ordered) - 1, max(0, int(round(fraction * len(ordered) + 0.5)) - 1))
    return ordered[index]


def summary(samples):
    latencies = [s[1] for s in samples]
    return {
        "samples": len(latencies),
        "p50_ms": round(percentile(latencies, 0.50) * 1000, 3) if latencies else None,
        "p99_ms": round(percentile(latencies, 0.99) * 1000, 3) if latencies else None,
        "max_ms": round(max(latencies) * 1000, 3) if latencies else None,
    }


class Stream:
    """One kept-alive connection sending a request whenever the schedule says one is due."""

    def __init__(self, port, request, first_due, interval):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.setblocking(False)
        self.request = request
        self.due = first_due
        self.interval = interval
        self.waiting = False
        self.sent_for = None
        self.buffer = b""

    def send_if_due(self, now):
        if self.waiting or now < self.due:
            return
        self.sock.sendall(self.request)
        self.waiting = True
        self.sent_for = self.due
        self.due += self.interval

    def read(self, now):
        """The latency of the answer that completed with this read, if one did."""
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("server closed a stream connection")
        self.buffer += chunk
        head_end = self.buffer.find(b"\r\n\r\n")
        if head_end < 0:
            return None
        head = self.buffer[:head_end].decode("latin-1").lower()
        length = 0
        for line in head.split("\r\n")[1:]:
            name, _, value = line.partition(":")
            if name.strip() == "content-length":
                length = int(value.strip())
        if len(self.buffer) < head_end + 4 + length:
            return None
        status = int(head.split(" ")[1])
        if status != 200:
            raise RuntimeError(f"answer {status}")
        self.buffer = self.buffer[head_end + 4 + length:]
        self.waiting = False
        return now - self.sent_for


def probe(port, path, text):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
        return answer.startswith(b"HTTP/1.1 200 ") and text.encode() in answer
    except OSError:
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("path")
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--connections", type=int, default=32)
    parser.add_argument("--interval-ms", type=float, default=20.0)
    parser.add_argument("--window-start-file")
    parser.add_argument("--window-end-url")
    parser.add_argument("--window-end-text")
    args = parser.parse_args()

    request = f"GET {args.path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    interval = args.interval_ms / 1000.0
    start = time.monotonic()
    selector = selectors.DefaultSelector()
    streams = []
    for i in range(args.connections):
        # Spread over the interval so that the requests do not all come at once.
        stream = Stream(args.port, request, start + interval * i / args.connections, interval)
        streams.append(stream)
        selector.register(stream.sock, selectors.EVENT_READ, stream)

    samples = []  # (due time, latency)
    window_start = None
    ended = []  # when the end condition first held, set by the prober's thread
    prober = None

    # Probed on a thread of its own: a probe the server is slow to answer must not hold up the
    # stream, whose latencies would then be the client's.
    def watch_end():
        while not ended:
            if probe(args.port, args.window_end_url, args.window_end_text):
                ended.append(time.monotonic())
                return
            time.sleep(0.05)
    end = start + args.seconds
    while True:
        now = time.monotonic()
        if now >= end and all(not s.waiting for s in streams):
            break
        if args.window_start_file and window_start is None and os.path.exists(args.window_start_file):
            window_start = now
        if window_start is not None and prober is None and args.window_end_url:
            prober = threading.Thread(target=watch_end, daemon=True)
            prober.start()
        if now < end:
            for s in streams:
                s.send_if_due(now)
        due = [s.due for s in streams if not s.waiting and s.due < end]
        timeout = max(0.0, min(due) - time.monotonic()) if due else 0.01
        for key, _ in selector.select(min(timeout, 0.01)):
            stream = key.data
            sent_for = stream.sent_for
            latency = stream.read(time.monotonic())
            if latency is not None:
                samples.append((sent_for, latency))

    out = {"all": summary(samples)}
    window_end = ended[0] if ended else None
    if window_start is not None:
        stop = window_end if window_end is not None else end
        out["window"] = summary([s for s in samples if window_start <= s[0] <= stop])
        out["window_seconds"] = round(stop - window_start, 3)
        out["window_ended"] = window_end is not None
    print(json.dumps(out))


if __name__ == "__main__":
    main()
