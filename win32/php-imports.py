#!/usr/bin/env python3
"""Makes the import library through which php_quillbramble.dll links against php5.dll.

There is no php5.dll at build time, so we describe the part of it that we use: the
symbols our objects leave undefined (`nm -u`), kept where PHP's Windows build exports
them. What php5.dll exports is what PHP's headers declare with one of its export macros
(ZEND_API, PHPAPI, TSRM_API, SAPI_API, CWD_API): on Windows those are dllexport inside
php5.dll and dllimport for us, so our objects reach them as __imp__<name>. A .def of
exactly those names goes through dlltool; data (the globals, the hook pointers such as
zend_compile_file) is marked DATA so that no code thunk stands in for it.

The build stops, listing them, when an object needs a symbol of PHP that php5.dll does
not export (declared without an export macro: it links on no Windows PHP), or reaches
exported data without dllimport (it would bind to nothing).

Where the tree was also built for Linux with -fvisibility=hidden, its objects say with
certainty what is data and what is a function, and which of PHP's globals are hidden.

usage: php-imports.py --nm NM --dlltool DLLTOOL --headers STAGE [--php-tree TREE]
                      [--cxx CXX] [--cache FILE] --dll php5.dll --def OUT.def
                      --lib OUT.a OBJECT...
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys

EXPORT_MACROS = ("ZEND_API", "PHPAPI", "TSRM_API", "SAPI_API", "CWD_API", "PHP_JSON_API")

# Headers of what php5.dll is made of: the engine, the platform layer and the extensions
# that every PHP 5.4 release for Windows compiles in (the rest are DLLs of their own).
EXPORT_DIRS = ("main", "Zend", "TSRM", "win32", "ext/standard", "ext/date", "ext/pcre",
               "ext/spl", "ext/reflection", "ext/ereg", "ext/session", "ext/json")
# Where a declaration without an export macro means "PHP's, but not exported". win32/
# is left out: it declares POSIX stand-ins (opendir, ...) that mingw's runtime also has.
ENGINE_DIRS = ("main", "Zend", "TSRM")

# Declarator macros: NAME(x) declares the function the second item names.
DECLARATOR_MACROS = {
    "PHP_FUNCTION": "zif_{}", "ZEND_FUNCTION": "zif_{}",
    "PHP_NAMED_FUNCTION": "{}", "ZEND_NAMED_FUNCTION": "{}",
    "ZEND_INI_MH": "{}", "ZEND_INI_DISP": "{}", "PHP_INI_MH": "{}", "PHP_INI_DISP": "{}",
    "SAPI_POST_READER_FUNC": "{}", "SAPI_POST_HANDLER_FUNC": "{}",
    "SAPI_TREAT_DATA_FUNC": "{}", "SAPI_INPUT_FILTER_FUNC": "{}",
}
LEADING_MACROS = re.compile(r"^(?:[A-Z][A-Z0-9_]*\s*\([^()]*\)\s*)+")
# The headers also declare C library functions PHP supplies on some platforms (strtok_r,
# readdir, ...); only names in PHP's own name spaces count as PHP's.
PHP_PREFIX = re.compile(r"_?(zend|php|tsrm|sapi|ts|virtual|zif|zm|gc|ap_php|cfg)_|zend|php")
KEYWORDS = {"if", "while", "for", "switch", "return", "sizeof", "defined"}


def strip_c(text):
    """Comments, preprocessor lines and line continuations out; statements remain."""
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    text = text.replace("\\\n", " ")
    text = re.sub(r"(?m)^[ \t]*#[^\n]*", " ", text)
    return re.sub(r'extern\s*"C"\s*\{', " ", text)


def declared_name(stmt):
    """(name, is_data) of the declaration `stmt`, or None if it declares nothing."""
    m = re.search(r"\(\s*(?:\w+\s+)*\*\s*(\w+)\s*\)\s*\(", stmt)
    paren = stmt.find("(")
    if m and m.start() == paren:                     # pointer to function: data
        return m.group(1), True
    if paren >= 0:
        m = re.search(r"(\w+)\s*$", stmt[:paren])
        if not m or m.group(1) in KEYWORDS:
            return None
        name = m.group(1)
        if name == "ZEND_EXTERN_MODULE_GLOBALS":
            arg = re.match(r"\(\s*(\w+)", stmt[paren:])
            return (arg.group(1) + "_globals", True) if arg else None
        if name in DECLARATOR_MACROS:
            arg = re.match(r"\(\s*(\w+)", stmt[paren:])
            return (DECLARATOR_MACROS[name].format(arg.group(1)), False) if arg else None
        return name, False
    m = re.search(r"(\w+)\s*(?:\[[^\]]*\]\s*)*(?:=.*)?$", stmt, flags=re.S)
    return (m.group(1), True) if m else None


def scan_headers(stage):
    """exported: name -> is_data; engine_private: names declared without export."""
    exported, private = {}, set()
    macro_re = re.compile(r"\b(?:%s)\b" % "|".join(EXPORT_MACROS))
    for top in EXPORT_DIRS:
        for root, _, files in os.walk(os.path.join(stage, top)):
            rel = os.path.relpath(root, stage).replace(os.sep, "/")
            engine = rel.split("/")[0] in ENGINE_DIRS
            for f in files:
                if not f.endswith(".h"):
                    continue
                with open(os.path.join(root, f), encoding="latin-1") as fh:
                    text = strip_c(fh.read())
                # Bodies of inline functions and struct members are not declarations of
                # the library: take only what sits at brace depth 0.
                depth, flat, start = 0, [], 0
                for i, ch in enumerate(text):
                    if ch == "{":
                        if depth == 0:
                            flat.append(text[start:i] + ";")
                        depth += 1
                    elif ch == "}" and depth > 0:   # or the end of an extern "C" block
                        depth -= 1
                        if depth == 0:
                            start = i + 1
                if depth == 0:
                    flat.append(text[start:])
                for stmt in ";".join(flat).split(";"):
                    stmt = " ".join(stmt.split())
                    if not stmt or stmt.startswith("typedef"):
                        continue
                    m = macro_re.search(stmt)
                    head = stmt[:stmt.find("(")] if "(" in stmt else stmt
                    if re.search(r"\bstatic\b", head):
                        continue
                    if m:
                        # What precedes the macro is `extern` or a macro invocation
                        # such as BEGIN_EXTERN_C() that ends no statement.
                        decl = declared_name(macro_re.sub(" ", stmt[m.start():]))
                        if decl:
                            exported.setdefault(decl[0], decl[1])
                    elif engine and "(" in stmt:
                        decl = declared_name(LEADING_MACROS.sub("", stmt))
                        if decl and PHP_PREFIX.match(decl[0]):
                            private.add(decl[0])
    return exported, private - set(exported)


def scan_linux_objects(tree):
    """name -> (is_data, hidden) for PHP's own globals, from its Linux objects."""
    readelf = shutil.which("readelf")
    if not tree or not readelf:
        return {}
    objs = []
    for top in ENGINE_DIRS + ("ext",):
        for root, _, files in os.walk(os.path.join(tree, top)):
            objs += [os.path.join(root, f) for f in files if f.endswith(".o")]
    found = {}
    for i in range(0, len(objs), 200):
        out = subprocess.run([readelf, "-sW"] + objs[i:i + 200], capture_output=True,
                             text=True).stdout
        for line in out.splitlines():
            p = line.split()
            # Num: Value Size Type Bind Vis Ndx Name
            if len(p) == 8 and p[4] == "GLOBAL" and p[6] != "UND" and p[3] in ("FUNC", "OBJECT"):
                found[p[7]] = (p[3] == "OBJECT", p[5] == "HIDDEN")
    return found


# Import libraries of the C runtime and the system that the DLL links with (the toolchain's
# defaults and ours). PHP's headers also declare stand-ins for a few functions Windows
# lacked (popen, inet_pton, nanosleep, ...); where one of these declares the same name
# dllimport, an __imp__ reference is ambiguous and stays with the system: that is the
# declaration mingw's own headers give, and a FILE* from PHP's runtime must never reach ours.
SYSTEM_IMPORT_LIBS = ("kernel32", "user32", "advapi32", "ws2_32", "shell32",
                      "psapi", "ole32", "winpthread.dll")


def system_imports(nm, cxx, crt):
    if not cxx:
        return set()
    libs = []
    for name in (crt,) + SYSTEM_IMPORT_LIBS:
        path = subprocess.run([cxx, f"-print-file-name=lib{name}.a"], capture_output=True,
                              text=True).stdout.strip()
        if os.path.isabs(path) and os.path.exists(path):
            libs.append(path)
    out = subprocess.run([nm, "-g", "--defined-only"] + libs, capture_output=True,
                         text=True).stdout
    names = set()
    for line in out.splitlines():
        p = line.split()
        if len(p) == 3 and p[2].startswith("__imp_"):
            name = base_name(p[2][len("__imp_"):])[0]
            if name:   # libmsvcr90.a also exports MSVC's C++ runtime (??0bad_cast@std@@...)
                names.add(name)
    return names


def object_symbols(nm, objects):
    undefined, defined = set(), set()
    out = subprocess.run([nm, "-g"] + objects, capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        p = line.split()
        if len(p) == 2 and p[0] == "U":
            undefined.add(p[1])
        elif len(p) == 3:
            defined.add(p[2])
    return undefined - defined


def base_name(sym):
    """(C name, def name) of an i386 symbol: _f -> f, @f@8 -> f (fastcall keeps @f@8)."""
    if sym.startswith("@"):
        return sym[1:].split("@")[0], sym
    if sym.startswith("_"):
        c = sym[1:]
        return c.split("@")[0], c
    return None, None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nm", required=True)
    ap.add_argument("--dlltool", required=True)
    ap.add_argument("--headers", required=True)
    ap.add_argument("--php-tree")
    ap.add_argument("--cxx", help="the compiler, to find the system's import libraries")
    ap.add_argument("--cache", help="file keeping the scans of PHP and the system between runs")
    ap.add_argument("--crt", default="msvcrt", help="the C runtime the DLL links with")
    ap.add_argument("--dll", default="php5.dll")
    ap.add_argument("--def", dest="def_out", required=True)
    ap.add_argument("--lib", required=True)
    ap.add_argument("objects", nargs="+")
    a = ap.parse_args()

    # The scans depend on the staged headers, the tree's objects and the toolchain only,
    # not on our objects: they are kept between runs so that a rebuild stays quick.
    def mtime(path):
        return os.path.getmtime(path) if path and os.path.exists(path) else 0
    key = [mtime(__file__), os.path.abspath(a.headers), mtime(os.path.join(a.headers, "main", "php.h")),
           a.php_tree or "", mtime(os.path.join(a.php_tree or "", "Zend", "zend.o")), a.cxx or "", a.crt]
    cached = None
    if a.cache and os.path.exists(a.cache):
        try:
            with open(a.cache) as f:
                cached = json.load(f)
        except ValueError:   # cut short by an interrupted run: scan again
            cached = None
        if cached and cached.get("key") != key:
            cached = None
    if cached:
        exported, private = cached["exported"], set(cached["private"])
        linux = {n: tuple(v) for n, v in cached["linux"].items()}
        system = set(cached["system"])
    else:
        exported, private = scan_headers(a.headers)
        linux = scan_linux_objects(a.php_tree)
        system = system_imports(a.nm, a.cxx, a.crt)
        if a.cache:
            with open(a.cache + ".tmp", "w") as f:
                json.dump({"key": key, "exported": exported, "private": sorted(private),
                           "linux": linux, "system": sorted(system)}, f)
            os.replace(a.cache + ".tmp", a.cache)
    if len(exported) < 1000 or "zend_error" not in exported or "executor_globals" not in exported:
        sys.exit(f"php-imports: only {len(exported)} exported names found under {a.headers}; "
                 "are PHP's headers staged there?")
    hidden = {n for n, (_, h) in linux.items() if h} - set(exported)

    imports, unexported, plain_data = {}, set(), set()
    for sym in sorted(object_symbols(a.nm, a.objects)):
        via_import = sym.startswith("__imp_")
        name, def_name = base_name(sym[len("__imp_"):] if via_import else sym)
        if name is None:
            continue
        if via_import and name in system:
            continue
        if name in exported:
            is_data = linux[name][0] if name in linux else exported[name]
            if is_data and not via_import:
                plain_data.add(name)
            else:
                imports[def_name] = is_data
        elif name in private or name in hidden:
            unexported.add(name)

    problems = []
    if unexported:
        problems.append(f"these symbols of PHP are not exported by {a.dll} (declared without "
                        "ZEND_API/PHPAPI/TSRM_API/SAPI_API/CWD_API):\n    "
                        + "\n    ".join(sorted(unexported)))
    if plain_data:
        problems.append(f"these globals of {a.dll} are reached without dllimport (declare them "
                        "through PHP's headers, not by hand):\n    "
                        + "\n    ".join(sorted(plain_data)))
    if problems:
        sys.exit("php-imports: the DLL can not link against PHP for Windows:\n  "
                 + "\n  ".join(problems))

    lines = [f"; Generated by win32/php-imports.py: what our objects import from {a.dll}.",
             f"LIBRARY {a.dll}", "EXPORTS"]
    lines += [f"    {n}{' DATA' if d else ''}" for n, d in sorted(imports.items())]
    with open(a.def_out, "w") as f:
        f.write("\n".join(lines) + "\n")
    if os.path.exists(a.lib):
        os.remove(a.lib)
    subprocess.run([a.dlltool, "--dllname", a.dll, "--input-def", a.def_out,
                    "--output-lib", a.lib], check=True)
    data = sum(1 for d in imports.values() if d)
    print(f"php-imports: {len(imports)} imports from {a.dll} ({data} data)")


if __name__ == "__main__":
    main()
