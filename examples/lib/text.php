<?php
// String building and arrays, the daily work of a page.
function qb_demo_table(array $rows) {
    $out = "";
    foreach ($rows as $i => $row) {
        $out .= str_pad($i, 3, ' ', STR_PAD_LEFT) . " | " . implode(" | ", $row) . "\n";
    }
    return $out;
}

function qb_demo_fib($n) { return $n < 2 ? $n : qb_demo_fib($n - 1) + qb_demo_fib($n - 2); }
