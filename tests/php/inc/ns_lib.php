<?php
namespace App\Util\Strings {
    function shout($s) { return strtoupper($s) . '!'; }
}

namespace App\Util {
    const VERSION = '1.2';
    function shout($s) { return Strings\shout($s) . '?'; }
    class Box extends \ArrayObject {
        private $n;
        public function __construct($n) { parent::__construct(range(1, $n)); $this->n = $n; }
        public static function make($n) { return new static($n); }
        public function describe() { return __CLASS__ . ' of ' . $this->n; }
        public function __toString() { return "Box($this->n)"; }
    }
}
