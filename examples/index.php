<?php
// The demo site's page: it includes its library, computes, and prints a checksum of what
// it computed so that a wrong answer shows.
require __DIR__ . '/lib/shapes.php';
require_once __DIR__ . '/lib/text.php';

$shapes = array(new Circle(1.5), new Rect(2, 3.5), new Circle(0.5));
$rows = array();
foreach ($shapes as $s) {
    $rows[] = array(get_class($s), $s->describe());
}
$page = qb_demo_table($rows);
$page .= "fib(20) = " . qb_demo_fib(20) . "\n";
$page .= "shapes made: " . Base::$made . "\n";

echo $page;
echo "checksum: ", md5($page), "\n";
echo "Quillbramble loaded: ", extension_loaded('Quillbramble') ? "yes" : "no", "\n";
