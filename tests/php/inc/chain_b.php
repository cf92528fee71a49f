<?php
class Second extends First {
    public function describe() { return 'Second>' . parent::describe(); }
    public function depth() { return parent::depth() + 1; }
    public static function kind() { return 'second-kind'; }
}
