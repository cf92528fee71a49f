<?php
// Included by interned.php: its strings are served from the image, where the request
// shares them with the executor instead of copying them.
class Shelf {
    const LABEL = 'label';
    const CHILD = 'child';
    public $title = 'title';
    public $tags = array('tag' => 'first');
    public static $shared = 'shared';
    public static $byName = array('name' => 'value');
    private $secret = 'secret';
    public function secret() { return $this->secret; }
    public function rename() { $this->secret[0] = 'S'; return $this->secret; }
}
function shelf_word() { return 'word'; }
function shelf_counter() {
    static $count = 'count';
    $count .= '+';
    return $count;
}
function shelf_append(&$s) { $s .= '-ref'; }
function shelf_keys() { return array('alpha' => 'a', 'beta' => 'b'); }
