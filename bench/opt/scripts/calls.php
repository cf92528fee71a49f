<?php
// Calls: small functions called many times, defaults, references, statics and globals.
$calls = 0;
function clamp($v, $lo = 0, $hi = 100) { return $v < $lo ? $lo : ($v > $hi ? $hi : $v); }
function bump(&$x, $by = 1) { $x += $by; }
function counter() { static $n = 0; return ++$n; }
function tally() { global $calls; $calls++; }
$t = 0;
for ($i = 0; $i < 40000; $i++) {
    $t += clamp($i % 250 - 50);
    bump($t, 2);
    tally();
    if ($i % 4 == 0) counter();
    $t += abs(-$i % 3) + max($i % 11, 5);
}
echo $t, " ", $calls, " ", counter(), "\n";
