#!/usr/bin/env python3
"""A stand-in of the scoring server for the whole-program benchmark.

It announces itself by UDP to 127.0.0.1:5433 (once at start, then every
--announce-interval seconds), accepts one TCP client and replays to it the
frames of a recorded stream of the scoring-server simulator, each ended by
0x04. For every frame it notes the monotonic time (CLOCK_MONOTONIC, in ns) at
which the frame's last byte had been accepted by the kernel: a blocking
sendall() has returned.

    scoring.py --stream FILE --count N --rate R [--hold S] --times OUT

--rate 0 sends as fast as the client takes the frames; otherwise frame i
(from 0) is due at start + i/R seconds and goes as soon as it is due. --hold
keeps the connection open S seconds after the last frame (the idle
workload). Prints "PORT n", "CONNECTED t" and "SENT n t" on standard output.
Closing its standard input, or --max-seconds, ends it; OUT then holds one
"sequence_index<TAB>t_ns" line per frame sent.
"""

import argparse
import mmap
import os
import socket
import sys
import threading
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--stream", required=True)
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--rate", type=float, default=0)
    ap.add_argument("--hold", type=float, default=0)
    ap.add_argument("--times", required=True)
    ap.add_argument("--announce-port", type=int, default=5433)
    ap.add_argument("--announce-interval", type=float, default=1.0)
    ap.add_argument("--max-seconds", type=float, default=3600)
    a = ap.parse_args()

    with open(a.stream, "rb") as f:
        data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    view = memoryview(data)
    # Frame boundaries: each frame ends with (and includes) 0x04.
    ends = []
    pos = 0
    while len(ends) < a.count:
        at = data.find(b"\x04", pos)
        if at < 0:
            break
        ends.append(at + 1)
        pos = at + 1
    if len(ends) < a.count:
        print(f"scoring.py: the stream holds only {len(ends)} frames", file=sys.stderr)
        return 2

    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    port = server.getsockname()[1]
    print(f"PORT {port}", flush=True)

    stop = threading.Event()
    deadline = time.monotonic() + a.max_seconds

    def announce():
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        text = f"MERLOX,2.2,standin,127.0.0.1,tcp,{port},salle-1".encode()
        while not stop.is_set():
            try:
                udp.sendto(text, ("127.0.0.1", a.announce_port))
            except OSError:
                pass
            stop.wait(a.announce_interval)

    def watch_stdin():
        try:
            sys.stdin.buffer.read()
        finally:
            stop.set()
            try:
                server.close()
            except OSError:
                pass

    threading.Thread(target=announce, daemon=True).start()
    threading.Thread(target=watch_stdin, daemon=True).start()

    times = []
    client = None
    try:
        server.settimeout(0.5)
        while client is None and not stop.is_set() and time.monotonic() < deadline:
            try:
                client, _ = server.accept()
            except socket.timeout:
                continue
            except OSError:
                break
        if client is None:
            return 1
        client.settimeout(None)
        print(f"CONNECTED {time.monotonic_ns()}", flush=True)
        start = time.monotonic()
        prev = 0
        for i, end in enumerate(ends):
            if stop.is_set() or time.monotonic() > deadline:
                break
            if a.rate > 0:
                due = start + i / a.rate
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
            try:
                client.sendall(view[prev:end])
            except OSError:
                break
            times.append(time.monotonic_ns())
            prev = end
        print(f"SENT {len(times)} {time.monotonic_ns()}", flush=True)
        hold_until = time.monotonic() + a.hold if a.hold > 0 else None
        # The connection stays open until the run is over, as a server's does.
        while not stop.is_set() and time.monotonic() < deadline:
            if hold_until is not None and time.monotonic() >= hold_until:
                break
            stop.wait(0.2)
    finally:
        stop.set()
        with open(a.times, "w") as out:
            out.writelines(f"{i}\t{t}\n" for i, t in enumerate(times))
        if client is not None:
            try:
                client.close()
            except OSError:
                pass
        try:
            view.release()
            data.close()
        except BufferError:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
