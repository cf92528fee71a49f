#!/usr/bin/env python3
"""Checks php_quillbramble.dll the way PHP for Windows will meet it.

- a 32-bit x86 DLL (PE32, i386), since php5.dll is one;
- its exports are the entry points PHP looks up (get_module for extension=,
  zend_extension_entry and extension_version_info for zend_extension=) and the two
  functions the engine is handed by name; anything else exported is a leak. Entry
  points not written yet are reported, not refused, except get_module;
- it is relocatable (DYNAMIC_BASE, with its relocation table): nothing the cache keeps
  points into it, so it may sit anywhere;
- linked against msvcr90.dll, it carries the manifest that names that assembly;
- it imports only from php5.dll and DLLs that every Windows has: no mingw runtime DLL
  (libgcc_s, libstdc++, libwinpthread), which no PHP installation carries.

Given a php5.dll (--engine, the one scripts/build-php-win32 makes), also:

- every name the DLL imports from php5.dll is exported there, and the import library it
  was linked with (--def, the php5.def that win32/php-imports.py generates) says "DATA"
  exactly for the names that php5.dll exports from outside its code section: the
  generated import library is equivalent to the engine's own for what the DLL uses;
- the C-runtime boundary: the DLL takes its C library from one runtime DLL, the same one
  php5.dll uses, and imports none of PHP's functions that hand C-library objects across
  (a FILE*, a C descriptor, memory of PHP's malloc that a caller would free with its own
  free); --headers names the staged PHP headers whose declarations are scanned for them.

usage: check-dll.py --objdump OBJDUMP [--print] [--engine PHP5DLL [--def PHP5DEF]
                    [--headers STAGE]] DLL
"""
import argparse
import importlib.util
import os
import re
import shutil
import subprocess
import sys

EXPORTS = ("get_module", "zend_extension_entry", "extension_version_info",
           "quillbramble_zend_startup", "quillbramble_compile_file")
REQUIRED_EXPORTS = ("get_module",)

# The engine, the C runtime (mingw's msvcrt.dll, or msvcr90.dll as the VC9 release),
# and system DLLs of every Windows from XP on.
IMPORT_DLLS = ("php5.dll", "msvcrt.dll", "msvcr90.dll", "kernel32.dll", "advapi32.dll",
               "user32.dll", "ws2_32.dll", "psapi.dll", "shell32.dll", "ole32.dll",
               "ntdll.dll", "dbghelp.dll")
CRT_DLL = re.compile(r"^(msvcrt|msvcr\d+|ucrtbase|api-ms-win-crt-.*)\.dll$", re.I)

# PHP functions whose declarations hand over what only PHP's own C runtime may touch, found
# by these in their declarations (--headers) and, by name, those whose result is such an
# object without its type saying so: a descriptor, or persistent memory from PHP's malloc
# (pemalloc(n, 1)), which pefree(p, 1) in our code would give to our runtime's free.
BOUNDARY_DECL = re.compile(r"\bFILE\s*\*|[(,]\s*int\s+fd\b|\bint\s*\*\s*fd\b")
BOUNDARY_NAMES = ("__zend_malloc", "__zend_calloc", "__zend_realloc", "zend_strndup",
                  "php_open_temporary_fd", "_php_stream_cast", "php_stream_cast")


def parse(text):
    """(format, magic, is_dll, dll characteristics, exports, {dll: [names]})."""
    fmt = re.search(r"file format (\S+)", text)
    magic = re.search(r"^Magic\s+(\w+)", text, re.M)
    chars = re.search(r"^Characteristics 0x[0-9a-f]+\n((?:\t.*\n)*)", text, re.M)
    dllchars = re.search(r"^DllCharacteristics\s+\w+\n((?:\t\t+.*\n)*)", text, re.M)
    base = re.search(r"^ImageBase\s+(\w+)", text, re.M)
    reloc = re.search(r"^Entry 5 \w+ (\w+) Base Relocation Directory", text, re.M)
    exports = []
    m = re.search(r"^\[Ordinal/Name Pointer\] Table\n((?:\t\[.*\n)*)", text, re.M)
    if m:
        exports = [line.split("]", 1)[1].strip() for line in m.group(1).splitlines()]
    imports = {}
    for block in re.split(r"\n\tDLL Name: ", text)[1:]:
        lines = block.splitlines()
        names = [l.split()[-1] for l in lines[2:] if l.strip() and re.match(r"\t[0-9a-f]+\s", l)]
        imports.setdefault(lines[0].strip(), []).extend(names)
    return {
        "format": fmt.group(1) if fmt else "?",
        "magic": magic.group(1) if magic else "?",
        "is_dll": bool(chars and re.search(r"^\tDLL$", chars.group(1), re.M)),
        "dllchars": [l.strip() for l in dllchars.group(1).splitlines()] if dllchars else [],
        "base": base.group(1) if base else "?",
        "relocatable": bool(reloc and int(reloc.group(1), 16) > 0),
        "exports": exports,
        "imports": imports,
        # a manifest as a DLL has it: type RT_MANIFEST (24), id 2
        "manifest": bool(re.search(r"^0\w+\s+Entry: ID: 0x000018,.*\n(?:.*\n){1,2}?\s*\w+\s+Entry: ID: 0x000002,",
                                   text, re.M)),
    }


def export_kinds(objdump, engine):
    """{name: is_code} of what `engine` exports: code when its address lies in a section
    marked CODE."""
    head = subprocess.run([objdump, "-h", engine], capture_output=True, text=True, check=True).stdout
    base = None
    code = []
    lines = head.splitlines()
    for i, line in enumerate(lines):
        m = re.match(r"\s*\d+\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s", line)
        if m and i + 1 < len(lines) and "CODE" in lines[i + 1]:
            code.append((int(m.group(3), 16), int(m.group(3), 16) + int(m.group(2), 16)))
    out = subprocess.run([objdump, "-p", engine], capture_output=True, text=True, check=True).stdout
    base = int(re.search(r"^ImageBase\s+(\w+)", out, re.M).group(1), 16)
    rvas = {int(m.group(1)): int(m.group(2), 16) for m in
            re.finditer(r"^\t\[\s*(\d+)\] \+base\[\s*\d+\] ([0-9a-f]+) Export RVA", out, re.M)}
    kinds = {}
    m = re.search(r"^\[Ordinal/Name Pointer\] Table\n((?:\t\[.*\n)*)", out, re.M)
    for line in (m.group(1).splitlines() if m else []):
        idx, name = re.match(r"\t\[\s*(\d+)\] (\S+)", line).groups()
        addr = base + rvas[int(idx)]
        kinds[name] = any(lo <= addr < hi for lo, hi in code)
    return kinds


def boundary_functions(headers):
    """PHP's exported functions whose declarations pass FILE* or C descriptors."""
    spec = importlib.util.spec_from_file_location(
        "php_imports", os.path.join(os.path.dirname(os.path.abspath(__file__)), "php-imports.py"))
    pi = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(pi)
    macro = re.compile(r"\b(?:%s)\b" % "|".join(pi.EXPORT_MACROS))
    found = set(BOUNDARY_NAMES)
    for top in pi.EXPORT_DIRS:
        for root, _, files in os.walk(os.path.join(headers, top)):
            for f in files:
                if not f.endswith(".h"):
                    continue
                with open(os.path.join(root, f), encoding="latin-1") as fh:
                    text = pi.strip_c(fh.read())
                for stmt in text.split(";"):
                    stmt = " ".join(stmt.split())
                    m = macro.search(stmt)
                    if m and BOUNDARY_DECL.search(stmt[m.start():]):
                        decl = pi.declared_name(macro.sub(" ", stmt[m.start():]))
                        if decl:
                            found.add(decl[0])
    return found


def check_engine(a, d, errors):
    """The DLL against a built php5.dll: what it imports exists there, as the kind the
    import library says, and nothing of the C library crosses."""
    e = parse(subprocess.run([a.objdump, "-p", a.engine], capture_output=True, text=True,
                             check=True).stdout)
    kinds = export_kinds(a.objdump, a.engine)
    php = sorted(n for dll, names in d["imports"].items() if dll.lower() == "php5.dll" for n in names)
    missing = [n for n in php if n not in kinds]
    if missing:
        errors.append(f"imports that {a.engine} does not export: " + " ".join(missing))
    if a.def_file:
        with open(a.def_file) as f:
            entries = [l.split() for l in f.read().split("EXPORTS", 1)[1].splitlines() if l.strip()]
        listed = {p[0]: "DATA" in p[1:] for p in entries}
        for name, data in sorted(listed.items()):
            if name not in kinds:
                errors.append(f"{a.def_file} lists {name}, which {a.engine} does not export")
            elif data == kinds[name]:
                errors.append(f"{a.def_file} says {name} is {'data' if data else 'code'}; "
                              f"{a.engine} exports it as {'code' if kinds[name] else 'data'}")
        unlisted = [n for n in php if n not in listed]
        if unlisted:
            errors.append(f"imports not in {a.def_file}: " + " ".join(unlisted))

    ours = sorted({dll.lower() for dll in d["imports"] if CRT_DLL.match(dll)})
    theirs = sorted({dll.lower() for dll in e["imports"] if CRT_DLL.match(dll)})
    if len(ours) != 1 or ours != theirs:
        errors.append(f"C runtime: the DLL uses {', '.join(ours) or 'none'}, {a.engine} uses "
                      f"{', '.join(theirs) or 'none'}; both must use the same single one")
    if a.headers:
        crossing = sorted(set(php) & boundary_functions(a.headers))
        if crossing:
            errors.append("imports PHP functions that hand C-library objects (FILE*, "
                          "descriptors, PHP's malloc) across: " + " ".join(crossing))
    if a.print:
        print(f"engine {a.engine}: {len(kinds)} exports; C runtime of both: {', '.join(theirs)}; "
              f"{len(php)} imports from php5.dll, all exported"
              + (f" as {a.def_file} says" if a.def_file else ""))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--objdump", required=True)
    ap.add_argument("--print", action="store_true", help="list exports and imports")
    ap.add_argument("--engine", help="a built php5.dll to check the imports against")
    ap.add_argument("--def", dest="def_file", help="the php5.def the DLL was linked with")
    ap.add_argument("--headers", help="staged PHP headers, to find C-library crossings")
    ap.add_argument("dll")
    a = ap.parse_args()

    if not os.path.isfile(a.dll):
        sys.exit(f"check-dll: no DLL at {a.dll}: build it first with scripts/build-win32 "
                 "(make win32)")
    try:
        out = subprocess.run([a.objdump, "-p", a.dll], capture_output=True, text=True,
                             check=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        sys.exit(f"check-dll: can not read {a.dll}: {e}")
    d = parse(out)
    errors = []

    if shutil.which("file"):
        kind = subprocess.run(["file", "-b", a.dll], capture_output=True, text=True).stdout
        if a.print:
            print(f"file: {kind.strip()}")
        if not re.search(r"PE32 executable \(DLL\).*Intel 80386", kind):
            errors.append(f"file(1) does not see a 32-bit x86 DLL: {kind.strip()}")

    if a.print:
        print(f"{a.dll}: {d['format']}, magic {d['magic']}, image base 0x{d['base']}, "
              f"{' '.join(d['dllchars']) or 'fixed base'}")
        print("exports:")
        for e in d["exports"]:
            print(f"  {e}")
        print("imports:")
        for dll, names in d["imports"].items():
            print(f"  {dll}: {' '.join(sorted(names))}")

    if d["format"] != "pei-i386" or d["magic"] != "010b":
        errors.append(f"not a PE32 i386 image (format {d['format']}, magic {d['magic']})")
    if not d["is_dll"]:
        errors.append("not marked as a DLL")
    # Our base policy (cmake/windows.cmake): relocatable, so Windows may place it anywhere.
    if "DYNAMIC_BASE" not in d["dllchars"] or not d["relocatable"]:
        errors.append("not relocatable (no DYNAMIC_BASE or no relocation table)")
    extra = [e for e in d["exports"] if e not in EXPORTS]
    if extra:
        errors.append("exports outside the entry points: " + " ".join(extra))
    for e in REQUIRED_EXPORTS:
        if e not in d["exports"]:
            errors.append(f"does not export {e}")
    # msvcr90.dll is a side-by-side assembly on Windows, reached through a manifest: the
    # DLL carries one (resource type 24, id 2) that names it.
    if any(dll.lower() == "msvcr90.dll" for dll in d["imports"]):
        with open(a.dll, "rb") as f:
            raw = f.read()
        if not d["manifest"] or b'name="Microsoft.VC90.CRT"' not in raw:
            errors.append("imports msvcr90.dll without a manifest (resource 2) naming "
                          "Microsoft.VC90.CRT")
    bad = [dll for dll in d["imports"] if dll.lower() not in IMPORT_DLLS]
    if bad:
        errors.append("imports from DLLs that PHP for Windows does not bring: " + " ".join(bad))
    if not any(dll.lower() == "php5.dll" for dll in d["imports"]):
        errors.append("imports nothing from php5.dll")
    if a.engine:
        if not os.path.isfile(a.engine):
            sys.exit(f"check-dll: no php5.dll at {a.engine}: build it with scripts/build-php-win32")
        check_engine(a, d, errors)
    if errors:
        sys.exit(f"check-dll: {a.dll}:\n  " + "\n  ".join(errors))

    missing = [e for e in EXPORTS if e not in d["exports"]]
    note = f" (not yet exported: {', '.join(missing)})" if missing else ""
    print(f"check-dll: {a.dll}: PE32 i386 DLL, {len(d['exports'])} exports, imports from "
          f"{', '.join(d['imports'])}: ok{note}")


if __name__ == "__main__":
    main()
