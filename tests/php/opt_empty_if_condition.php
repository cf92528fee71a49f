<?php
// The condition of an if whose branches are empty still runs: what it prints (a notice
// for an undefined variable or index, a warning for a division by zero) must be printed.
error_reporting(E_ALL);
function say($no, $message, $file, $line) {
    echo "error $no: $message on line $line\n";
    return true;
}
set_error_handler('say');
function run() {
    $z = 0;
    $a = array();
    if ($undefined) { }
    if ($a[1]) { } else { }
    if ((int)$a['k']) { }
    if (!$u) { } else { }
    if (1 % $z) { }
    echo "end\n";
}
run();
