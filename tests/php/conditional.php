<?php
// Declarations that PHP binds when the code runs: functions and classes inside if/else,
// inside function bodies, a class extending a conditionally declared one, and the same
// names chosen by a condition.
$mode = count($argv = array(1, 2)) > 1 ? 'two' : 'one';

if ($mode === 'two') {
    function pick() { return 'picked two'; }
    class Impl { function who() { return 'Impl two'; } }
} else {
    function pick() { return 'picked one'; }
    class Impl { function who() { return 'Impl one'; } }
}
echo pick(), ' ', (new Impl)->who(), "\n";

if (!class_exists('Base')) {
    class Base { function hello() { return 'base hello'; } }
}
if (true) {
    class Derived extends Base { function hello() { return 'derived ' . parent::hello(); } }
}
$d = new Derived;
echo $d->hello(), "\n";

function declare_inner() {
    function inner() { return 'inner declared'; }
    class InnerClass { const V = 'inner class'; }
}
echo function_exists('inner') ? 'inner early' : 'inner not yet', "\n";
declare_inner();
echo inner(), ' ', InnerClass::V, "\n";

echo function_exists('never') ? 'never exists' : 'never not declared', "\n";
if (false) { function never() {} }
require __DIR__ . '/inc/conditional_lib.php';
echo lib_value(), ' ', class_exists('LibClass') ? (new LibClass)->v() : 'no LibClass', "\n";
