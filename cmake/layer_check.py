#!/usr/bin/env python3
"""Layer check of the product libraries (CTest layers.deps).

Arguments: --nm NM, then one NAME=FILE+FILE...=FOLDER=DEP,DEP... per library: its archive
and the objects of its upcall implementations, its folder and its direct link dependencies. Fails when
- a library has an undefined symbol that only a library outside its link closure defines,
  unless the symbol is one of its folder's upcalls (declared in FOLDER/*_upcalls.h);
- a source or test of a library's folder includes a header of a product folder outside its
  link closure (tests may also include the simulated board's sim/ headers).
"""
import glob
import os
import re
import subprocess
import sys


def symbols(nm, files):
    """(defined, undefined) global symbol names of the archive and objects, mangled."""
    out = subprocess.run([nm, "-g"] + files, capture_output=True, text=True, check=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] == "U":
            undefined.add(parts[1])
        elif len(parts) == 3 and parts[1] not in "Uw":
            defined.add(parts[2])
    return defined, undefined - defined


def demangle(names):
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True).stdout
    return dict(zip(names, out.splitlines()))


def upcall_names(folder):
    """Identifiers declared as functions in the folder's *_upcalls.h headers."""
    names = set()
    for h in glob.glob(os.path.join(folder, "*_upcalls.h")):
        text = re.sub(r"//[^\n]*|/\*.*?\*/", "", open(h, encoding="utf-8").read(), flags=re.S)
        names.update(re.findall(r"\b([A-Za-z_]\w*)\s*\(", text))
    return names


def main(argv):
    nm = "nm"
    if len(argv) > 1 and argv[0] == "--nm":
        nm, argv = argv[1], argv[2:]
    libs = {}
    for spec in argv:
        name, files, folder, deps = spec.split("=")
        libs[name] = ([f for f in files.split("+") if f], folder, [d for d in deps.split(",") if d])

    def closure(name):
        seen, todo = [], [name]
        while todo:
            n = todo.pop()
            if n not in seen and n in libs:
                seen.append(n)
                todo.extend(libs[n][2])
        return seen

    syms = {n: symbols(nm, a) for n, (a, _, _) in libs.items()}
    definer = {}
    for n, (d, _) in syms.items():
        for s in d:
            definer.setdefault(s, set()).add(n)
    folders = {os.path.basename(f): n for n, (_, f, _) in libs.items()}

    faults = []
    for name, (_, folder, _) in libs.items():
        below = set(closure(name))
        bad = sorted(s for s in syms[name][1] if s in definer and not definer[s] & below)
        allowed = upcall_names(folder)
        plain = demangle(bad)
        for s in bad:
            ident = re.match(r"[\w:]*", plain.get(s, s)).group(0).split("::")[-1]
            if ident not in allowed:
                faults.append("%s refers to %s of %s (not an upcall of %s/*_upcalls.h)"
                              % (name, plain.get(s, s), ",".join(sorted(definer[s])), os.path.basename(folder)))
        below_folders = {os.path.basename(libs[n][1]) for n in below}
        for src in sorted(glob.glob(os.path.join(folder, "*.[ch]*")) + glob.glob(os.path.join(folder, "test", "*"))):
            extra = {"sim"} if os.sep + "test" + os.sep in src else set()
            for inc in re.findall(r'^\s*#\s*include\s+"(\w+)/', open(src, encoding="utf-8", errors="replace").read(), re.M):
                if inc in folders and inc not in below_folders and inc not in extra:
                    faults.append("%s includes a header of %s/" % (os.path.relpath(src, os.path.dirname(folder)), inc))
    for f in faults:
        print(f)
    print("%d libraries checked, %d faults" % (len(libs), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
