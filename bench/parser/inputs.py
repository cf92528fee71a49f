#!/usr/bin/env python3
"""The inputs of the parser library's page (bench/parser/index.php): N programs in its
small language, generated from a seed, each a few kilobytes of functions, statements and
nested expressions.

  inputs.py DIR [--files N] [--seed S]     write DIR/p00.q ... into DIR
"""
import os
import random
import sys

OPS = ['+', '-', '*', '/', '%', '<', '<=', '>', '>=', '==', '!=', '&&', '||']
NAMES = ['a', 'b', 'count', 'total', 'item', 'node', 'left', 'right', 'acc', 'key', 'val']
CALLS = ['len', 'push', 'map', 'max', 'min', 'format', 'keys', 'get']


class Gen:
    def __init__(self, seed):
        self.r = random.Random(seed)

    def expr(self, depth):
        r = self.r
        if depth <= 0 or r.random() < 0.25:
            k = r.randrange(8)
            if k in (0, 6, 7):
                return str(r.randrange(1000))
            if k == 1:
                return '"%s"' % r.choice(['x', 'label', 'a b', 'q\\"t', 'line\\n'])
            if k == 2:
                return r.choice(['true', 'false', 'null'])
            return r.choice(NAMES)
        k = r.randrange(9)
        if k < 4:
            return '%s %s %s' % (self.expr(depth - 1), r.choice(OPS), self.expr(depth - 1))
        if k == 4:
            return '(%s)' % self.expr(depth - 1)
        if k == 5:
            args = ', '.join(self.expr(depth - 2) for _ in range(r.randrange(4)))
            return '%s(%s)' % (r.choice(CALLS), args)
        if k == 6:
            return '%s[%s].%s' % (r.choice(NAMES), self.expr(depth - 2), r.choice(NAMES))
        if k == 7:
            return '[%s]' % ', '.join(self.expr(depth - 2) for _ in range(r.randrange(1, 4)))
        return '{%s}' % ', '.join('"%s": %s' % (r.choice(NAMES), self.expr(depth - 2))
                                  for _ in range(r.randrange(1, 3)))

    def stmt(self, depth, pad):
        r = self.r
        k = r.randrange(8 if depth > 0 else 4)
        if k == 0:
            return '%slet %s = %s;\n' % (pad, r.choice(NAMES), self.expr(3))
        if k == 1:
            return '%s%s = %s;\n' % (pad, r.choice(NAMES), self.expr(3))
        if k == 2:
            e = self.expr(2)
            # a statement that opens with "{" is a block
            return '%s%s;\n' % (pad, '(%s)' % e if e.startswith('{') else e)
        if k == 3:
            return '%sreturn %s;\n' % (pad, self.expr(2))
        if k in (4, 5):
            out = '%sif (%s) %s' % (pad, self.expr(2), self.block(depth - 1, pad))
            if r.random() < 0.5:
                out = out.rstrip('\n') + ' else %s' % self.block(depth - 1, pad)
            return out
        if k == 6:
            return '%swhile (%s) %s' % (pad, self.expr(2), self.block(depth - 1, pad))
        return '%s# note %d\n' % (pad, r.randrange(100))

    def block(self, depth, pad):
        inner = pad + '    '
        body = ''.join(self.stmt(depth, inner) for _ in range(self.r.randrange(1, 4)))
        return '{\n%s%s}\n' % (body, pad)

    def program(self, size):
        out = ''
        n = 0
        while len(out) < size:
            params = ', '.join(self.r.sample(NAMES, self.r.randrange(4)))
            out += 'fn f%d(%s) %s\n' % (n, params, self.block(2, ''))
            n += 1
        return out


def generate(directory, files=50, seed=1, size=100):
    os.makedirs(directory, exist_ok=True)
    for i in range(files):
        with open(os.path.join(directory, 'p%02d.q' % i), 'w') as f:
            f.write(Gen(seed * 1000 + i).program(size))


def main(argv):
    import argparse
    ap = argparse.ArgumentParser(description='Write the parser page\'s inputs.')
    ap.add_argument('dir')
    ap.add_argument('--files', type=int, default=50)
    ap.add_argument('--seed', type=int, default=1)
    a = ap.parse_args(argv)
    generate(a.dir, a.files, a.seed)


if __name__ == '__main__':
    main(sys.argv[1:])
