#!/usr/bin/env python3
"""A generated code base for load and fault tests: many PHP files with functions and
classes that include each other, as a site's library has, and a page that uses them all.

Every file carries a version number, baked into three places that PHP reaches by
different roads: a constant the file's main code defines, a function's return value and
a class constant. The page prints, for every file, the three versions it saw and what the
file's function and class method computed; `expected_line` computes the same in Python,
so a response can be checked line by line: a wrong computation, a mix of two versions of
one file, or a version older than the one on disk all show.

  gensite.py DIR [--files N] [--seed S]     write the site into DIR (index.php, lib/)

Layout of DIR: index.php (the page), lib/m0.php ... lib/m<N-1>.php. File i's class
QbGen<i> extends QbGen<b> of file b = base(i) < i where base(i) exists, and file i
require_once's file b before it declares its class, so that the parent is bound at run
time; the page loads most classes through an autoloader and some files through
require_once, and calls every file's function and class.
"""
import hashlib
import os
import random
import sys

MOD = 1000003


def base_of(i):
    """The file whose class file i's class extends, or None."""
    if i == 0 or i % 5 == 0:
        return None
    return i // 2


def helpers_of(i, n, seed):
    """Files that file i require_once's beside its base (lower numbers only)."""
    if i < 2:
        return []
    rnd = random.Random(seed * 7919 + i)
    return sorted(set(rnd.randrange(0, i) for _ in range(2)))


def consts(i, v):
    a = (i * 7 + v * 13) % 101
    loops = 8 + i % 9
    b = v + i % 17
    c = (i * 31 + v) % 89 + 1
    return a, loops, b, c


def calc_function(i, v, x):
    """What qbgen<i>_calc($x) returns at version v (mirrors the PHP below)."""
    a, loops, b, _ = consts(i, v)
    s = a
    for k in range(loops):
        if k % 3 == 0:
            s = (s * 31 + k + x) % MOD
        elif k % 3 == 1:
            s = s ^ (k * b)
        else:
            s += len('q' * k) * 2 + 3 * 4
    r = (s % 97) % 4
    if r == 0:
        s += 1
    elif r == 1:
        s += v
    else:
        s += 2
    return s


def calc_method(i, versions, x, seed):
    """What (new QbGen<i>($seed))->calc($x) returns, given the class version of every
    file in its ancestry (`versions[j]`)."""
    b = base_of(i)
    r = calc_method(b, versions, x, seed) if b is not None else 0
    _, _, _, c = consts(i, versions[i])
    return (r * 7 + seed * c + versions[i] + len('QbGen%d' % i)) % MOD


def ancestry(i):
    out = [i]
    while base_of(out[-1]) is not None:
        out.append(base_of(out[-1]))
    return out


def expected_line(i, versions):
    """The page's line for file i when every file of its ancestry is at versions[j]."""
    v = versions[i]
    return 'm%d b%d f%d c%d %d %d' % (i, v, v, v, calc_function(i, v, 7),
                                      calc_method(i, versions, 3, i))


def file_source(i, v, n, seed):
    a, loops, b, c = consts(i, v)
    base = base_of(i)
    lines = ['<?php',
             '// Generated library file %d, version %d.' % (i, v),
             # the size changes with the version too, not only the modification time
             '// ' + 'v' * (v % 11)]
    if base is not None:
        lines.append("require_once __DIR__ . '/m%d.php';" % base)
    for h in helpers_of(i, n, seed):
        if h != base:
            lines.append("require_once __DIR__ . '/m%d.php';" % h)
    lines.append("if (!defined('QBGEN_V%d')) define('QBGEN_V%d', %d);" % (i, i, v))
    lines.append("$GLOBALS['qbgen_body'][%d] = %d;" % (i, v))
    lines.append('''
function qbgen%(i)d_calc($x) {
    $s = %(a)d;
    for ($k = 0; $k < %(loops)d; $k++) {
        if ($k %% 3 == 0) {
            $s = ($s * 31 + $k + $x) %% %(mod)d;
        } elseif ($k %% 3 == 1) {
            $s = $s ^ ($k * %(b)d);
        } else {
            $s += strlen(str_repeat('q', $k)) * 2 + 3 * 4;
        }
    }
    if (false) {
        $s = 0;
    }
    $w = array('a' => %(v)d, 'b' => $s %% 97);
    switch ($w['b'] %% 4) {
        case 0: $s += 1; break;
        case 1: $s += %(v)d; break;
        default: $s += 2;
    }
    return array(%(v)d, $s);
}
''' % dict(i=i, a=a, loops=loops, b=b, v=v, mod=MOD))
    if base is not None:
        lines.append('''class QbGen%(i)d extends QbGen%(base)d {
    const V = %(v)d;
    public static $made = 0;
    public function __construct($seed) {
        parent::__construct($seed + %(i)d);
        $this->seed = $seed;
        self::$made++;
    }
    public function calc($x) {
        $r = parent::calc($x);
        return ($r * 7 + $this->seed * %(c)d + self::V + strlen(__CLASS__)) %% %(mod)d;
    }
}''' % dict(i=i, base=base, v=v, c=c, mod=MOD))
    else:
        lines.append('''class QbGen%(i)d {
    const V = %(v)d;
    public static $made = 0;
    protected $seed;
    public function __construct($seed) {
        $this->seed = $seed;
        self::$made++;
    }
    public function calc($x) {
        $r = 0;
        return ($r * 7 + $this->seed * %(c)d + self::V + strlen(__CLASS__)) %% %(mod)d;
    }
}''' % dict(i=i, v=v, c=c, mod=MOD))
    return '\n'.join(lines) + '\n'


def index_source(n):
    return '''<?php
// Generated page: uses every library file and prints what each computed, with the
// versions it saw, and a checksum of all of it.
$GLOBALS['qbgen_body'] = array();
spl_autoload_register(function ($class) {
    if (preg_match('/^QbGen(\\d+)$/', $class, $m)) {
        require __DIR__ . '/lib/m' . $m[1] . '.php';
    }
});
// Some files come in by name, the rest through the autoloader.
for ($i = 0; $i < %(n)d; $i += 7) {
    require_once __DIR__ . '/lib/m' . $i . '.php';
}
$out = '';
for ($i = 0; $i < %(n)d; $i++) {
    $class = 'QbGen' . $i;
    $obj = new $class($i);
    $fn = 'qbgen' . $i . '_calc';
    list($fv, $fval) = $fn(7);
    $out .= sprintf("m%%d b%%d f%%d c%%d %%d %%d\\n", $i, $GLOBALS['qbgen_body'][$i], $fv,
                    constant($class . '::V'), $fval, $obj->calc(3));
}
echo $out;
echo "files ", count(get_included_files()), "\\n";
echo "sum ", md5($out), "\\n";
echo "end\\n";
''' % dict(n=n)


def check_page(body, n):
    """Parses a page. Returns (versions, problem): versions maps file -> version seen
    (None where the page is not whole); problem is None for a right page, else a text."""
    lines = body.split('\n')
    if len(lines) < n + 4 or lines[-1] != '' or lines[-2] != 'end':
        return None, 'not a whole page: %r' % body[-200:]
    rows = lines[:n]
    out = ''.join(r + '\n' for r in rows)
    if lines[n + 1] != 'sum ' + hashlib.md5(out.encode()).hexdigest():
        return None, 'checksum line does not match the lines: %r' % lines[n + 1]
    if lines[n] != 'files %d' % (n + 1):
        return None, 'included files: %r' % lines[n]
    versions = {}
    for i, row in enumerate(rows):
        parts = row.split(' ')
        if len(parts) != 6 or parts[0] != 'm%d' % i:
            return None, 'line %d malformed: %r' % (i, row)
        try:
            b, f, c = int(parts[1][1:]), int(parts[2][1:]), int(parts[3][1:])
        except ValueError:
            return None, 'line %d malformed: %r' % (i, row)
        if not (b == f == c):
            return None, 'file %d mixed versions: body %d, function %d, class %d' % (i, b, f, c)
        versions[i] = b
    for i, row in enumerate(rows):
        want = expected_line(i, versions)
        if row != want:
            return versions, 'file %d computed wrongly: got %r, want %r' % (i, row, want)
    return versions, None


def is_cut_page(body, n):
    """Is the body a right page cut short (what a client gets from a worker killed while
    it wrote the page out)? Every whole line must be right and in its place."""
    lines = body.split('\n')[:-1]          # the last piece is cut, or empty
    if len(lines) >= n + 3 and lines[n + 2] == 'end':
        return False                        # whole: not cut
    versions = {}
    for i, row in enumerate(lines[:n]):
        parts = row.split(' ')
        if len(parts) != 6 or parts[0] != 'm%d' % i:
            return False
        try:
            versions[i] = int(parts[1][1:])
        except ValueError:
            return False
        if row != expected_line(i, versions):
            return False
    for k, row in enumerate(lines[n:]):
        if row.split(' ')[0] != ('files', 'sum', 'end')[k]:
            return False
    return True


def lib_path(site, i):
    return os.path.join(site, 'lib', 'm%d.php' % i)


def write_file(path, text, min_mtime=None):
    """Replaces a file whole (a new file renamed over the old one), so that a reader sees
    the old file or the new one, never a part. With min_mtime, the new file's
    modification time (whole seconds) is at least that, so that it differs from the
    old one's even within the same second."""
    tmp = path + '.new%d' % os.getpid()
    with open(tmp, 'w') as f:
        f.write(text)
    if min_mtime is not None:
        st = os.stat(tmp)
        m = max(int(st.st_mtime), min_mtime)
        os.utime(tmp, (m, m))
    os.rename(tmp, path)


def generate(site, n, seed=1, version=1):
    os.makedirs(os.path.join(site, 'lib'), exist_ok=True)
    for i in range(n):
        write_file(lib_path(site, i), file_source(i, version, n, seed))
    write_file(os.path.join(site, 'index.php'), index_source(n))
    with open(os.path.join(site, 'site.txt'), 'w') as f:
        f.write('files %d\nseed %d\nversion %d\n' % (n, seed, version))


def main(argv):
    import argparse
    ap = argparse.ArgumentParser(description='Write a generated PHP code base.')
    ap.add_argument('dir')
    ap.add_argument('--files', type=int, default=200)
    ap.add_argument('--seed', type=int, default=1)
    args = ap.parse_args(argv)
    generate(args.dir, args.files, args.seed)
    print('gensite: %d files in %s' % (args.files, args.dir))


if __name__ == '__main__':
    main(sys.argv[1:])
