<?php
interface Printable {
    const STYLE = 'plain';
    public function show();
}
