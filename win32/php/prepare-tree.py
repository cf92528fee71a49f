#!/usr/bin/env python3
"""Readies an unpacked PHP 5.4 tree for our mingw-w64 build of php5.dll (win32/php/Makefile).

PHP's Windows build runs configure.js under Windows Script Host and compiles with MSVC;
neither is used. What configure.js would generate we write ourselves, and the few spots
of the tree that only MSVC compiles are mended in place, each with a pattern that must
match (a tree that differs stops the build rather than compiling unmended). The tree is a
private copy in the engine's cache directory; nothing of it enters the project.

Generated:
  main/php_version.h             the release number we present (5.4.9 from a 5.4.6 tree)
  main/config.w32.h              win32/include/main/config.w32.h (the release's configuration
                                 that the extension DLL is also built with) + config.engine.h
  win32/wsyslog.h                the event log message ids that mc.exe makes from wsyslog.mc
  main/internal_functions.c      the table of built-in extensions
  ext/date/lib/timelib_config.h  as ext/date/config.w32 writes it
  <forwarders>/Winuser.h, ...    the SDK headers PHP includes with capitals; mingw's are
                                 lower case and Linux file names are case-sensitive

usage: prepare-tree.py --tree DIR --forwarders DIR --release N
"""
import argparse
import importlib.util
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
WIN32 = os.path.dirname(HERE)

# Built into php5.dll, in the order of their table; the directory of each and the name of
# its phpext_ pointer.
EXTENSIONS = (("ctype", "ext/ctype"), ("date", "ext/date"), ("ereg", "ext/ereg"),
              ("filter", "ext/filter"), ("hash", "ext/hash"), ("json", "ext/json"),
              ("pcre", "ext/pcre"), ("reflection", "ext/reflection"),
              ("session", "ext/session"), ("spl", "ext/spl"), ("standard", "ext/standard"),
              ("tokenizer", "ext/tokenizer"))

FORWARDERS = {
    "Winuser.h": "winuser.h", "Ws2tcpip.h": "ws2tcpip.h", "Wincrypt.h": "wincrypt.h",
    "WinBase.h": "winbase.h", "Winbase.h": "winbase.h", "Windns.h": "windns.h",
    "Sddl.h": "sddl.h",
}

# The mends that PHP's headers need for any mingw-w64 build, the extension DLL's included:
# one list, kept with the DLL's header staging.
_spec = importlib.util.spec_from_file_location("stage", os.path.join(WIN32, "stage-php-headers.py"))
_stage = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_stage)
HEADER_MENDS = _stage.MENDS

# (file, why, pattern, replacement): what only building PHP itself meets.
ENGINE_MENDS = [
    ("ext/standard/crypt_freesec.h",
     "u_char comes from the SDK's winsock headers under MSVC; mingw keeps it in _bsd_types.h",
     r'(?m)^(# include "win32/php_stdint.h")$',
     r'\1\n# ifdef __MINGW32__\n#  include <_bsd_types.h>\n# endif'),
    ("ext/hash/php_hash_types.h",
     "MSVC's i64 suffix for 64-bit constants; GCC spells it ULL",
     r"(?m)^#define L64\(x\) x##i64$",
     "#ifdef __MINGW32__\n#define L64(x) x##ULL\n#else\n#define L64(x) x##i64\n#endif"),
    ("ext/standard/dns_win32.c",
     "a stray space inside the header name, which MSVC forgives",
     r"#include <Winbase\.h >", "#include <Winbase.h>"),
]

WSYSLOG_H = """\
/* Event log message ids of PHP's syslog() on Windows: what mc.exe makes of
   win32/build/wsyslog.mc. An id is severity << 30 | id (facility 0, no customer bit). */
#ifndef QB_WSYSLOG_H
#define QB_WSYSLOG_H
#define PHP_SYSLOG_SUCCESS_TYPE ((DWORD)0x00000001L)
#define PHP_SYSLOG_INFO_TYPE ((DWORD)0x40000002L)
#define PHP_SYSLOG_WARNING_TYPE ((DWORD)0x80000003L)
#define PHP_SYSLOG_ERROR_TYPE ((DWORD)0xC0000004L)
#endif
"""


def read(path):
    with open(path, encoding="latin-1") as f:
        return f.read()


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="latin-1", newline="\n") as f:
        f.write(text)


def mend(tree, mends):
    for rel, why, pattern, repl in mends:
        path = os.path.join(tree, rel)
        text, n = re.subn(pattern, repl, read(path))
        if n == 0:
            sys.exit(f"prepare-tree: {rel}: the mingw mend found nothing to change ({why}); "
                     "this PHP tree differs from the one the mend was written for")
        write(path, text)


def version_h(tree, release):
    path = os.path.join(tree, "main", "php_version.h")
    text = read(path)
    major = int(re.search(r"PHP_MAJOR_VERSION (\d+)", text).group(1))
    minor = int(re.search(r"PHP_MINOR_VERSION (\d+)", text).group(1))
    if (major, minor) != (5, 4):
        sys.exit(f"prepare-tree: the tree is PHP {major}.{minor}, not 5.4")
    # As configure writes it on Unix; the id follows the numbers (the 5.4.6 tarball's own
    # file says 50405).
    write(path, "/* written by win32/php/prepare-tree.py */\n"
          f"#define PHP_MAJOR_VERSION {major}\n#define PHP_MINOR_VERSION {minor}\n"
          f"#define PHP_RELEASE_VERSION {release}\n#define PHP_EXTRA_VERSION \"\"\n"
          f"#define PHP_VERSION \"{major}.{minor}.{release}\"\n"
          f"#define PHP_VERSION_ID {major * 10000 + minor * 100 + release}\n")


def config_h(tree):
    ours = read(os.path.join(WIN32, "include", "main", "config.w32.h"))
    engine = read(os.path.join(HERE, "config.engine.h"))
    write(os.path.join(tree, "main", "config.w32.h"),
          "/* written by win32/php/prepare-tree.py from win32/include/main/config.w32.h and\n"
          "   win32/php/config.engine.h of Quillbramble */\n" + ours + "\n" + engine)


def internal_functions(tree):
    includes, ptrs = [], []
    for name, rel in EXTENSIONS:
        d = os.path.join(tree, rel)
        # The header that declares the module pointer, found as configure.js finds it.
        found = sorted(f for f in os.listdir(d) if f.endswith(".h") and "phpext_" in read(os.path.join(d, f)))
        if not found:
            sys.exit(f"prepare-tree: no header in {rel} declares phpext_{name}_ptr")
        includes += [f'#include "{rel}/{f}"' for f in found]
        ptrs.append(f"\tphpext_{name}_ptr,")
    write(os.path.join(tree, "main", "internal_functions.c"),
          "/* The extensions built into php5.dll; written by win32/php/prepare-tree.py. */\n"
          '#include "php.h"\n#include "php_main.h"\n#include "zend_modules.h"\n'
          '#include "zend_compile.h"\n#include <stdarg.h>\n#include <stdlib.h>\n#include <stdio.h>\n\n'
          + "\n".join(includes) + "\n\nstatic zend_module_entry *php_builtin_extensions[] = {\n"
          + "\n".join(ptrs) + "\n};\n\n"
          "#define EXTCOUNT (sizeof(php_builtin_extensions)/sizeof(zend_module_entry *))\n\n"
          "PHPAPI int php_register_internal_extensions(TSRMLS_D)\n{\n"
          "\treturn php_register_extensions(php_builtin_extensions, EXTCOUNT TSRMLS_CC);\n}\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tree", required=True)
    ap.add_argument("--forwarders", required=True)
    ap.add_argument("--release", type=int, required=True)
    a = ap.parse_args()
    if not os.path.isfile(os.path.join(a.tree, "main", "php.h")):
        sys.exit(f"prepare-tree: {a.tree} is not a PHP source tree (no main/php.h)")

    version_h(a.tree, a.release)
    mend(a.tree, HEADER_MENDS)
    mend(a.tree, ENGINE_MENDS)
    config_h(a.tree)
    write(os.path.join(a.tree, "win32", "wsyslog.h"), WSYSLOG_H)
    internal_functions(a.tree)
    write(os.path.join(a.tree, "ext", "date", "lib", "timelib_config.h"), '#include "config.w32.h"\n')
    for name, target in FORWARDERS.items():
        write(os.path.join(a.forwarders, name),
              f"/* PHP includes this SDK header as <{name}>; mingw-w64 names it <{target}>. */\n"
              f"#include <{target}>\n")


if __name__ == "__main__":
    main()
