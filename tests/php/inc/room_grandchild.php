<?php
class RoomGrand extends RoomChild {
    const C0 = 'grand-c0';
    public $r = array(self::C10, parent::C3);
    public function m11() { return 'grand:' . parent::m11(); }
    public function m10() { return 'grand-' . parent::m10(); }
}
