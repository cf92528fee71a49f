<?php
if (!function_exists('lib_value')) {
    function lib_value() { return 'lib value'; }
}
if (class_exists('Base')) {
    class LibClass extends Base { function v() { return 'LibClass ' . $this->hello(); } }
}
