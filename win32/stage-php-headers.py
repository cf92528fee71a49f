#!/usr/bin/env python3
"""Copies PHP's headers into the Windows build directory, mended for mingw-w64.

The tree we build against was configured for Linux and its Windows headers were written
for MSVC. We never edit the tree and never keep PHP's code in the project: the build
copies every header of the tree (main, Zend, TSRM, win32, ext) into one staging
directory and applies the few mingw mends below to the copies. The whole set is staged,
not just the mended files, because a quoted #include looks first in the including
file's own directory: an unmended Zend/zend_config.w32.h beside an unmended zend.h would
win over any mended copy elsewhere on the path.

Left out: the headers the Linux configure generated (they describe the wrong platform,
and an include of one on Windows should fail loudly) and any main/config.w32.h, which the
project supplies itself.

usage: stage-php-headers.py <php-tree> <stage-dir> <stamp-file>
"""
import os
import re
import shutil
import sys

DIRS = ("main", "Zend", "TSRM", "win32", "ext")

# Linux configure output, and the Windows configuration we write ourselves.
SKIP = {
    "main/php_config.h", "main/build-defs.h", "main/config.w32.h",
    "Zend/zend_config.h", "TSRM/tsrm_config.h",
}

# (file, why, pattern, replacement). Each pattern must match at least once, so that a
# tree that differs from the one these were written for stops the build instead of
# compiling with an unmended header.
MENDS = [
    ("Zend/zend.h",
     "__assume is an MSVC intrinsic; GCC says the same with __builtin_unreachable",
     r"__assume\(0\)", "__builtin_unreachable()"),
    ("Zend/zend_config.w32.h",
     "defining the keyword inline away turns mingw's inline C library functions into "
     "definitions in every object, and breaks C++ (inline namespaces)",
     r"(?m)^[ \t]*#[ \t]*define[ \t]+inline\b.*$", "/* inline kept for mingw */"),
    ("TSRM/tsrm_config.w32.h",
     "as in zend_config.w32.h",
     r"(?m)^[ \t]*#[ \t]*define[ \t]+inline\b.*$", "/* inline kept for mingw */"),
    ("main/win95nt.h",
     "mingw's <sys/types.h> already has pid_t (an int); a second typedef as long clashes",
     r"(?m)^[ \t]*typedef[ \t]+long[ \t]+pid_t[ \t]*;", "/* pid_t from <sys/types.h> */"),
    ("win32/php_stdint.h",
     "an MSVC-only stand-in for <stdint.h> that #errors elsewhere; mingw has the real one",
     r"(?s)\A.*\Z",
     "/* staged for mingw-w64: the C library's own headers */\n"
     "#ifndef QB_STAGED_PHP_STDINT_H\n#define QB_STAGED_PHP_STDINT_H\n"
     "#include <stdint.h>\n#include <inttypes.h>\n#endif\n"),
    ("win32/time.h",
     "mingw's <time.h> and <sys/time.h> already define struct timespec and timezone",
     r"(?s)(struct timezone \{.*?\};)", r"#ifndef __MINGW32__\n\1\n#endif"),
    ("win32/time.h",
     "as above",
     r"(?m)^#ifndef timespec$", "#if !defined(timespec) && !defined(__MINGW32__)"),
]


def stage(tree, out):
    copied = 0
    for top in DIRS:
        for root, _, files in os.walk(os.path.join(tree, top)):
            for name in files:
                if not name.endswith(".h"):
                    continue
                src = os.path.join(root, name)
                rel = os.path.relpath(src, tree).replace(os.sep, "/")
                if rel in SKIP:
                    continue
                dst = os.path.join(out, rel)
                os.makedirs(os.path.dirname(dst), exist_ok=True)
                shutil.copyfile(src, dst)
                copied += 1
    return copied


def mend(out):
    for rel, why, pattern, repl in MENDS:
        path = os.path.join(out, rel)
        with open(path, encoding="latin-1") as f:
            text = f.read()
        text, n = re.subn(pattern, repl, text)
        if n == 0:
            sys.exit(f"stage-php-headers: {rel}: the mingw mend found nothing to change "
                     f"({why}); this PHP tree differs from the one the mend was written for")
        with open(path, "w", encoding="latin-1") as f:
            f.write(text)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    tree, out, stamp = sys.argv[1:]
    if not os.path.isfile(os.path.join(tree, "main", "php.h")):
        sys.exit(f"stage-php-headers: {tree} is not a PHP source tree (no main/php.h)")
    if os.path.isdir(out):
        shutil.rmtree(out)
    n = stage(tree, out)
    mend(out)
    with open(stamp, "w") as f:
        f.write(f"{n} headers from {os.path.abspath(tree)}\n")


if __name__ == "__main__":
    main()
