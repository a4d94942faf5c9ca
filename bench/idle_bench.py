#!/usr/bin/python3
"""Idle cost of the whole simulated board: CPU time of gwapp and of simboard over a
measuring window with no line up, with two and with four lines up (libpri network side
plugged into every line, no calls), beside a reference process measured in the same window
that wakes exactly as the board's mandated loops do and does nothing else: threads that
sleep 5 ms (layer 1), 10 ms (layer 2), 10 ms (layer 3), 8 ms (timer task), 10 ms (main
loop), 2 ms (transmit thread's bound) and 30 ms (receive thread's socket wait) in a loop.
Prints each as a percentage of one core and gwapp's and simboard's CPU as a ratio of the
reference's. CPU time is summed over all threads from their scheduler statistics (ns).
Run as root from the source tree after a build:

    /usr/bin/python3 bench/idle_bench.py [--seconds 30] [--build build]
"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))

from vexa_board import VexaBoard  # noqa: E402

PERIODS_MS = (5, 10, 10, 8, 10, 2, 30)

REFERENCE_C = r"""
#include <pthread.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
static void *loop(void *arg)
{
    long ms = (long)arg;
    struct timespec t = {ms / 1000, (ms %% 1000) * 1000000L};
    for (;;)
        nanosleep(&t, 0);
    return 0;
}
int main(void)
{
    static const long periods[] = {%s};
    pthread_t th;
    unsigned i;
    for (i = 0; i < sizeof periods / sizeof periods[0]; i++)
        pthread_create(&th, 0, loop, (void *)periods[i]);
    for (;;)
        pause();
}
""" % ", ".join(str(p) for p in PERIODS_MS)


def cpu_ns(pid):
    """Run time of every thread of the process, in ns."""
    total = 0
    task = "/proc/%d/task" % pid
    for t in os.listdir(task):
        try:
            with open(os.path.join(task, t, "schedstat")) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total


def measure(pids, seconds):
    start = {p: cpu_ns(p) for p in pids}
    t0 = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - t0
    return {p: 100.0 * (cpu_ns(p) - start[p]) / 1e9 / wall for p in pids}


def start_reference():
    exe = "/tmp/vexa-idle-reference-%d" % os.getpid()
    src = exe + ".c"
    with open(src, "w") as f:
        f.write(REFERENCE_C)
    r = subprocess.run(["cc", "-O2", "-pthread", "-o", exe, src])
    os.unlink(src)
    if r.returncode != 0:
        sys.exit("cannot build the reference process")
    proc = subprocess.Popen([exe])
    return proc, exe


def board_idle(lines_up, board_lines, seconds, build, ref):
    ntpeer = os.path.join(build, "tools", "ntpeer", "ntpeer")
    with VexaBoard(board_code=12, lines=board_lines) as b:
        b.wait_for(lambda: b.gwapp_pid() is not None, 10)
        # Layer 1 has set the chips up before a cable goes in.
        b.wait_for(lambda: b.kernel_log().count("->F3]") >= board_lines, 10)
        peers = [subprocess.Popen([ntpeer, "--root", b.root, "--line", str(n), "--ptp", "--activate"],
                                  stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
                 for n in range(1, lines_up + 1)]
        try:
            if lines_up and not b.wait_for(lambda: b.kernel_log().count("->F7]") >= lines_up, 20):
                print("warning: not every line reached F7")
            time.sleep(2)
            gw = b.gwapp_pid()
            sim = b.proc.pid
            got = measure([gw, sim, ref.pid], seconds)
            return got[gw], got[sim], got[ref.pid]
        finally:
            for p in peers:
                p.kill()
                p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    os.environ["VEXA_BUILD"] = build
    ref, exe = start_reference()
    try:
        print("idle cost over %.0f s windows, percent of one core; reference: threads sleeping "
              "%s ms" % (args.seconds, ", ".join(str(p) for p in PERIODS_MS)))
        print("%-22s %9s %9s %9s %12s %12s" % ("", "gwapp", "simboard", "reference",
                                               "gwapp/ref", "simboard/ref"))
        for name, up, lines in (("no line up", 0, 2), ("2 lines up", 2, 2), ("4 lines up", 4, 4)):
            gw, sim, r = board_idle(up, lines, args.seconds, build, ref)
            print("%-22s %8.3f%% %8.3f%% %8.3f%% %12.2f %12.2f" % (
                name, gw, sim, r, gw / r if r else 0, sim / r if r else 0))
            sys.stdout.flush()
    finally:
        ref.kill()
        ref.wait()
        os.unlink(exe)


if __name__ == "__main__":
    main()
