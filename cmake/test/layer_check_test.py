"""The layer check against a two-layer tree of its own: a clean upcall passes, and each way
of reaching a higher layer other than a declared upcall fails."""
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "..", "layer_check.py")
CXX = os.environ.get("VEXA_CXX", "c++")
NM = os.environ.get("VEXA_NM", "nm")
AR = os.environ.get("VEXA_AR", "ar")

UPCALLS_H = """#pragma once
// calls of the low layer into the high one
int up_ok(unsigned char v);
int up_plain(int v);
int up_sig(int v);
"""

# The high layer: its upcall implementations and an ordinary module.
HIGH_UPCALLS = """#include "low/low_upcalls.h"
int up_ok(unsigned char v) { return v; }
int up_sig(long v) { return (int)v; }
"""
HIGH_PLAIN = """#include "low/low_upcalls.h"
int up_plain(int v) { return v + 1; }
int high_only(int v) { return v * 2; }
"""

CASES = [
    # (name, the low layer's module, the fault the check must print or None)
    ("declared upcall", '#include "low/low_upcalls.h"\nint low(void) { return up_ok(1); }\n', None),
    ("ordinary function declared as upcall",
     '#include "low/low_upcalls.h"\nint low(void) { return up_plain(1); }\n',
     "not defined in an *_upcalls.cpp"),
    ("same name, other signature",
     '#include "low/low_upcalls.h"\nint up_sig(long v);\nint low(void) { return up_sig(1L); }\n',
     "not declared with this signature"),
    ("undeclared call upward", "int high_only(int v);\nint low(void) { return high_only(1); }\n",
     "not declared with this signature"),
    ("include from the root", '#include "high/high.h"\nint low(void) { return 0; }\n', "includes a header of high/"),
    ("include by a relative path", '#include "../high/high.h"\nint low(void) { return 0; }\n',
     "includes a header of high/"),
    ("include by angle brackets", "#include <high/high.h>\nint low(void) { return 0; }\n",
     "includes a header of high/"),
]


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def compile_obj(root, src):
    obj = src + ".o"
    subprocess.run([CXX, "-std=c++17", "-c", "-I", root, src, "-o", obj], check=True)
    return obj


@pytest.mark.parametrize("name,low_src,fault", CASES, ids=[c[0] for c in CASES])
def test_layer_check(tmp_path, name, low_src, fault):
    root = str(tmp_path)
    write(os.path.join(root, "low", "low_upcalls.h"), UPCALLS_H)
    write(os.path.join(root, "low", "low.cpp"), low_src)
    write(os.path.join(root, "high", "high.h"), "#pragma once\nint high_only(int v);\n")
    write(os.path.join(root, "high", "high_upcalls.cpp"), HIGH_UPCALLS)
    write(os.path.join(root, "high", "high.cpp"), HIGH_PLAIN)
    low_a = os.path.join(root, "liblow.a")
    high_a = os.path.join(root, "libhigh.a")
    subprocess.run([AR, "rcs", low_a, compile_obj(root, os.path.join(root, "low", "low.cpp"))], check=True)
    subprocess.run([AR, "rcs", high_a, compile_obj(root, os.path.join(root, "high", "high.cpp"))], check=True)
    upcalls_o = compile_obj(root, os.path.join(root, "high", "high_upcalls.cpp"))
    run = subprocess.run(
        [sys.executable, CHECK, "--nm", NM, "--cxx", CXX, "--root", root,
         "low=%s=%s/low=" % (low_a, root), "high=%s+%s=%s/high=low" % (high_a, upcalls_o, root)],
        capture_output=True, text=True)
    if fault is None:
        assert run.returncode == 0, run.stdout + run.stderr
        assert "0 faults" in run.stdout
    else:
        assert run.returncode == 1, "%s passed the check:\n%s%s" % (name, run.stdout, run.stderr)
        assert fault in run.stdout, run.stdout
