#!/usr/bin/env python3
"""What documents leave behind in the running program: downloads past their wait, and stored
documents past their key's lifetime.

    python3 bench/e2e/document_lifetimes.py PELLIX_BINARY slow-getdocs [--getdocs 3]
    python3 bench/e2e/document_lifetimes.py PELLIX_BINARY expired-docs [--count 20000] [--after 330]

slow-getdocs: a local HTTP server offers a document that declares 127 MiB, sends 120 MiB at
once and then 8 bytes every 4 s. GETDOCS getdocs of it, one after another, are each answered
when the 120 s wait ends; reported per getdoc: the reply, its time and pellix's resident memory
(VmRSS) right after the reply and 3 s later, and how many downloads the server still sends
13 s after the reply (it sees a client that has gone only when it writes again). Then
a small document from the same server, fetched within the wait, is read back.

expired-docs: COUNT small storedocs (each with a content type) over 8 keep-alive connections,
the files in pellix's temporary folder and its VmRSS; then, AFTER seconds later, one version
call, and the same figures again, with what loaddoc answers for the first reference (body and
"Content-Type"). A storedoc read back at once is checked before and after.

pellix runs with a scratch home and temporary folder of its own, on port 31505 of the loopback
interface, so run this in a network namespace of its own:

    unshare -n sh -c 'ip link set lo up; python3 bench/e2e/document_lifetimes.py build/src/pellix slow-getdocs'

Loopback only; every loop is bounded and the run stops by itself.
"""
import argparse
import http.client
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

PORT = 31505
ORIGIN = "https://signer.pellix.com"
DECLARED = 127 * 1024 * 1024
AT_ONCE = 120 * 1024 * 1024


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


class Pellix:
    def __init__(self, binary):
        self.dir = tempfile.mkdtemp(prefix="pellix-doc-lifetimes-")
        for sub in ("home", "data", "tmp"):
            os.mkdir(os.path.join(self.dir, sub))
        self.tmp = os.path.join(self.dir, "tmp")
        env = dict(os.environ, HOME=os.path.join(self.dir, "home"), XDG_DATA_HOME=os.path.join(self.dir, "data"), TMPDIR=self.tmp)
        self.out = open(os.path.join(self.dir, "pellix.err"), "wb")
        self.proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=self.out)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None:
                    sys.exit("pellix ended at start")
                time.sleep(0.05)
        else:
            sys.exit("pellix did not listen")
        self.context = ssl.create_default_context()
        self.context.check_hostname = False
        self.context.verify_mode = ssl.CERT_NONE

    def connection(self, timeout=30):
        return http.client.HTTPSConnection("localhost", PORT, context=self.context, timeout=timeout)

    def post(self, path, body, conn=None, timeout=30):
        own = conn is None
        conn = conn or self.connection(timeout)
        conn.request("POST", path, body=json.dumps(body), headers={"Origin": ORIGIN, "Content-Type": "application/json"})
        reply = conn.getresponse()
        data = reply.read()
        if own:
            conn.close()
        return json.loads(data) if data else None

    def loaddoc(self, ref):
        conn = self.connection()
        conn.request("GET", f"/scard/loaddoc?sessionref={ref}")
        reply = conn.getresponse()
        body = reply.read()
        conn.close()
        return body, reply.getheader("Content-Type")

    def files(self):
        return len(os.listdir(self.tmp))

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.out.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class SlowDocuments(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), SlowHandler)
        self.stopping = threading.Event()
        self.trickling = 0  # replies still being sent
        self.lock = threading.Lock()


class SlowHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/small":
            body = b"a small document"
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(DECLARED))
        self.end_headers()
        with self.server.lock:
            self.server.trickling += 1
        try:
            chunk = b"x" * (1024 * 1024)
            for _ in range(AT_ONCE // len(chunk)):
                self.wfile.write(chunk)
            while not self.server.stopping.wait(4):
                self.wfile.write(b"x" * 8)
                self.wfile.flush()
        except OSError:
            pass  # the client went away
        finally:
            with self.server.lock:
                self.server.trickling -= 1


def slow_getdocs(pellix, args):
    server = SlowDocuments()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    print(f"pellix pid {pellix.proc.pid}: VmRSS {rss_mib(pellix.proc.pid):.0f} MiB at start")
    try:
        for i in range(args.getdocs):
            start = time.monotonic()
            reply = pellix.post("/scard/getdoc", {"url": base + "/slow"}, timeout=200)
            took = time.monotonic() - start
            right_after = rss_mib(pellix.proc.pid)
            time.sleep(3)
            later = rss_mib(pellix.proc.pid)
            # The server sees a client that has gone at its next write or the one after (4 s apart).
            deadline = time.monotonic() + 10
            while server.trickling > 0 and time.monotonic() < deadline:
                time.sleep(0.1)
            print(f"getdoc {i + 1}: {json.dumps(reply, separators=(',', ':'))} after {took:.1f} s; "
                  f"VmRSS {right_after:.0f} MiB, {later:.0f} MiB 3 s later; "
                  f"downloads the server still sends 13 s after the reply: {server.trickling}")
        reply = pellix.post("/scard/getdoc", {"url": base + "/small"})
        body, content_type = pellix.loaddoc(reply["sessionref"])
        print(f"small document within the wait: {json.dumps(reply, separators=(',', ':'))}; loaddoc {body!r} ({content_type})")
    finally:
        server.stopping.set()
        server.shutdown()


def expired_docs(pellix, args):
    pid = pellix.proc.pid
    pellix.post("/scard/version", {})
    print(f"pellix pid {pid}: VmRSS {rss_mib(pid):.1f} MiB at start, {pellix.files()} files")
    refs = [None] * args.count

    def store(worker, workers):
        conn = pellix.connection()
        for i in range(worker, args.count, workers):
            reply = pellix.post("/scard/storedoc", {"document": "%08X" % i, "contenttype": f"application/x-doc-{i}"}, conn)
            refs[i] = reply["sessionref"]
        conn.close()

    start = time.monotonic()
    threads = [threading.Thread(target=store, args=(w, 8)) for w in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"{args.count} storedocs in {time.monotonic() - start:.1f} s: {pellix.files()} files, VmRSS {rss_mib(pid):.1f} MiB")
    print(f"  loaddoc of the first: {pellix.loaddoc(refs[0])}")
    time.sleep(args.after)
    version = pellix.post("/scard/version", {})
    print(f"{args.after} s later, one version call {json.dumps(version, separators=(',', ':'))}: "
          f"{pellix.files()} files, VmRSS {rss_mib(pid):.1f} MiB")
    print(f"  loaddoc of the first: {pellix.loaddoc(refs[0])}")
    fresh = pellix.post("/scard/storedoc", {"document": "0A0B0C", "contenttype": "application/x-fresh"})
    print(f"  a fresh storedoc read back at once: {pellix.loaddoc(fresh['sessionref'])}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("pellix")
    parser.add_argument("scenario", choices=["slow-getdocs", "expired-docs"])
    parser.add_argument("--getdocs", type=int, default=3)
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--after", type=int, default=330)
    args = parser.parse_args()
    pellix = Pellix(args.pellix)
    try:
        (slow_getdocs if args.scenario == "slow-getdocs" else expired_docs)(pellix, args)
    finally:
        pellix.stop()


if __name__ == "__main__":
    main()
