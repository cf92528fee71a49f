#!/usr/bin/env python3
"""Random PHP 5.4 programs for differential runs of the optimizer.

  phpgen.py SEED [--size N] [--no-notices]    print the program of SEED

A program is a set of user functions followed by main code. It is deterministic, ends
(every loop is counted by a variable that only its header changes, recursion goes down
by one towards a base case, calls go only to functions declared before the caller, and a
cost budget bounds how often a call site multiplies the work), and prints every value it
computes, through var_dump or echo with a separator, so that a wrong rewrite shows in the
output. One statement per line, and every block closes on a line of its own, so that the
runner's reducer can take lines and whole blocks away.

What it may not do, because PHP stops with a fatal error rather than printing: arithmetic
on arrays, `~` of a boolean or null, `[]` on a string, objects in string context,
throwing outside a try. So variables have a kind: scalar ($sN, $gN, parameters) or array
($aN), and array elements are scalars; a scalar may be an int, float, string, bool or
null, and an array variable is never unset.
"""
import argparse
import random
import sys

STRINGS = ['', '0', '1', '12', '-7', '3.5', '1e3', ' 5', '5 ', 'abc', 'a1', 'Z', '0x1A',
           '007', 'true', 'null', ' ', 'x y', "it's", 'a"b', '\\\\', '$x', 'zz9']
INTS = [0, 1, -1, 2, 3, 7, 10, 42, -100, 255, 1000, 65536, 2147483647, -2147483648,
        2147483646, 1073741824]
FLOATS = ['0.0', '1.5', '-2.25', '0.1', '3.0', '1e10', '-0.5', '2.5e-3', '1.0E+25', '7.0']
KEYS_INT = [0, 1, 2, 3, 5, -1]
KEYS_STR = ['a', 'b', 'k', '1', '01', 'x y', '']
BUILTINS_SCALAR1 = ['strlen', 'abs', 'intval', 'strtoupper', 'strrev', 'trim', 'gettype',
                    'is_numeric', 'is_int', 'is_string', 'floatval', 'boolval_'
                    , 'ord', 'strval', 'is_null', 'ucfirst']


def php_str(s, quote="'"):
    if quote == "'":
        return "'" + s.replace('\\', '\\\\').replace("'", "\\'") + "'"
    out = []
    for ch in s:
        if ch in '\\"$':
            out.append('\\' + ch)
        else:
            out.append(ch)
    return '"' + ''.join(out) + '"'


class Scope:
    """Names a body may use: scalars, arrays, loop counters in use, and where it is."""

    def __init__(self, scalars, arrays, func=None):
        self.scalars = list(scalars)
        self.arrays = list(arrays)
        self.func = func          # the Func being written, or None for main code
        self.loop_depth = 0       # loops (and switches) around the current statement
        self.real_loops = 0       # loops only
        self.in_try = 0
        self.counter = 0          # next loop counter name
        self.mult = 1             # how many times the current statement runs per call


class Func:
    def __init__(self, name, params, recursive, may_throw):
        self.name = name
        self.params = params      # [(name, default or None, by_ref)]
        self.recursive = recursive
        self.may_throw = may_throw
        self.cost = 1


class Gen:
    def __init__(self, seed, size, notices=True):
        self.notices = notices
        self.r = random.Random(seed)
        self.size = size
        self.lines = []
        self.funcs = []
        self.label = 0
        self.indent = 0

    # ---- output -------------------------------------------------------------------
    def emit(self, text):
        self.lines.append('    ' * self.indent + text)

    def tag(self):
        self.label += 1
        return 'L%d' % self.label

    def dump(self, expr):
        self.emit('echo "%s: "; var_dump(%s);' % (self.tag(), expr))

    def chance(self, p):
        return self.r.random() < p

    # ---- values ---------------------------------------------------------------------
    def lit_scalar(self):
        c = self.r.randrange(9)
        if c <= 2:
            return str(self.r.choice(INTS))
        if c == 3:
            return self.r.choice(FLOATS)
        if c <= 5:
            return php_str(self.r.choice(STRINGS))
        if c == 6:
            return self.r.choice(['true', 'false'])
        if c == 7:
            return 'null'
        return self.r.choice(['PHP_INT_MAX', '-PHP_INT_MAX - 1', 'PHP_EOL', 'M_PI',
                              'E_ALL', 'PHP_INT_SIZE', '"\\x41\\t"'])

    def plain_literal(self):
        """A literal that a parameter's default may be: no constant expressions."""
        v = self.lit_scalar()
        while ' ' in v and not v.startswith("'"):
            v = self.lit_scalar()
        return v

    def key(self):
        if self.chance(0.6):
            return str(self.r.choice(KEYS_INT))
        return php_str(self.r.choice(KEYS_STR))

    def array_lit(self, sc, depth):
        n = self.r.randrange(0, 5)
        items = []
        for _ in range(n):
            v = self.scalar(sc, depth + 1)
            if self.chance(0.5):
                items.append('%s => %s' % (self.key(), v))
            else:
                items.append(v)
        return 'array(%s)' % ', '.join(items)

    # ---- expressions ------------------------------------------------------------------
    def svar(self, sc):
        return self.r.choice(sc.scalars)

    def avar(self, sc):
        return self.r.choice(sc.arrays)

    def array_expr(self, sc, depth=0):
        c = self.r.randrange(8)
        if c <= 2 or depth > 3:
            return self.avar(sc)
        if c == 3:
            return self.array_lit(sc, depth)
        if c == 4:
            return '(%s + %s)' % (self.avar(sc), self.array_expr(sc, depth + 1))
        if c == 5:
            return 'array_slice(%s, %d, %d)' % (self.avar(sc), self.r.randrange(3),
                                                self.r.randrange(1, 4))
        if c == 6:
            return 'array_reverse(%s)' % self.avar(sc)
        return 'explode(%s, %s)' % (php_str(self.r.choice([',', ' ', '1'])),
                                     self.scalar(sc, depth + 1))

    def int_expr(self, sc, depth):
        """An expression that is an integer whatever its operands hold."""
        c = self.r.randrange(5)
        if c == 0:
            return '(int)%s' % self.atom(sc, depth)
        if c == 1:
            return 'strlen(%s)' % self.scalar(sc, depth + 1)
        if c == 2:
            return 'count(%s)' % self.avar(sc)
        if c == 3:
            return str(self.r.choice(INTS))
        return 'intval(%s)' % self.scalar(sc, depth + 1)

    def atom(self, sc, depth):
        c = self.r.randrange(10)
        if c <= 3:
            return self.svar(sc)
        if c <= 6:
            return self.lit_scalar()
        if c == 7:
            return '%s[%s]' % (self.avar(sc), self.key())
        if c == 8:
            return '(%s)' % self.scalar(sc, depth + 1)
        return 'count(%s)' % self.avar(sc)

    def call_expr(self, sc, depth):
        """A call of a user function that this body may call, or None."""
        if sc.func is not None and sc.func.recursive:
            return None
        options = []
        for f in self.funcs:
            if sc.func is not None and f is sc.func:
                continue
            if f.may_throw and not sc.in_try:
                continue
            if f.cost * sc.mult > self.budget_left(sc):
                continue
            options.append(f)
        if not options:
            return None
        f = self.r.choice(options)
        self.charge(sc, f.cost * sc.mult)
        args = []
        for i, (pname, default, by_ref) in enumerate(f.params):
            if default is not None and self.chance(0.4):
                break
            if by_ref:
                args.append(self.svar(sc))
            elif f.recursive and i == 0:
                args.append(str(self.r.randrange(0, 6)))
            else:
                args.append(self.scalar(sc, depth + 2))
        return '%s(%s)' % (f.name, ', '.join(args))

    def scalar(self, sc, depth=0):
        if depth > 3:
            return self.atom(sc, 9)
        c = self.r.randrange(34)
        sub = lambda: self.scalar(sc, depth + 1)
        if c <= 5:
            return self.atom(sc, depth)
        if c <= 8:
            op = self.r.choice(['+', '-', '*', '+', '-', '*', '/', '%'])
            if op in '/%' and self.chance(0.8):
                # mostly a divisor that is not zero
                return '(%s %s %s)' % (sub(), op, self.r.choice(['3', '7', '-2', '2.5', '16']))
            return '(%s %s %s)' % (sub(), op, sub())
        if c <= 10:
            return '(%s . %s)' % (sub(), sub())
        if c <= 13:
            op = self.r.choice(['==', '!=', '===', '!==', '<', '<=', '>', '>=', '<>'])
            if self.chance(0.15):
                return '(%s %s %s)' % (self.avar(sc), op, self.array_expr(sc, depth + 1))
            return '(%s %s %s)' % (sub(), op, sub())
        if c == 14:
            op = self.r.choice(['&&', '||', 'and', 'or', 'xor'])
            return '(%s %s %s)' % (sub(), op, sub())
        if c == 15:
            return '!%s' % self.atom(sc, depth)
        if c == 16:
            op = self.r.choice(['&', '|', '^'])
            return '(%s %s %s)' % (sub(), op, sub())
        if c == 17:
            op = self.r.choice(['<<', '>>'])
            return '(%s %s (%s & 7))' % (self.int_expr(sc, depth + 1), op,
                                        self.int_expr(sc, depth + 1))
        if c == 18:
            return '~%s' % self.int_expr(sc, depth + 1)
        if c == 19:
            return '(%s ? %s : %s)' % (sub(), sub(), sub())
        if c == 20:
            return '(%s ?: %s)' % (sub(), sub())
        if c == 21:
            cast = self.r.choice(['(int)', '(float)', '(string)', '(bool)', '(double)',
                                  '(integer)', '(boolean)'])
            return '%s%s' % (cast, self.atom(sc, depth))
        if c == 22:
            return '-(%s)' % self.atom(sc, depth)
        if c == 23:
            f = self.r.choice(BUILTINS_SCALAR1)
            if f == 'boolval_':
                return '(bool)%s' % self.atom(sc, depth)
            if f == 'ord':
                return 'ord(%s)' % sub()
            return '%s(%s)' % (f, sub())
        if c == 24:
            k = self.r.randrange(6)
            if k == 0:
                return 'str_repeat(%s, %d)' % (sub(), self.r.randrange(0, 4))
            if k == 1:
                return 'implode(%s, %s)' % (php_str(self.r.choice([',', '', '-', ' '])),
                                             self.avar(sc))
            if k == 2:
                return 'in_array(%s, %s%s)' % (sub(), self.avar(sc),
                                               ', true' if self.chance(0.3) else '')
            if k == 3:
                return 'substr(%s, %d, %d)' % (sub(), self.r.randrange(-2, 3),
                                               self.r.randrange(0, 5))
            if k == 4:
                return '%s(%s, %s)' % (self.r.choice(['max', 'min']), sub(), sub())
            return 'str_pad(%s, %d, %s)' % (sub(), self.r.randrange(0, 8),
                                            php_str(self.r.choice(['*', '-', 'ab'])))
        if c == 25:
            return 'isset(%s)' % self.r.choice([self.svar(sc), '%s[%s]' % (self.avar(sc), self.key()),
                                                 '%s, %s' % (self.svar(sc), self.svar(sc))])
        if c == 26:
            return 'empty(%s)' % self.r.choice([self.svar(sc), '%s[%s]' % (self.avar(sc), self.key()),
                                                 self.avar(sc)])
        if c == 27:
            # interpolation
            parts = [self.r.choice(['v=', 'x', '', ' ', '-'])]
            for _ in range(self.r.randrange(1, 4)):
                k = self.r.randrange(4)
                if k == 0:
                    parts.append('$' + self.svar(sc)[1:])
                elif k == 1:
                    parts.append('{' + self.svar(sc) + '}')
                elif k == 2:
                    a = self.avar(sc)
                    parts.append('{%s[%s]}' % (a, self.r.choice(['0', '1', "'a'", "'k'"])))
                else:
                    parts.append(self.r.choice(['|', ' and ', ':', '\\n', '\\t', '']))
            return '"%s"' % ''.join(parts)
        if c == 28:
            call = self.call_expr(sc, depth)
            if call:
                return call
            return self.atom(sc, depth)
        if c == 29:
            v = self.svar(sc)
            op = self.r.choice(['%s++', '++%s', '%s--', '--%s'])
            return '(' + op % v + ')'
        if c == 30:
            v = self.svar(sc)
            op = self.r.choice(['=', '+=', '.=', '-=', '*=', '|=', '^='])
            if op in ('=', '.='):
                return '(%s %s %s)' % (v, op, sub())
            return '(%s %s %s)' % (v, op, self.r.choice(['1', '2', '-3', '0.5', "'4'"]))
        if c == 31:
            return '"%s"' % self.r.choice(['abc', 'a\\tb', '\\x41\\102', '5', '', '1.5'])
        if c == 32:
            return '(%s . %s . %s)' % (sub(), php_str(self.r.choice(['', ',', ' | '])), sub())
        return '(%s + %s)' % (self.lit_scalar(), self.lit_scalar())

    # ---- cost ---------------------------------------------------------------------------
    def budget_left(self, sc):
        if sc.func is None:
            return 4000 - self.main_cost
        return 150 - sc.func.cost

    def charge(self, sc, n):
        if sc.func is None:
            self.main_cost += n
        else:
            sc.func.cost += n

    # ---- statements -----------------------------------------------------------------------
    def stmts(self, sc, n):
        for _ in range(n):
            self.stmt(sc)

    def stmt(self, sc):
        self.charge(sc, sc.mult)
        deep = sc.loop_depth >= 3 or self.indent > 6
        c = self.r.randrange(40 if not deep else 20)
        if c <= 4:
            v = self.svar(sc)
            self.emit('%s = %s;' % (v, self.scalar(sc)))
            self.dump(v)
        elif c <= 6:
            v = self.svar(sc)
            self.emit('%s .= %s;' % (v, self.scalar(sc)))
            self.emit('if (strlen(%s) > 60) %s = substr(%s, -20);' % (v, v, v))
            self.dump(v)
        elif c <= 8:
            self.dump(self.scalar(sc))
        elif c == 9:
            self.emit('echo %s, "|", %s, "\\n";' % (self.scalar(sc), self.scalar(sc)))
        elif c == 10:
            a = self.avar(sc)
            k = self.r.randrange(3)
            if k == 0:
                self.emit('%s[] = %s;' % (a, self.scalar(sc)))
            elif k == 1:
                self.emit('%s[%s] = %s;' % (a, self.key(), self.scalar(sc)))
            else:
                self.emit('%s = %s;' % (a, self.array_expr(sc)))
            self.emit('if (count(%s) > 6) %s = array_slice(%s, -3, 3, true);' % (a, a, a))
            self.dump(a)
        elif c == 11:
            k = self.r.randrange(4)
            if k == 0:
                v = self.svar(sc)
                self.emit('unset(%s);' % v)
            elif k == 1:
                a = self.avar(sc)
                self.emit('unset(%s[%s]);' % (a, self.key()))
            elif k == 2:
                v, w = self.svar(sc), self.svar(sc)
                if v != w:
                    self.emit('%s = &%s;' % (v, w))
                    self.emit('%s = %s;' % (w, self.scalar(sc)))
                    self.dump(v)
            else:
                a = self.avar(sc)
                self.emit('%s = &%s[%s];' % (self.svar(sc), a, self.key()))
                self.dump(a)
        elif c == 12:
            self.emit('echo "%s: ", %s ? "yes" : "no", "\\n";' % (self.tag(), self.scalar(sc)))
        elif c == 13:
            # heredoc
            self.emit('$h = <<<EOT')
            for _ in range(self.r.randrange(1, 3)):
                self.lines.append('h %s and {%s} / %s[0]' % (
                    self.svar(sc), self.svar(sc), self.avar(sc)))
            self.lines.append('EOT;')
            self.dump('$h')
        elif c == 14:
            call = self.call_expr(sc, 0)
            if call:
                self.dump(call)
            else:
                self.dump(self.scalar(sc))
        elif c == 15 and sc.real_loops:
            self.loop_jump(sc)
        elif c == 16 and sc.in_try:
            self.emit('if (%s) throw new %s(%s, %d);' % (
                self.scalar(sc), self.r.choice(['Exception', 'QbgErr', 'QbgSub']),
                self.scalar(sc), self.r.randrange(10)))
        elif c == 17:
            self.emit('printf("%%s|%%d|%%.3f\\n", %s, %s, %s);' % (
                self.scalar(sc), self.scalar(sc), self.scalar(sc)))
        elif c <= 19:
            self.emit('echo %s . "\\n";' % self.scalar(sc))
        elif c <= 23:
            self.if_stmt(sc)
        elif c <= 28:
            self.loop(sc)
        elif c <= 30:
            self.switch_stmt(sc)
        elif c <= 32:
            self.try_stmt(sc)
        elif c <= 34:
            self.foreach_stmt(sc)
        elif c <= 36:
            self.while_stmt(sc)
        elif c == 37 and sc.func is not None:
            self.emit('if (%s) return %s;' % (self.scalar(sc), self.scalar(sc)))
        else:
            self.dump('array(%s, %s)' % (self.scalar(sc), self.scalar(sc)))

    def body(self, sc, lo, hi):
        self.indent += 1
        self.stmts(sc, self.r.randrange(lo, hi + 1))
        self.indent -= 1

    def cond(self, sc):
        return self.scalar(sc)

    def if_stmt(self, sc):
        self.emit('if (%s) {' % self.cond(sc))
        self.body(sc, 1, 3)
        for _ in range(self.r.randrange(0, 3)):
            if self.chance(0.5):
                self.emit('} elseif (%s) {' % self.cond(sc))
            else:
                self.emit('} else if (%s) {' % self.cond(sc))
            self.body(sc, 1, 2)
        if self.chance(0.5):
            self.emit('} else {')
            self.body(sc, 1, 2)
        self.emit('}')

    def loop_jump(self, sc):
        word = self.r.choice(['break', 'continue'])
        level = 2 if sc.loop_depth >= 2 and self.chance(0.4) else 1
        tail = ' %d' % level if level == 2 or self.chance(0.3) else ''
        self.emit('if (%s) { echo "%s %s\\n"; %s%s; }' % (self.cond(sc), word, self.tag(), word, tail))

    def enter_loop(self, sc, n):
        sc.loop_depth += 1
        sc.real_loops += 1
        old = sc.mult
        sc.mult *= n
        return old

    def leave_loop(self, sc, old):
        sc.loop_depth -= 1
        sc.real_loops -= 1
        sc.mult = old

    def counter(self, sc):
        sc.counter += 1
        return '$i%d' % sc.counter

    def loop(self, sc):
        n = self.r.randrange(0, 5)
        if sc.mult * max(n, 1) > 60:
            n = 1
        i = self.counter(sc)
        k = self.r.randrange(3)
        if k == 0:
            self.emit('for (%s = 0; %s < %d; %s++) {' % (i, i, n, i))
        elif k == 1:
            self.emit('for (%s = %d; %s > 0; --%s) {' % (i, n, i, i))
        else:
            self.emit('for (%s = 0, $t%s = 1; %s < %d; %s += 1, $t%s *= 2) {'
                      % (i, i[2:], i, n, i, i[2:]))
        old = self.enter_loop(sc, max(n, 1))
        self.indent += 1
        self.emit('echo "%s ", %s, "\\n";' % (self.tag(), i))
        self.stmts(sc, self.r.randrange(1, 4))
        if self.chance(0.5):
            self.loop_jump(sc)
            self.stmts(sc, self.r.randrange(0, 2))
        self.indent -= 1
        self.leave_loop(sc, old)
        self.emit('}')

    def while_stmt(self, sc):
        n = self.r.randrange(0, 4)
        if sc.mult * max(n, 1) > 60:
            n = 1
        i = self.counter(sc)
        do = self.chance(0.4)
        self.emit('%s = %d;' % (i, n))
        self.emit('do {' if do else 'while (%s-- > 0) {' % i)
        old = self.enter_loop(sc, max(n, 1))
        self.indent += 1
        self.emit('echo "%s ", %s, "\\n";' % (self.tag(), i))
        self.stmts(sc, self.r.randrange(1, 3))
        if self.chance(0.5):
            self.loop_jump(sc)
        self.stmts(sc, self.r.randrange(0, 2))
        self.indent -= 1
        self.leave_loop(sc, old)
        self.emit('} while (%s-- > 0);' % i if do else '}')

    def foreach_stmt(self, sc):
        a = self.avar(sc)
        k, v = '$fk%d' % self.label, '$fv%d' % self.label
        self.label += 1
        by_ref = self.chance(0.2) and len(sc.arrays) > 1
        if self.chance(0.5):
            self.emit('foreach (%s as %s => %s%s) {' % (a, k, '&' if by_ref else '', v))
            show = '%s, "=", %s' % (k, v)
        else:
            self.emit('foreach (%s as %s%s) {' % (a, '&' if by_ref else '', v))
            show = v
        old = self.enter_loop(sc, 6)
        self.indent += 1
        self.emit('echo "%s ", %s, "\\n";' % (self.tag(), show))
        if by_ref:
            self.emit('%s = %s;' % (v, self.scalar(sc)))
        # the loop's own variables join the scalars while inside; the array itself is left
        # alone (appending to an array walked by reference would never end)
        sc.scalars.append(v)
        hidden = len(sc.arrays) > 1
        if hidden:
            sc.arrays.remove(a)
        self.stmts(sc, self.r.randrange(0, 3))
        if self.chance(0.5):
            self.loop_jump(sc)
        sc.scalars.remove(v)
        if hidden:
            sc.arrays.append(a)
        self.indent -= 1
        self.leave_loop(sc, old)
        self.emit('}')
        if by_ref:
            self.emit('unset(%s);' % v)
        self.dump(a)

    def switch_stmt(self, sc):
        self.emit('switch (%s) {' % self.scalar(sc))
        sc.loop_depth += 1
        self.indent += 1
        labels = set()
        for _ in range(self.r.randrange(1, 5)):
            lab = self.lit_scalar()
            if lab in labels:
                continue
            labels.add(lab)
            self.emit('case %s:' % lab)
            self.indent += 1
            self.emit('echo "%s case %s\\n";' % (self.tag(), lab.replace('"', '').replace('$', '')))
            self.stmts(sc, self.r.randrange(0, 2))
            if self.chance(0.6):
                self.emit(self.r.choice(['break;', 'break;', 'continue;'])
                          if not sc.real_loops else
                          self.r.choice(['break;', 'break;', 'continue 2;', 'break 2;']))
            self.indent -= 1
        if self.chance(0.6):
            self.emit('default:')
            self.indent += 1
            self.emit('echo "%s default\\n";' % self.tag())
            self.stmts(sc, self.r.randrange(0, 2))
            self.indent -= 1
        self.indent -= 1
        sc.loop_depth -= 1
        self.emit('}')

    def try_stmt(self, sc):
        self.emit('try {')
        sc.in_try += 1
        self.indent += 1
        self.stmts(sc, self.r.randrange(1, 4))
        if self.chance(0.4):
            self.emit('if (%s) throw new QbgSub("sub " . %s);' % (self.scalar(sc), self.scalar(sc)))
        self.indent -= 1
        sc.in_try -= 1
        classes = self.r.sample(['QbgSub', 'QbgErr', 'Exception'], self.r.randrange(1, 3))
        for cls in classes:
            self.emit('} catch (%s $e) {' % cls)
            self.indent += 1
            self.emit('echo "%s caught ", get_class($e), " ", $e->getMessage(), " ", $e->getCode(), "\\n";' % self.tag())
            self.stmts(sc, self.r.randrange(0, 2))
            self.indent -= 1
        if 'Exception' not in classes:
            self.emit('} catch (Exception $e) {')
            self.indent += 1
            self.emit('echo "%s other ", $e->getMessage(), "\\n";' % self.tag())
            self.indent -= 1
        self.emit('}')

    # ---- functions ----------------------------------------------------------------------
    def function(self, idx):
        kind = self.r.randrange(5)
        name = 'qbg_f%d' % idx
        if kind == 0:
            # recursion down to a base case; the call of itself sends its arguments in
            # one of several shapes (an element, a call nested in the argument, itself
            # nested, side effects read in order), or takes $acc by reference
            shape = self.r.randrange(5)
            by_ref = shape == 4
            f = Func(name, [('$n', None, False), ('$acc', None if by_ref else "''", by_ref)],
                     True, False)
            self.emit('function %s($n, %s) {' % (name, '&$acc' if by_ref else "$acc = ''"))
            sc = Scope(['$acc', '$s0', '$s1'], ['$a0'], f)
            base = Scope(['$acc', '$s0'], ['$a0'], f)
            # $n is read through a copy: only the recursive call counts it down
            step = Scope(['$acc', '$m', '$s1'], ['$a0'], f)
            self.indent += 1
            self.emit('$s0 = %s; $s1 = %s; $a0 = %s;' % (self.lit_scalar(), self.lit_scalar(),
                                                         self.array_lit(sc, 2)))
            self.emit('if ($n <= 0) return %s;' % self.scalar(base))
            self.emit('$m = $n;')
            self.emit('$acc = %s;' % self.scalar(step))
            self.emit('echo "%s ", $n, " ", $acc, " ", count(func_get_args()), " ", '
                      'count(debug_backtrace()), "\\n";' % self.tag())
            sep = php_str(self.r.choice(['.', 'r', '']))
            if shape == 1:
                self.emit("$a0['q'] = $acc . %s;" % sep)
                self.emit("return %s(($n - 1), $a0[strtolower('Q')]);" % name)
            elif shape == 2:
                self.emit('return %s(($n - 1), %s(0, $acc . %s));' % (name, name, sep))
            elif shape == 3:
                self.emit('$k = $n;')
                self.emit('return %s(--$k, $acc . $k . %s);' % (name, sep))
            elif shape == 4:
                self.emit('$acc .= %s;' % sep)
                self.emit('return %s(($n - 1), $acc);' % name)
            else:
                self.emit('return %s(($n - 1), $acc . %s);' % (name, sep))
            self.indent -= 1
            self.emit('}')
            f.cost = 24 if shape == 2 else 12
            self.funcs.append(f)
            return
        params = []
        plist = []
        for p in range(self.r.randrange(0, 4)):
            pname = '$p%d' % p
            by_ref = self.chance(0.2)
            default = None
            if params and params[-1][1] is not None or self.chance(0.35):
                default = self.plain_literal() if not by_ref else 'null'
            params.append((pname, default, by_ref))
            plist.append(('&' if by_ref else '') + pname + (' = ' + default if default else ''))
        may_throw = kind == 1
        f = Func(name, params, False, may_throw)
        self.emit('function %s(%s) {' % (name, ', '.join(plist)))
        scalars = [p[0] for p in params] + ['$s0', '$s1', '$s2']
        sc = Scope(scalars, ['$a0', '$a1'], f)
        self.indent += 1
        if self.chance(0.5):
            self.emit('static $st = 0, $sa = array();')
            self.emit('$st++; $sa[] = $st;')
            self.emit('echo "%s static ", $st, " ", count($sa), "\\n";' % self.tag())
            sc.scalars.append('$st')
            sc.arrays.append('$sa')
        if self.chance(0.5):
            self.emit('global $g0, $g1;')
            sc.scalars += ['$g0', '$g1']
        self.emit('$s0 = %s; $s1 = %s; $s2 = %s;' % (self.lit_scalar(), self.lit_scalar(),
                                                    self.lit_scalar()))
        self.emit('$a0 = %s; $a1 = %s;' % (self.array_lit(sc, 2), self.array_lit(sc, 2)))
        if may_throw:
            sc.in_try += 1   # it throws to its caller, which calls it only inside a try
            self.emit('if (%s) throw new QbgErr("from %s", %d);' % (self.scalar(sc), name, idx))
        if kind == 2 and idx > 0:
            inner = 'qbg_inner%d' % idx
            self.emit("if (!function_exists('%s')) {" % inner)
            self.indent += 1
            self.emit('function %s($x) { return $x . "%d"; }' % (inner, idx))
            self.indent -= 1
            self.emit('}')
            self.dump('%s(%s)' % (inner, self.svar(sc)))
        self.stmts(sc, self.r.randrange(1, 2 + self.size // 3))
        if any(p[2] for p in params):
            for p in params:
                if p[2]:
                    self.emit('%s = %s;' % (p[0], self.scalar(sc)))
        self.emit('return %s;' % self.scalar(sc))
        self.indent -= 1
        self.emit('}')
        self.funcs.append(f)

    def program(self):
        self.main_cost = 0
        self.lines.append('<?php')
        self.lines.append('error_reporting(%s);' % ('E_ALL' if self.notices else 'E_ALL & ~E_NOTICE'))
        self.lines.append('class QbgErr extends Exception {}')
        self.lines.append('class QbgSub extends QbgErr {}')
        for i in range(self.r.randrange(1, 2 + self.size // 2)):
            self.function(i)
        sc = Scope(['$s0', '$s1', '$s2', '$s3', '$g0', '$g1'], ['$a0', '$a1', '$a2'])
        for v in sc.scalars:
            self.emit('%s = %s;' % (v, self.lit_scalar()))
        for a in sc.arrays:
            self.emit('%s = %s;' % (a, self.array_lit(sc, 1)))
        self.stmts(sc, self.size * 3)
        self.emit('var_dump($s0, $s1, $s2, $s3, $g0, $g1, $a0, $a1, $a2);')
        self.emit('echo "end\\n";')
        return '\n'.join(self.lines) + '\n'


def generate(seed, size=8, notices=True):
    return Gen(seed, size, notices).program()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('seed', type=int)
    ap.add_argument('--size', type=int, default=8)
    ap.add_argument('--no-notices', action='store_true', help='programs that hide notices')
    a = ap.parse_args()
    sys.stdout.write(generate(a.seed, a.size, not a.no_notices))


if __name__ == '__main__':
    main()
