<?php
class RoomArray extends ArrayObject {
    const MINE = 'mine';
    public $extra = 'extra';
    public static $made = 0;
    public function __construct($a) { parent::__construct($a, self::ARRAY_AS_PROPS); self::$made++; }
}
class RoomError extends Exception {
    const KIND = 'room';
    protected $code = 7;
    public $more = array(1, 2);
}
class RoomCount extends RoomBase implements Countable {
    const C11 = 'c11';
    public function count() { return 11; }
}
