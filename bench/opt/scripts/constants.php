<?php
// Code with constants and expressions the compiler could settle ahead: folded arithmetic,
// joined strings, conditions known in advance, casts of constants.
define('SCALE', 4);
$r = 0;
for ($i = 0; $i < 100000; $i++) {
    $r += 60 * 60 * 24 + $i;
    $r -= 1 + 2 + 3;
    if (true) { $r ^= 0x55; }
    if (false) { $r = 0; }
    $s = 'abc' . 'def' . 'ghi';
    $r += strlen($s) + (int)'12' + (2 << 3);
    $r &= 0xFFFFFFF;
    $z = (1 == 1) ? 'y' : 'n';
}
echo $r, $z, "\n";
