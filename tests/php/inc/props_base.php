<?php
// The parent of class_tables.php's classes, in a file of its own so that the children's
// declarations bind to a class restored from another image.
class PropsBase {
    const TAGS = 'base';
    public static $made = 0;
    public static $registry = array();
    public $name = 'base';
    protected $guarded = array('a' => 1, 'b' => array(2, 3));
    private $secret = 'base-secret';

    public function __construct($name) {
        $this->name = $name;
        self::$made++;
        self::$registry[] = $this;
    }
    public function secret() { return $this->secret; }
}

class PropsFailure extends Exception {
    protected $detail = 'none';
    public function __construct($message, $detail) {
        parent::__construct($message, 7);
        $this->detail = $detail;
    }
    public function detail() { return $this->detail; }
}
