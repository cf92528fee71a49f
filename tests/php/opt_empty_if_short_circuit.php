<?php
// An if with empty branches whose condition is `a ?: b`: b runs only when a is false.
// Here a is true, so neither call nor increment on the right may happen.
function f() { echo "f called\n"; return 1; }
$s = 1;
$n = 0;
if (isset($s) ?: f()) { }
if ($s ?: ++$n) { }
echo "n=$n\n";
echo "end\n";
