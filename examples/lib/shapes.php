<?php
// A few classes with inheritance, interfaces and static state, as a site's library has.
interface Shape { public function area(); }

abstract class Base implements Shape {
    public static $made = 0;
    protected $name;
    public function __construct($name) { $this->name = $name; self::$made++; }
    public function describe() { return sprintf("%s with area %.2f", $this->name, $this->area()); }
}

class Circle extends Base {
    const PI = 3.14159265;
    private $r;
    public function __construct($r) { parent::__construct('circle'); $this->r = $r; }
    public function area() { return self::PI * $this->r * $this->r; }
}

class Rect extends Base {
    private $w, $h;
    public function __construct($w, $h) { parent::__construct('rect'); $this->w = $w; $this->h = $h; }
    public function area() { return $this->w * $this->h; }
}
