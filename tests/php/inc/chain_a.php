<?php
class First {
    protected $name;
    private $hidden = 'first-private';
    public function __construct($name) { $this->name = $name; }
    public function describe() { return 'First:' . $this->name; }
    public function depth() { return 1; }
    private function secret() { return 'secret of ' . __CLASS__; }
    public function reveal() { return $this->secret() . ' / ' . $this->hidden; }
    public static function kind() { return 'first-kind'; }
}
