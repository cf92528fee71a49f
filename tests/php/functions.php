<?php
// Functions: defaults, references, recursion, static variables, type hints, variadics by
// func_get_args, functions declared after their first call.
function add($a, $b = 10) { return $a + $b; }
function bump(&$n, $by = 1) { $n += $by; }
function fact($n) { return $n <= 1 ? 1 : $n * fact($n - 1); }
function counter() { static $calls = 0, $log = array(); $calls++; $log[] = $calls; return implode(',', $log); }
function total(array $xs) { $t = 0; foreach ($xs as $x) $t += $x; return $t; }
function all_args() { return func_num_args() . ':' . implode('|', func_get_args()); }
function with_const($s = PHP_EOL, $m = M_PI) { return strlen($s) . ' ' . round($m, 2); }

echo add(1), ' ', add(1, 2), "\n";
$n = 5; bump($n); bump($n, 10); echo $n, "\n";
echo fact(10), "\n";
echo counter(), ' ', counter(), ' ', counter(), "\n";
echo total(array(1, 2, 3, 4)), "\n";
echo all_args('a', 2, 3.5), "\n";
echo with_const(), "\n";
echo later(3), "\n";
function later($x) { return str_repeat('*', $x); }
echo function_exists('later') ? 'later exists' : 'no later', "\n";
echo implode(',', array_map('fact', range(1, 5))), "\n";
