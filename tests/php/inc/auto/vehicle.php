<?php
abstract class Vehicle implements Describable {
    private static $made = 0;
    public function __construct() { self::$made++; }
    abstract public function wheels();
    public function describe() { return get_class($this) . ' with ' . $this->wheels() . ' wheels'; }
    public static function count() { return self::$made . ' made'; }
}
