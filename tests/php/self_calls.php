<?php
// Functions calling themselves: the optimizer makes such a call a DO_FCALL by the
// function's name. Declared at the top, inside another function, conditionally; with
// arguments fetched for the call, with side effects, with nested calls; a closure and
// create_function's body, whose names are not theirs; an exception thrown by an argument.
function fibo_r($n) { return ($n < 2) ? 1 : fibo_r($n - 2) + FIBO_R($n - 1); }
function Ack($m, $n) {
    if ($m == 0) return $n + 1;
    if ($n == 0) return Ack($m - 1, 1);
    return ack($m - 1, Ack($m, ($n - 1)));
}
function trail($s, $n) {
    static $calls = 0;
    if ($n == 0) {
        $t = debug_backtrace();
        echo count($t), ' ', $t[1]['function'], ' ', implode('|', $t[1]['args']), "\n";
        return $s . '/' . implode(',', func_get_args());
    }
    $a = array($n => 'a' . $n, 'k' => array('z' => $n * 10));
    $o = new stdClass;
    $o->p = $n;
    return trail($a[$n] . $o->p, $n - 1, $o->p, ++$calls, strlen($a[$n]), $calls++, $a['k']['z']);
}
function by_ref(&$acc, $n) { $acc[] = $n; if ($n) by_ref($acc, $n - 1); return count($acc); }
function &by_ref_result($n) { static $log = array(); $log[] = $n; if ($n) by_ref_result($n - 1); return $log; }
function outer($n) {
    if (!function_exists('inner')) {
        function inner($n, $o) { return $n > 0 ? inner($o->twice($n) - $n - 1, $o) . $n : '.'; }
    }
    return inner($n, new Doubler);
}
class Doubler { function twice($x) { return $x * 2; } }
if (!function_exists('cond')) {
    function cond($n) { return $n ? cond($n - 1) + $n : 0; }
}
function thrower($n) { if ($n == 2) throw new Exception("at $n"); return $n; }
function guarded($n) {
    try {
        return guarded(thrower($n) + 1);
    } catch (Exception $e) {
        return $e->getMessage() . ' ' . count(debug_backtrace());
    }
}
$lambda = create_function('$n', 'return $n ? $n . "," : "l";');
$closure = function ($n) use (&$closure) { return $n ? $closure($n - 1) . $n : 'c'; };

echo fibo_r(12), ' ', Ack(2, 3), "\n";
echo trail('', 3), "\n";
$list = array();
echo by_ref($list, 3), ' ', implode(',', $list), "\n";
$log = &by_ref_result(2);
echo implode(',', $log), "\n";
echo outer(3), ' ', outer(4), ' ', cond(5), "\n";
echo guarded(0), "\n";
echo $lambda(3), ' ', $closure(3), "\n";
