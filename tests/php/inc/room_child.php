<?php
class RoomChild extends RoomBase {
    const C10 = 'c10';
    const C3 = 'child-c3';
    public $q = 'q';
    protected $p2 = 'child-two';
    private $p7 = 'child-seven';
    public static $made = 0;
    public static $s0 = 'child-s0';

    public function __construct() { parent::__construct(); self::$made++; }
    public function m3() { return 'child:' . parent::m3(); }
    public function m12() { return 'm12:' . $this->p2 . ':' . $this->p7; }
}
