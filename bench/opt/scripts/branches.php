<?php
// Conditions: short-circuit operators, ternaries, ?:, isset and empty in hot loops.
$data = array();
for ($i = 0; $i < 2000; $i++) {
    if ($i % 3) $data[$i] = $i % 7 ? $i : 0;
}
$a = 0; $b = 0; $c = 0;
for ($r = 0; $r < 20; $r++) {
    for ($i = 0; $i < 2000; $i++) {
        $v = isset($data[$i]) ? $data[$i] : null;
        if ($v && ($v % 2 == 0 || $v % 5 == 0) && !empty($data[$i])) $a++;
        $w = $v ?: -1;
        $b += ($w > 0 and $w < 1000) ? 1 : 0;
        if (!isset($data[$i]) || empty($data[$i])) $c++;
    }
}
echo "$a $b $c\n";
