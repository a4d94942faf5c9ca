#!/usr/bin/python3
"""Idle cost of the whole simulated board: CPU time of gwapp and of simboard over a
measuring window with two and with four lines up (libpri network side plugged into every
line, no calls), as a percentage of one core, beside a process that only sleeps 10 ms in a
loop. Run as root from the source tree after a build:

    /usr/bin/python3 bench/idle_bench.py [--seconds 60] [--build build]
"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))

from vexa_board import VexaBoard  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the whole line (11 and 12 after the name)
    return (int(fields[11]) + int(fields[12])) / TICK


def measure(pids, seconds):
    start = {p: cpu_seconds(p) for p in pids}
    t0 = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - t0
    return {p: 100.0 * (cpu_seconds(p) - start[p]) / wall for p in pids}


def sleeper(seconds):
    code = "import time\nwhile True: time.sleep(0.01)\n"
    c_code = r"""
#include <time.h>
int main(void){struct timespec t={0,10000000};for(;;)nanosleep(&t,0);}
"""
    exe = "/tmp/vexa-sleeper"
    src = exe + ".c"
    with open(src, "w") as f:
        f.write(c_code)
    if subprocess.run(["cc", "-O2", "-o", exe, src]).returncode != 0:
        proc = subprocess.Popen([sys.executable, "-c", code])
    else:
        proc = subprocess.Popen([exe])
    try:
        time.sleep(0.5)
        return measure([proc.pid], seconds)[proc.pid]
    finally:
        proc.kill()
        proc.wait()


def board_idle(lines, seconds, build):
    ntpeer = os.path.join(build, "tools", "ntpeer", "ntpeer")
    with VexaBoard(board_code=12, lines=lines) as b:
        peers = [subprocess.Popen([ntpeer, "--root", b.root, "--line", str(n), "--ptp", "--activate"],
                                  stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
                 for n in range(1, lines + 1)]
        try:
            b.wait_for(lambda: b.gwapp_pid() is not None, 10)
            if not b.wait_for(lambda: b.kernel_log().count("->F7]") >= lines, 20):
                print("warning: not every line reached F7")
            time.sleep(2)
            gw = b.gwapp_pid()
            sim = b.proc.pid
            got = measure([gw, sim], seconds)
            return got[gw], got[sim]
        finally:
            for p in peers:
                p.kill()
                p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    args = ap.parse_args()
    os.environ["VEXA_BUILD"] = os.path.abspath(args.build)
    print("idle cost over %.0f s, percent of one core" % args.seconds)
    print("%-28s %8.2f %%" % ("sleeper (10 ms loop)", sleeper(args.seconds)))
    for lines in (2, 4):
        gw, sim = board_idle(lines, args.seconds, os.path.abspath(args.build))
        print("%-28s %8.2f %%" % ("gwapp, %d lines up" % lines, gw))
        print("%-28s %8.2f %%" % ("simboard, %d lines up" % lines, sim))


if __name__ == "__main__":
    main()
