#!/usr/bin/python3
"""Idle cost of the whole simulated board: CPU time of gwapp and of simboard over a
measuring window with no line up, with two and with four lines up (libpri network side
plugged into every line, no calls), beside a reference process measured in the same window
that wakes exactly as the board's mandated loops do and does nothing else. Each of its
threads sleeps in a loop as one of gwapp's idle threads must:

    layer 1 5 ms, layer 2 10 ms, layer 3 10 ms, timer task 8 ms, main loop 10 ms,
    transmit thread 2 ms (its wait bound), receive thread 30 ms (its socket wait),
    console pump 5 ms, maintenance console 5 ms, PSU monitor 5 ms (idle),
    back-up watchdog pulser 20 ms, web server 1 s (its socket wait) then 20 ms.

A second reference with only the first seven (the ISDN stack, the main loop and the packet
protocol) is measured beside it. Prints each as a percentage of one core and gwapp's and
simboard's CPU as a ratio of the references'. CPU time is summed over all threads from
their scheduler statistics (ns). Run as root from the source tree after a build:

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

# Each thread's loop: the sleeps of one pass, in ms.
LOOPS_MS = (("5",), ("10",), ("10",), ("8",), ("10",), ("2",), ("30",),
            ("5",), ("5",), ("5",), ("20",), ("1000", "20"))
STACK_LOOPS = 7  # the first seven: ISDN stack, main loop, packet protocol

REFERENCE_C = r"""
#include <pthread.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
/* argv: one loop per argument, its sleeps in ms joined by '+'. */
struct loop { int n; long ms[4]; };
static void *run(void *arg)
{
    struct loop *l = arg;
    for (;;)
        for (int i = 0; i < l->n; i++) {
            struct timespec t = {l->ms[i] / 1000, (l->ms[i] % 1000) * 1000000L};
            nanosleep(&t, 0);
        }
    return 0;
}
int main(int argc, char **argv)
{
    pthread_t th;
    for (int a = 1; a < argc; a++) {
        struct loop *l = calloc(1, sizeof *l);
        char *p = argv[a];
        while (*p && l->n < 4) {
            l->ms[l->n++] = strtol(p, &p, 10);
            if (*p == '+')
                p++;
        }
        pthread_create(&th, 0, run, l);
    }
    for (;;)
        pause();
}
"""


def loops_text(loops):
    return ", ".join("+".join(l) for l in loops)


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


def build_reference():
    exe = "/tmp/vexa-idle-reference-%d" % os.getpid()
    src = exe + ".c"
    with open(src, "w") as f:
        f.write(REFERENCE_C)
    r = subprocess.run(["cc", "-O2", "-pthread", "-o", exe, src])
    os.unlink(src)
    if r.returncode != 0:
        sys.exit("cannot build the reference process")
    return exe


def start_reference(exe, loops):
    return subprocess.Popen([exe] + ["+".join(l) for l in loops])


def board_idle(lines_up, board_lines, seconds, build, refs):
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
            got = measure([gw, sim] + [r.pid for r in refs], seconds)
            return got[gw], got[sim], [got[r.pid] for r in refs]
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
    exe = build_reference()
    refs = [start_reference(exe, LOOPS_MS), start_reference(exe, LOOPS_MS[:STACK_LOOPS])]
    try:
        print("idle cost over %.0f s windows, percent of one core" % args.seconds)
        print("reference: threads sleeping %s ms" % loops_text(LOOPS_MS))
        print("stack reference: threads sleeping %s ms" % loops_text(LOOPS_MS[:STACK_LOOPS]))
        print("%-12s %9s %9s %9s %9s %9s %9s %9s" % (
            "", "gwapp", "simboard", "reference", "stack ref", "gwapp/ref", "sim/ref",
            "gw/stack"))
        for name, up, lines in (("no line up", 0, 2), ("2 lines up", 2, 2), ("4 lines up", 4, 4)):
            gw, sim, (r, rs) = board_idle(up, lines, args.seconds, build, refs)
            print("%-12s %8.3f%% %8.3f%% %8.3f%% %8.3f%% %9.2f %9.2f %9.2f" % (
                name, gw, sim, r, rs, gw / r if r else 0, sim / r if r else 0,
                gw / rs if rs else 0))
            sys.stdout.flush()
    finally:
        for r in refs:
            r.kill()
            r.wait()
        os.unlink(exe)


if __name__ == "__main__":
    main()
