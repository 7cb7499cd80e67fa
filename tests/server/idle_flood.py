#!/usr/bin/env python3
"""Idle TCP connections against the service, for the hostile rows.

Opens connections that never send a byte, from the given loopback source addresses in turn, and keeps
them open: --hold of them at once. With --rate it opens them at that pace instead, and keeps opening new
ones in place of those the service closed. Runs until SIGTERM or --seconds, then writes one line of
counts to --report:
    opened=N closed_by_service=N open=N failed=N seconds=S
and prints "ready" on standard output once the first batch is open (or was tried), then
"opened N closed_by_service N" twice a second.
"""
import argparse
import errno
import resource
import selectors
import signal
import socket
import sys
import time


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--sources", default="127.0.0.2",
                   help="comma-separated source addresses, or FIRST-LAST in the last octet (127.0.1.1-80)")
    p.add_argument("--hold", type=int, default=80, help="connections kept open at once")
    p.add_argument("--rate", type=float, default=0, help="new connections per second after the first batch")
    p.add_argument("--seconds", type=float, default=120)
    p.add_argument("--report", required=True)
    a = p.parse_args()

    # Holding many connections needs descriptors of our own, whatever the service is limited to.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    sources = []
    for part in a.sources.split(","):
        if "-" in part:
            first, last = part.split("-")
            prefix, start = first.rsplit(".", 1)
            sources += [f"{prefix}.{n}" for n in range(int(start), int(last) + 1)]
        else:
            sources.append(part)

    stop = False

    def on_term(*_):
        nonlocal stop
        stop = True

    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, on_term)

    sel = selectors.DefaultSelector()
    counts = {"opened": 0, "closed_by_service": 0, "failed": 0}
    turn = 0

    def open_one():
        nonlocal turn
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((sources[turn % len(sources)], 0))
            turn += 1
            s.settimeout(2)
            s.connect((a.host, a.port))
        except ConnectionResetError:
            # Accepted and reset before connect() returned: refused by the service.
            counts["opened"] += 1
            counts["closed_by_service"] += 1
            s.close()
            return
        except OSError:
            counts["failed"] += 1
            s.close()
            return
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        counts["opened"] += 1

    started = time.monotonic()
    # Without a rate the whole batch goes at once; with one, every connection keeps to the pace.
    for _ in range(a.hold if a.rate <= 0 else 1):
        open_one()
    print("ready", flush=True)

    next_open = time.monotonic()
    next_progress = time.monotonic() + 0.5
    while not stop and time.monotonic() - started < a.seconds:
        if time.monotonic() >= next_progress:
            print("opened {opened} closed_by_service {closed_by_service}".format(**counts), flush=True)
            next_progress += 0.5
        timeout = 0.2
        if a.rate > 0 and len(sel.get_map()) < a.hold:
            timeout = max(0.0, next_open - time.monotonic())
        for key, _ in sel.select(timeout):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError as e:
                data = b"" if e.errno != errno.EAGAIN else None
            if data == b"":
                counts["closed_by_service"] += 1
                sel.unregister(s)
                s.close()
        if a.rate > 0:
            now = time.monotonic()
            while next_open <= now and len(sel.get_map()) < a.hold and not stop:
                open_one()
                next_open += 1.0 / a.rate
            if next_open < now:
                next_open = now  # no burst to catch up after the pool was full

    with open(a.report, "w") as out:
        out.write("opened={opened} closed_by_service={closed_by_service} open={open} failed={failed} "
                  "seconds={seconds:.1f}\n".format(open=len(sel.get_map()),
                                                   seconds=time.monotonic() - started, **counts))
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
