<?php
// Static properties (shared with a parent, redeclared by a child) and static variables of
// functions and methods, whose initial values include arrays and constants.
class Counter {
    public static $count = 0;
    public static $log = array('start');
    protected static $step = 1;
    public static function hit() { self::$count += static::$step; self::$log[] = self::$count; return self::$count; }
    public function perCall() { static $calls = 0; return ++$calls; }
}
class Fast extends Counter {
    protected static $step = 5;
}
class Own extends Counter {
    public static $count = 100;
}

Counter::hit(); Fast::hit(); Fast::hit();
echo Counter::$count, ' ', Fast::$count, ' ', implode(',', Counter::$log), "\n";
Own::$count++;
echo Own::$count, ' ', Counter::$count, "\n";

$a = new Counter; $b = new Counter; $f = new Fast;
echo $a->perCall(), $a->perCall(), $b->perCall(), ' ', $f->perCall(), $f->perCall(), "\n";

function memo($k) {
    static $seen = array('init' => true), $n = E_ALL;
    $hit = isset($seen[$k]);
    $seen[$k] = true;
    return ($hit ? 'hit' : 'miss') . ':' . count($seen) . ':' . $n;
}
echo memo('a'), ' ', memo('b'), ' ', memo('a'), ' ', memo('init'), "\n";
