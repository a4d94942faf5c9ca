#!/usr/bin/env python3
"""Layer check of the product libraries (CTest layers.deps).

Arguments: --nm NM --cxx CXX --root DIR, then one NAME=ARCHIVE+OBJ+OBJ...=FOLDER=DEP,DEP... per
library: its archive, the objects of its upcall implementations (its folder's *_upcalls.cpp),
its folder and its direct link dependencies. Fails when
- a library has an undefined symbol that only a library outside its link closure defines,
  unless that very symbol, whole signature included, is declared in one of its folder's
  *_upcalls.h headers and defined in an *_upcalls.cpp of a library above it;
- a source or test of a library's folder includes a header of a product folder outside its
  link closure, by whatever path form ("gateway/x.h", "../gateway/x.h", <gateway/x.h>); tests
  may also include the simulated board's sim/ headers.

The signatures declared in an upcall header are read by compiling a unit that takes the
address of each function it declares: the compiler's own mangled names, so that an overload or
a changed parameter type of the same name never passes as the declared upcall.
"""
import glob
import os
import re
import subprocess
import sys
import tempfile


def symbols(nm, files):
    """(defined, undefined) global symbol names of the archive and objects, mangled."""
    if not files:
        return set(), set()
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


def strip_comments(text):
    return re.sub(r"//[^\n]*|/\*.*?\*/", "", text, flags=re.S)


def declared_functions(text):
    """Names of the functions a header declares at file scope (statements NAME(...);)."""
    text = strip_comments(text)
    text = re.sub(r"^\s*#.*?(?<!\\)$", "", text, flags=re.M | re.S)
    text = re.sub(r'extern\s+"C"\s*\{', "", text)
    names, depth, stmt = [], 0, ""
    for ch in text:
        if ch == "{":
            depth += 1
        elif ch == "}":
            depth = max(depth - 1, 0)
            stmt = ""
        elif depth == 0:
            if ch == ";":
                s = stmt.strip()
                m = re.match(r"[^()]*?\b([A-Za-z_]\w*)\s*\(", s)
                if m and not re.match(r"(typedef|using|struct|class|enum|union|template|static_assert)\b", s):
                    names.append(m.group(1))
                stmt = ""
            else:
                stmt += ch
    return names


def upcall_symbols(cxx, nm, root, folder, cache={}):
    """Mangled symbols of the functions declared in the folder's *_upcalls.h, or an error text."""
    if folder in cache:
        return cache[folder]
    headers = sorted(glob.glob(os.path.join(folder, "*_upcalls.h")))
    names = []
    for h in headers:
        names += declared_functions(open(h, encoding="utf-8").read())
    result = set(), None
    if names:
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "upcalls.cpp")
            obj = os.path.join(tmp, "upcalls.o")
            with open(src, "w", encoding="utf-8") as f:
                for h in headers:
                    f.write('#include "%s"\n' % os.path.relpath(h, root))
                f.write("void* const layer_check_refs[] = {\n")
                for n in sorted(set(names)):
                    f.write("    reinterpret_cast<void*>(&%s),\n" % n)
                f.write("};\n")
            run = subprocess.run([cxx, "-std=c++17", "-c", "-w", "-I", root, src, "-o", obj],
                                 capture_output=True, text=True)
            if run.returncode != 0:
                result = set(), "the upcall headers of %s/ do not compile on their own: %s" % (
                    os.path.basename(folder), run.stderr.strip().splitlines()[0] if run.stderr.strip() else "?")
            else:
                result = symbols(nm, [obj])[1], None
    cache[folder] = result
    return result


def included_folder(src, inc, root):
    """The top folder under root that an include names, by a path from root or from src."""
    if inc.startswith("."):
        path = os.path.normpath(os.path.join(os.path.dirname(src), inc))
    else:
        path = os.path.normpath(os.path.join(root, inc))
    rel = os.path.relpath(path, root)
    if rel.startswith(".."):
        return None
    return rel.split(os.sep)[0]


def main(argv):
    nm, cxx, root = "nm", "c++", None
    while argv and argv[0] in ("--nm", "--cxx", "--root"):
        if argv[0] == "--nm":
            nm = argv[1]
        elif argv[0] == "--cxx":
            cxx = argv[1]
        else:
            root = argv[1]
        argv = argv[2:]
    libs = {}
    for spec in argv:
        name, files, folder, deps = spec.split("=")
        files = [f for f in files.split("+") if f]
        libs[name] = (files[:1], files[1:], folder, [d for d in deps.split(",") if d])
    if root is None:
        root = os.path.commonpath([f for (_, _, f, _) in libs.values()])

    def closure(name):
        seen, todo = [], [name]
        while todo:
            n = todo.pop()
            if n not in seen and n in libs:
                seen.append(n)
                todo.extend(libs[n][3])
        return seen

    archive_syms = {n: symbols(nm, a) for n, (a, _, _, _) in libs.items()}
    upcall_syms = {n: symbols(nm, u) for n, (_, u, _, _) in libs.items()}
    definer, upcall_definer = {}, {}
    for n in libs:
        for s in archive_syms[n][0] | upcall_syms[n][0]:
            definer.setdefault(s, set()).add(n)
        for s in upcall_syms[n][0]:
            upcall_definer.setdefault(s, set()).add(n)
    folders = {os.path.basename(f): n for n, (_, _, f, _) in libs.items()}

    faults = []
    for name, (_, _, folder, _) in libs.items():
        below = set(closure(name))
        above = {n for n in libs if name in closure(n) and n != name}
        undefined = (archive_syms[name][1] | upcall_syms[name][1]) - archive_syms[name][0] - upcall_syms[name][0]
        bad = sorted(s for s in undefined if s in definer and not definer[s] & below)
        plain = demangle(bad)
        declared, error = upcall_symbols(cxx, nm, root, folder) if bad else (set(), None)
        if error:
            faults.append(error)
        sub = os.path.basename(folder)
        for s in bad:
            where = ",".join(sorted(definer[s]))
            if s not in declared:
                faults.append("%s refers to %s of %s (not declared with this signature in %s/*_upcalls.h)"
                              % (name, plain.get(s, s), where, sub))
            elif not upcall_definer.get(s, set()) & above:
                faults.append("%s refers to %s of %s (declared in %s/*_upcalls.h but not defined in an "
                              "*_upcalls.cpp of a layer above)" % (name, plain.get(s, s), where, sub))
        below_folders = {os.path.basename(libs[n][2]) for n in below}
        for src in sorted(glob.glob(os.path.join(folder, "*.[ch]*")) + glob.glob(os.path.join(folder, "test", "*"))):
            if not os.path.isfile(src):
                continue
            extra = {"sim"} if os.sep + "test" + os.sep in src else set()
            text = open(src, encoding="utf-8", errors="replace").read()
            for inc in re.findall(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', text, re.M):
                top = included_folder(src, inc, root)
                if top in folders and top not in below_folders and top not in extra:
                    faults.append("%s includes a header of %s/ (%s)"
                                  % (os.path.relpath(src, root), top, inc))
    for f in faults:
        print(f)
    print("%d libraries checked, %d faults" % (len(libs), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
