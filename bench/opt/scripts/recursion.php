<?php
// Recursion: naive Fibonacci, Ackermann and a recursive tree walk.
function fib($n) {
    if ($n < 2) return $n;
    return fib($n - 1) + fib($n - 2);
}
function ack($m, $n) {
    if ($m == 0) return $n + 1;
    if ($n == 0) return ack($m - 1, 1);
    return ack($m - 1, ack($m, $n - 1));
}
function build($depth) {
    if ($depth == 0) return array();
    return array('l' => build($depth - 1), 'r' => build($depth - 1), 'v' => $depth);
}
function walk($t) {
    if (!isset($t['v'])) return 0;
    return $t['v'] + walk($t['l']) + walk($t['r']);
}
echo fib(22), "\n";
echo ack(2, 200), "\n";
echo walk(build(12)), "\n";
