#!/usr/bin/env python3
"""Writes lib/Tables.php of the parser library: the lexer's character classes and action
and goto tables in the manner of a generated parser (large constant arrays in a class, as
generated parsers keep theirs). The output is checked in; rerun after a change here.

  tables.py            rewrite bench/parser/lib/Tables.php
"""
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))


def array(vals, per=16, pad='    '):
    rows = [', '.join(str(v) for v in vals[i:i + per]) for i in range(0, len(vals), per)]
    return 'array(\n' + ''.join(pad + '    ' + row + ',\n' for row in rows) + pad + ')'


def char_class(c):
    ch = chr(c)
    if ch.isascii() and (ch.isalpha() or ch == '_'):
        return 1
    if ch.isascii() and ch.isdigit():
        return 2
    if ch in ' \t\r\n':
        return 3
    if ch in '+-*/%<>=!(){}[],;:.':
        return 4
    return {'"': 5, '#': 6}.get(ch, 0)


def source():
    r = random.Random(7)
    action = [r.randrange(-400, 2000) for _ in range(2400)]
    goto = [r.randrange(0, 300) for _ in range(800)]
    kinds = ['Program', 'FnDecl', 'Block', 'LetStmt', 'AssignStmt', 'IfStmt', 'WhileStmt', 'ReturnStmt',
             'ExprStmt', 'BinaryExpr', 'UnaryExpr', 'CallExpr', 'IndexExpr', 'MemberExpr', 'NameExpr',
             'NumberLit', 'StringLit', 'ConstLit', 'ListLit', 'MapLit']
    return '''<?php
namespace Qp;

// Tables in the manner of a generated parser: the lexer's character classes, and action
// and goto tables that the statistics mix into their checksum. Written by
// bench/parser/tables.py.
class Tables
{
    const C_OTHER = 0;
    const C_ALPHA = 1;
    const C_DIGIT = 2;
    const C_BLANK = 3;
    const C_PUNCT = 4;
    const C_QUOTE = 5;
    const C_HASH = 6;

    public static $charClass = %s;

    public static $kinds = array(%s);

    protected $action = %s;

    protected $goto = %s;

    public function mix($sum, $kind, $depth)
    {
        $a = $this->action[($sum + $depth * 7) %% %d];
        $g = $this->goto[($kind * 13 + $depth) %% %d];
        return ($sum * 33 + $a + $g) %% 1000003;
    }
}
''' % (array([char_class(c) for c in range(256)]), ', '.join("'%s'" % k for k in kinds),
       array(action), array(goto), len(action), len(goto))


if __name__ == '__main__':
    with open(os.path.join(HERE, 'lib', 'Tables.php'), 'w') as f:
        f.write(source())
