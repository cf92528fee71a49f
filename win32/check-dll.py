#!/usr/bin/env python3
"""Checks php_quillbramble.dll the way PHP for Windows will meet it.

- a 32-bit x86 DLL (PE32, i386), since php5.dll is one;
- its exports are the entry points PHP looks up (get_module for extension=,
  zend_extension_entry and extension_version_info for zend_extension=) and the two
  functions the engine is handed by name; anything else exported is a leak. Entry
  points not written yet are reported, not refused, except get_module;
- it is relocatable (DYNAMIC_BASE, with its relocation table): nothing the cache keeps
  points into it, so it may sit anywhere;
- it imports only from php5.dll and DLLs that every Windows has: no mingw runtime DLL
  (libgcc_s, libstdc++, libwinpthread), which no PHP installation carries.

usage: check-dll.py --objdump OBJDUMP [--print] DLL
"""
import argparse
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
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--objdump", required=True)
    ap.add_argument("--print", action="store_true", help="list exports and imports")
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
    bad = [dll for dll in d["imports"] if dll.lower() not in IMPORT_DLLS]
    if bad:
        errors.append("imports from DLLs that PHP for Windows does not bring: " + " ".join(bad))
    if not any(dll.lower() == "php5.dll" for dll in d["imports"]):
        errors.append("imports nothing from php5.dll")
    if errors:
        sys.exit(f"check-dll: {a.dll}:\n  " + "\n  ".join(errors))

    missing = [e for e in EXPORTS if e not in d["exports"]]
    note = f" (not yet exported: {', '.join(missing)})" if missing else ""
    print(f"check-dll: {a.dll}: PE32 i386 DLL, {len(d['exports'])} exports, imports from "
          f"{', '.join(d['imports'])}: ok{note}")


if __name__ == "__main__":
    main()
