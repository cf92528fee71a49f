<?php
abstract class Animal {
    public static $created = 0;
    private $name;
    public function __construct($name) { $this->name = $name; self::$created++; }
    abstract protected function sound();
    public function speak() { return $this->name . ' says ' . $this->sound(); }
}
