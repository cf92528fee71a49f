<?php
// Magic methods: property access through __get/__set/__isset/__unset, calls through
// __call/__callStatic, __toString, __invoke, __clone and __destruct, and which method is
// the constructor when a class has both kinds.
class Bag {
    private $data = array();
    public $log = array();
    public function __get($k) { $this->log[] = "get $k"; return isset($this->data[$k]) ? $this->data[$k] : null; }
    public function __set($k, $v) { $this->log[] = "set $k"; $this->data[$k] = $v; }
    public function __isset($k) { return isset($this->data[$k]); }
    public function __unset($k) { $this->log[] = "unset $k"; unset($this->data[$k]); }
    public function __call($m, $args) { return "$m(" . implode(',', $args) . ')'; }
    public static function __callStatic($m, $args) { return "static $m(" . count($args) . ')'; }
    public function __toString() { return 'Bag of ' . count($this->data); }
    public function __invoke($x) { return "invoked with $x"; }
    public function __clone() { $this->log = array('cloned'); }
    public function __destruct() { echo "destroying bag with ", count($this->data), " items\n"; }
}

$b = new Bag;
$b->color = 'red';
$b->size = 3;
echo $b->color, ' ', isset($b->size) ? 'size set' : 'no size', ' ', isset($b->nope) ? '?' : 'no nope', "\n";
unset($b->size);
echo isset($b->size) ? '?' : 'size gone', ' ', implode(';', $b->log), "\n";
echo $b->paint('blue', 'green'), ' ', Bag::build(1, 2, 3), "\n";
echo "$b", ' ', strlen($b), ' ', $b('arg'), "\n";
$c = clone $b;
echo implode(';', $c->log), "\n";
unset($c);
echo "after unset\n";

class Both {
    public $how = 'none';
    function __construct() { $this->how = '__construct'; }
    function Both() { $this->how = 'old style'; }
}
class OldOnly {
    public $how = 'none';
    function OldOnly() { $this->how = 'old style only'; }
}
class ChildOfOld extends OldOnly {}
echo (new Both)->how, ' ', (new OldOnly)->how, ' ', (new ChildOfOld)->how, "\n";
class Stringy { function __toString() { return 'stringy'; } }
echo str_pad(new Stringy, 10, '.'), ' ', 'x' . new Stringy, "\n";
echo "end\n";
