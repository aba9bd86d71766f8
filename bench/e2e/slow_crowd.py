#!/usr/bin/env python3
"""A crowd of slow TLS clients against a running pellix, with ordinary requests among them.

    python3 bench/e2e/slow_crowd.py --mode body|header [--count 800] [--interval 25] [--seconds 150]

Opens COUNT TLS connections to 127.0.0.1:31505. Each sends a POST header whole and then a
5-byte chunk every INTERVAL seconds (mode body), or the request line and then one header line
every INTERVAL seconds (mode header). Meanwhile an ordinary curl request (POST /scard/version)
starts every --probe-every seconds. Reports when pellix closed each slow connection (seconds
after its connect, and after its handshake) and how long each ordinary request waited.
Loopback only; stops by itself after SECONDS (and waits at most --probe-timeout more for the
ordinary requests). Run pellix first, e.g. in a private network namespace:

    unshare -n bash -c 'ip link set lo up; prlimit --nofile=1024:1024 build/src/pellix & sleep 2;
                        python3 bench/e2e/slow_crowd.py --mode body'
"""
import argparse
import errno
import resource
import selectors
import socket
import ssl
import subprocess
import threading
import time

HOST, PORT = "127.0.0.1", 31505
ORIGIN = "https://signer.pellix.com"


class Slow:
    def __init__(self, index, mode, context):
        self.index = index
        self.mode = mode
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        self.tls = context.wrap_socket(sock, server_hostname="localhost", do_handshake_on_connect=False)
        self.started = time.monotonic()
        self.secured = None  # handshake done
        self.closed = None  # pellix ended it
        self.replied = False
        self.next_send = None
        self.sent = 0
        err = self.tls.connect_ex((HOST, PORT))
        self.state = "connecting" if err in (errno.EINPROGRESS, 0) else "failed"

    def first_piece(self):
        if self.mode == "body":
            return ("POST /scard/version HTTP/1.1\r\nHost: localhost:%d\r\nOrigin: %s\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n" % (PORT, ORIGIN)).encode()
        return b"POST /scard/version HTTP/1.1\r\n"

    def next_piece(self):
        return b"5\r\nhello\r\n" if self.mode == "body" else b"X-Slow-%d: trickle\r\n" % self.sent


def probe(results, timeout):
    start = time.monotonic()
    out = subprocess.run(
        ["curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", str(timeout), "--data", "{}",
         "-H", "Content-Type: application/json", "-H", "Origin: " + ORIGIN,
         "https://%s:%d/scard/version" % (HOST, PORT)],
        capture_output=True, text=True)
    results.append((start, time.monotonic() - start, out.stdout.strip() or "none"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["body", "header"], required=True)
    parser.add_argument("--count", type=int, default=800)
    parser.add_argument("--interval", type=float, default=25.0)
    parser.add_argument("--seconds", type=float, default=150.0)
    parser.add_argument("--probe-every", type=float, default=3.0)
    parser.add_argument("--probe-timeout", type=float, default=120.0)
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, args.count + 256)), hard))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE

    t0 = time.monotonic()
    selector = selectors.DefaultSelector()
    crowd = []
    for i in range(args.count):
        s = Slow(i, args.mode, context)
        crowd.append(s)
        if s.state == "connecting":
            selector.register(s.tls, selectors.EVENT_READ | selectors.EVENT_WRITE, s)

    probes, threads = [], []
    next_probe = t0 + args.probe_every
    end = t0 + args.seconds

    def close(s, now):
        s.closed = now
        s.state = "closed"
        try:
            selector.unregister(s.tls)
        except (KeyError, ValueError):
            pass
        s.tls.close()

    while True:
        now = time.monotonic()
        if now >= end or all(s.state in ("closed", "failed") for s in crowd) and now >= t0 + 30:
            break
        if now >= next_probe:
            t = threading.Thread(target=probe, args=(probes, args.probe_timeout))
            t.start()
            threads.append(t)
            next_probe += args.probe_every
        for key, events in selector.select(timeout=0.2):
            s = key.data
            now = time.monotonic()
            try:
                if s.state == "connecting":
                    s.state = "handshake"
                if s.state == "handshake":
                    try:
                        s.tls.do_handshake()
                    except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                        continue
                    s.secured = now
                    s.state = "open"
                    selector.modify(s.tls, selectors.EVENT_READ, s)
                    s.tls.send(s.first_piece())
                    s.sent = 1
                    s.next_send = now + args.interval
                    continue
                if s.state == "open" and events & selectors.EVENT_READ:
                    data = s.tls.recv(4096)
                    if data:
                        s.replied = True
                    else:
                        close(s, now)
            except ssl.SSLWantReadError:
                pass
            except (OSError, ssl.SSLError):
                close(s, now)
        now = time.monotonic()
        for s in crowd:
            if s.state == "open" and s.next_send is not None and now >= s.next_send:
                try:
                    s.tls.send(s.next_piece())
                    s.sent += 1
                    s.next_send += args.interval
                except (OSError, ssl.SSLError):
                    close(s, now)

    still_open = [s for s in crowd if s.state not in ("closed", "failed")]
    for s in still_open:
        s.tls.close()
    for t in threads:
        t.join()

    def summary(values):
        if not values:
            return "none"
        values = sorted(values)
        return "min %.1f  median %.1f  max %.1f" % (values[0], values[len(values) // 2], values[-1])

    closed = [s for s in crowd if s.closed is not None]
    print("mode %s: %d slow connections, one piece every %.0f s, run %.0f s" %
          (args.mode, args.count, args.interval, time.monotonic() - t0))
    print("  closed by pellix: %d; still open at the end: %d; failed to connect: %d; got reply bytes: %d" %
          (len(closed), len(still_open), sum(s.state == "failed" for s in crowd), sum(s.replied for s in crowd)))
    print("  closed after connect (s):   " + summary([s.closed - s.started for s in closed]))
    print("  closed after handshake (s): " + summary([s.closed - s.secured for s in closed if s.secured]))
    print("  pieces sent per closed connection: " + summary([float(s.sent) for s in closed]))
    print("  handshake done after connect (s): " + summary([s.secured - s.started for s in crowd if s.secured]))
    answered = [p for p in probes if p[2] == "200"]
    print("  ordinary requests: %d made, %d answered 200; waits (s): %s" %
          (len(probes), len(answered), summary([p[1] for p in probes])))
    print("  each ordinary request (start s, wait s, status): " +
          " ".join("%.0f/%.2f/%s" % (p[0] - t0, p[1], p[2]) for p in sorted(probes)))


if __name__ == "__main__":
    main()
