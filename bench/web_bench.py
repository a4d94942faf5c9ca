#!/usr/bin/python3
"""The board's web server under load, on a simulated board with the shipped pages, from the
peer namespace:

1. Requests per second and latency percentiles (50, 90, 99 %) of the status page with 10
   concurrent clients (`ab` of apache2-utils), beside the same page as a static file (the
   bytes the board sent for it) served by `python3 -m http.server` in the board's namespace,
   in the same run.
2. A load run of many requests (10,000 by default) from a few clients over the shipped pages
   while a slow client holds a connection open (it reads a large file a little at a time):
   every response is checked (status line, announced length, content type, body), and the
   slow client's answer too once the run is over. Prints the counts of good, malformed and
   missing answers and the rate reached.

The server is built to stay light beside the telephony work (one thread, three connections,
a 50 ms pause after each chunk it sends), so its rate is low by design; the figures show it
beside a plain server on the same machine. Every request goes to the test board's address
inside the namespaces that the simulated board made; the run is bounded in count and time.
Run as root from the source tree after a build:

    /usr/bin/python3 bench/web_bench.py [--ab-requests 300] [--requests 10000]
                                        [--max-seconds 3600] [--build build]
"""

import argparse
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(HERE, "..")
BOARD = "10.10.10.253"
STATIC_PORT = 8080
PAGES = ("index.htm", "style.css", "network.htm", "logpage.htm", "setpw.htm", "upload.htm")
TYPES = {"htm": "text/html", "css": "text/css"}
BIG = "big.css"
BIG_SIZE = 400000


# -- the client side, run in the peer namespace ------------------------------------------------
def check_answer(raw, name, files):
    """None when raw is a well-formed answer for the page name, else what is wrong."""
    head, sep, body = raw.partition(b"\r\n\r\n")
    if not sep:
        return "no header end" if raw else "no answer"
    lines = head.split(b"\r\n")
    if lines[0] != b"HTTP/1.0 200 OK":
        return "status line %r" % lines[0][:40]
    fields = {}
    for ln in lines[1:]:
        k, colon, v = ln.partition(b":")
        if not colon:
            return "header line %r" % ln[:40]
        fields[k.strip().lower()] = v.strip()
    try:
        length = int(fields.get(b"content-length", b"-1"))
    except ValueError:
        return "content length %r" % fields.get(b"content-length")
    if length != len(body):
        return "announced %d, got %d" % (length, len(body))
    want_type = TYPES[name.rsplit(".", 1)[1]]
    if fields.get(b"content-type", b"").decode(errors="replace") != want_type:
        return "content type %r" % fields.get(b"content-type")
    src = files[name]
    if name.endswith(".css"):
        return None if body == src else "body differs from the file"
    text = body.rstrip(b"\r")
    if b"$$" in text or not text.startswith(src.split(b"$$", 1)[0]):
        return "page variables not replaced or page start differs"
    if not text.rstrip().endswith(b"</html>"):
        return "page cut short"
    return None


def fetch(name, timeout=30.0):
    s = socket.create_connection((BOARD, 80), timeout=timeout)
    try:
        s.sendall(("GET /%s HTTP/1.0\r\n\r\n" % name).encode())
        out = b""
        while True:
            d = s.recv(65536)
            if not d:
                return out
            out += d
    finally:
        s.close()


def slow_reader(stop, files, result, chunk=2048, period=0.5):
    """Asks for the large file and reads it a little at a time, again and again while the load
    runs (the last answer is read at full speed once the load is over); checks every answer."""
    result.update(good=0, bad=0, bytes=0, samples=[])
    while True:
        s = socket.create_connection((BOARD, 80), timeout=30)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(("GET /%s HTTP/1.0\r\n\r\n" % BIG).encode())
        out = b""
        try:
            while True:
                d = s.recv(chunk if not stop.is_set() else 65536)
                if not d:
                    break
                out += d
                if not stop.is_set():
                    time.sleep(period)
        except OSError as e:
            out += ("<%s>" % e).encode()
        s.close()
        result["bytes"] += len(out)
        bad = check_answer(out, BIG, files)
        if bad:
            result["bad"] += 1
            if len(result["samples"]) < 3:
                result["samples"].append(bad)
        else:
            result["good"] += 1
        if stop.is_set():
            return


def client_main(args):
    files = {}
    for name in PAGES + (BIG,):
        with open(os.path.join(args.pages, name), "rb") as f:
            files[name] = f.read()
    stop = threading.Event()
    slow = {}
    slow_t = threading.Thread(target=slow_reader, args=(stop, files, slow))
    slow_t.start()
    time.sleep(1.0)   # the slow client has its connection before the load starts
    counts = {"good": 0, "malformed": 0, "missing": 0, "errors": 0}
    samples = []
    lock = threading.Lock()
    next_i = [0]
    deadline = time.monotonic() + args.max_seconds
    t0 = time.monotonic()

    def worker():
        while time.monotonic() < deadline:
            with lock:
                i = next_i[0]
                if i >= args.requests:
                    return
                next_i[0] += 1
            name = PAGES[i % len(PAGES)]
            try:
                raw = fetch(name)
                bad = check_answer(raw, name, files)
            except OSError as e:
                raw, bad = b"", "error: %s" % e
            with lock:
                if bad is None:
                    counts["good"] += 1
                elif bad == "no answer":
                    counts["missing"] += 1
                elif bad.startswith("error"):
                    counts["errors"] += 1
                else:
                    counts["malformed"] += 1
                if bad and len(samples) < 5:
                    samples.append("%s: %s" % (name, bad))

    workers = [threading.Thread(target=worker) for _ in range(args.clients)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    wall = time.monotonic() - t0
    stop.set()
    slow_t.join(timeout=600)
    print(json.dumps({"counts": counts, "asked": next_i[0], "wall": wall, "samples": samples,
                      "slow": slow}))
    return 0


# -- the driver, run in the host's namespaces ---------------------------------------------------
def ab(board, url, n, concurrency=10):
    r = board.run_in_peer(["ab", "-q", "-r", "-s", "30", "-n", str(n), "-c", str(concurrency), url],
                          capture_output=True, text=True, timeout=1800)
    out = r.stdout

    def num(label):
        m = re.search(r"^%s:\s+([\d.]+)" % re.escape(label), out, re.M)
        return float(m.group(1)) if m else float("nan")

    pct = {int(p): int(v) for p, v in re.findall(r"^\s+(\d+)%\s+(\d+)", out, re.M)}
    return {"rps": num("Requests per second"), "complete": num("Complete requests"),
            "failed": num("Failed requests"), "p50": pct.get(50), "p90": pct.get(90),
            "p99": pct.get(99), "max": pct.get(100), "raw": out if r.returncode else ""}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ab-requests", type=int, default=300, help="requests of each ab run (300)")
    ap.add_argument("--requests", type=int, default=10000, help="requests of the load run (10000)")
    ap.add_argument("--clients", type=int, default=4, help="concurrent clients of the load run (4)")
    ap.add_argument("--max-seconds", type=float, default=3600, help="bound of the load run in seconds (3600)")
    ap.add_argument("--build", default=os.path.join(SRC, "build"))
    ap.add_argument("--client", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--pages", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.client:
        return client_main(args)

    os.environ.setdefault("VEXA_BUILD", os.path.abspath(args.build))
    sys.path.insert(0, os.path.join(SRC, "tests", "integration"))
    sys.path.insert(0, os.path.join(SRC, "tools"))
    from vexa_board import VexaBoard  # noqa: E402
    import mergefile  # noqa: E402
    if not shutil.which("ab"):
        print("ab is not installed (Debian's apache2-utils)")
        return 1

    board = VexaBoard(tty=False, start=False)
    static_dir = tempfile.mkdtemp(prefix="vexa-web-static-")
    static = None
    try:
        blob = os.path.join(board.root, "webfiles.bin")
        mergefile.main(["web", blob, os.path.join(SRC, "web")])
        mergefile.main(["unpack-web", blob, board.path("/home/http")])
        with open(board.path("/home/http/" + BIG), "wb") as f:
            f.write(b"/* large file for the slow client */\n" + b"x" * (BIG_SIZE - 38) + b"\n")
        board.start()

        def status():
            r = board.run_in_peer(["curl", "-sS", "--max-time", "10", "http://%s/" % BOARD],
                                  capture_output=True)
            return r.stdout if r.returncode == 0 else b""
        if not board.wait_for(lambda: b"Layer 1" in status(), 40, interval=0.5):
            print("the board's web server did not come up")
            return 1
        # The static twin: the very bytes the board sends for its status page.
        with open(os.path.join(static_dir, "index.htm"), "wb") as f:
            f.write(status())
        static = board.popen_in_board([sys.executable, "-m", "http.server", str(STATIC_PORT),
                                       "--bind", BOARD, "--directory", static_dir],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ok = board.wait_for(lambda: board.run_in_peer(
            ["curl", "-s", "-o", "/dev/null", "http://%s:%d/index.htm" % (BOARD, STATIC_PORT)]).returncode == 0,
            20, interval=0.2)
        if not ok:
            print("python3 -m http.server did not come up")
            return 1

        print("Status page, %d requests, 10 concurrent clients (ab), latency in ms:" % args.ab_requests)
        print("  %-28s %10s %8s %8s %8s %8s %8s" % ("server", "req/s", "p50", "p90", "p99", "max", "failed"))
        for label, url in (("board (gwapp)", "http://%s/index.htm" % BOARD),
                           ("python3 -m http.server", "http://%s:%d/index.htm" % (BOARD, STATIC_PORT))):
            r = ab(board, url, args.ab_requests)
            print("  %-28s %10.1f %8s %8s %8s %8s %8d" % (label, r["rps"], r["p50"], r["p90"], r["p99"],
                                                         r["max"], r["failed"]))
            if r["raw"]:
                print(r["raw"][-1500:])
        static.terminate()
        static.wait()
        static = None

        print("\nLoad run: %d requests from %d clients over %d pages, one slow client holding a "
              "connection open:" % (args.requests, args.clients, len(PAGES)))
        r = board.run_in_peer([sys.executable, os.path.abspath(__file__), "--client", "--pages",
                               board.path("/home/http"), "--requests", str(args.requests),
                               "--clients", str(args.clients), "--max-seconds", str(args.max_seconds)],
                              capture_output=True, text=True, timeout=args.max_seconds + 900)
        if r.returncode != 0:
            print(r.stdout, r.stderr)
            return 1
        res = json.loads(r.stdout.strip().splitlines()[-1])
        c = res["counts"]
        print("  asked %d in %.0f s (%.1f req/s): good %d, malformed %d, no answer %d, connection errors %d"
              % (res["asked"], res["wall"], res["asked"] / res["wall"] if res["wall"] else 0,
                 c["good"], c["malformed"], c["missing"], c["errors"]))
        sl = res["slow"]
        print("  slow client: %d answers of %d bytes read at about 4 KB/s, %d good, %d malformed%s"
              % (sl["good"] + sl["bad"], BIG_SIZE, sl["good"], sl["bad"],
                 "".join(" (%s)" % x for x in sl["samples"])))
        for s in res["samples"]:
            print("  e.g. " + s)
        if res["asked"] < args.requests:
            print("  (stopped at the time bound of %.0f s)" % args.max_seconds)
        alive = b"Layer 1" in status()
        print("  server answering after the run: %s" % ("yes" if alive else "NO"))
        return 0
    finally:
        if static:
            static.terminate()
            static.wait()
        shutil.rmtree(static_dir, ignore_errors=True)
        board.stop(check=False)


if __name__ == "__main__":
    sys.exit(main())
