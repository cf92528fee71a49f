<?php
// String building: concatenation, .=, interpolation, heredoc and string functions.
$s = '';
for ($i = 0; $i < 30000; $i++) {
    $s .= 'item ' . $i . ', ';
}
echo strlen($s), "\n";
$parts = array();
for ($i = 0; $i < 10000; $i++) {
    $name = "name$i";
    $parts[] = "<li class=\"row{$i}\">$name: " . ($i * 2) . "</li>";
}
$html = implode("\n", $parts);
echo strlen($html), " ", md5($html), "\n";
$t = '';
for ($i = 0; $i < 3000; $i++) {
    $t = <<<EOT
<p>$i and {$parts[$i % 100]}</p>
EOT;
    $t .= str_repeat('-', $i % 5) . strtoupper(substr($t, 0, 3));
}
echo $t, "\n";
$csv = '';
for ($i = 0; $i < 5000; $i++) {
    $csv .= $i . ',' . ($i % 7) . ',' . "x" . "y" . "z" . "\n";
}
echo crc32($csv), "\n";
