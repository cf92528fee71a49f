<?php
class Third extends Second {
    private $hidden = 'third-private';
    public function depth() { return parent::depth() + 1; }
}
