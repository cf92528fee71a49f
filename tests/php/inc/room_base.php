<?php
// A parent with more of every member than a table's first size (eight) holds.
class RoomBase {
    const C0 = 'c0'; const C1 = 'c1'; const C2 = 'c2'; const C3 = 'c3'; const C4 = 'c4';
    const C5 = 'c5'; const C6 = 'c6'; const C7 = 'c7'; const C8 = 'c8'; const C9 = self::C0;
    public $p0 = 0; public $p1 = array(1); protected $p2 = 'two'; private $p3 = 3.5;
    public $p4 = null; public $p5 = self::C5; protected $p6 = array('k' => self::C6);
    private $p7 = 'seven'; public $p8 = true; public $p9 = 9;
    public static $s0 = 's0';
    protected static $s1 = array();
    private static $s2 = 2;
    public static $made = 0;

    public function __construct() { self::$made++; static::$s1[] = get_class($this); }
    public function m0() { return 'm0'; }
    public function m1() { return 'm1:' . $this->p3; }
    public function m2() { return 'm2:' . $this->p7; }
    public function m3() { return 'm3'; }
    public function m4() { return 'm4:' . self::$s2; }
    public function m5() { return 'm5:' . static::C0; }
    protected function m6() { return 'm6'; }
    private function m7() { return 'm7'; }
    public function m8() { return $this->m6() . '+' . $this->m7(); }
    public static function m9() { return 'm9:' . get_called_class(); }
    public function m10() { static $calls = 0; return 'm10:' . ++$calls; }
    public function m11() { return 'm11'; }
    public static function registry() { return implode(',', static::$s1); }
}
