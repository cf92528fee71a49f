<?php
// Loops: nested counting loops with arithmetic, conditions, break and continue.
$sum = 0;
for ($i = 0; $i < 300; $i++) {
    for ($j = 0; $j < 300; $j++) {
        if (($i + $j) % 7 == 0) continue;
        if ($j > $i + 150) break;
        $sum += ($i * $j) % 13;
        $sum = $sum & 0xFFFFFF;
    }
}
echo $sum, "\n";
$k = 0;
$n = 200000;
while ($k < $n) {
    $k++;
    if ($k % 3 == 0) { $sum -= 1; } else { $sum += 2; }
}
echo $sum, "\n";
$x = 0;
do {
    $x += 3;
} while ($x < 150000);
echo $x, "\n";
