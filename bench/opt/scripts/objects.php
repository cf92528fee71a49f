<?php
// Objects: construction, properties, method calls, inheritance, static members.
class Vec {
    public $x, $y;
    static $made = 0;
    function __construct($x, $y) { $this->x = $x; $this->y = $y; self::$made++; }
    function add(Vec $o) { return new Vec($this->x + $o->x, $this->y + $o->y); }
    function scale($k) { return new Vec($this->x * $k, $this->y * $k); }
    function len2() { return $this->x * $this->x + $this->y * $this->y; }
}
class Particle extends Vec {
    private $mass;
    function __construct($x, $y, $m) { parent::__construct($x, $y); $this->mass = $m; }
    function mass() { return $this->mass; }
    function len2() { return parent::len2() * $this->mass; }
}
$acc = new Vec(0, 0);
$e = 0;
for ($i = 0; $i < 20000; $i++) {
    $p = new Particle($i % 17, $i % 5, 1 + $i % 3);
    $acc = $acc->add($p->scale(2));
    $e += $p->len2() % 1000;
}
echo $acc->x, " ", $acc->y, " ", $e, " ", Vec::$made, "\n";
