<?php
// Arrays: filling, reading by key, foreach, sorting, counting and membership.
$a = array();
for ($i = 0; $i < 20000; $i++) {
    $a[] = ($i * 7919) % 10007;
}
$h = array();
foreach ($a as $k => $v) {
    $key = 'k' . ($v % 500);
    if (isset($h[$key])) {
        $h[$key] += $v;
    } else {
        $h[$key] = $v;
    }
}
sort($a);
$total = 0;
for ($i = 0; $i < count($a); $i += 3) {
    $total += $a[$i];
}
$hits = 0;
for ($i = 0; $i < 300; $i++) {
    if (in_array($i * 3, $a)) $hits++;
}
echo count($h), " ", $total, " ", $hits, " ", array_sum($h), "\n";
$m = array();
for ($i = 0; $i < 60; $i++) {
    for ($j = 0; $j < 60; $j++) {
        $m[$i][$j] = $i ^ $j;
    }
}
$t = 0;
for ($i = 0; $i < 60; $i++) {
    for ($j = 0; $j < 60; $j++) {
        $t += $m[$j][$i];
    }
}
echo $t, "\n";
