<?php
// Closures: use by value and by reference, closures returning closures, $this bound in a
// method, static closures, Closure::bind, closures as callbacks.
$base = 10;
$add = function ($x) use ($base) { return $x + $base; };
$base = 100;
echo $add(1), "\n";

$total = 0;
$acc = function ($x) use (&$total) { $total += $x; };
array_map($acc, array(1, 2, 3));
echo $total, "\n";

function make_multiplier($m) { return function ($x) use ($m) { return $x * $m; }; }
$triple = make_multiplier(3);
echo implode(',', array_map($triple, array(1, 2, 3))), "\n";

class Greeter {
    private $greeting = 'hi';
    public function greeter() {
        return function ($name) { return $this->greeting . ' ' . $name; };
    }
    public static function shouter() {
        return static function ($s) { return strtoupper($s) . '!'; };
    }
}
$g = new Greeter;
$f = $g->greeter();
echo $f('ann'), "\n";
$s = Greeter::shouter();
echo $s('hey'), "\n";

$peek = function () { return $this->greeting; };
$bound = Closure::bind($peek, $g, 'Greeter');
echo $bound(), "\n";

$counter = function () { static $n = 0; return ++$n; };
echo $counter(), $counter(), $counter(), "\n";
$list = array(5, 3, 9, 1);
usort($list, function ($a, $b) { return $b - $a; });
echo implode(' ', $list), "\n";
$compose = function ($f, $g) { return function ($x) use ($f, $g) { return $f($g($x)); }; };
$h = $compose($triple, $add);
echo $h(2), "\n";
