<?php
// The same file through include, include_once, require and require_once, more than once:
// it runs every time it is included, its return value comes back every time, and the
// _once forms run it only once.
$seen = array();
$r1 = include __DIR__ . '/inc/twice.php';
$r2 = include __DIR__ . '/inc/twice.php';
$r3 = require __DIR__ . '/inc/twice.php';
echo "returns: $r1 $r2 $r3\n";
echo 'count: ', count($seen), ' last: ', end($seen), "\n";

$o1 = include_once __DIR__ . '/inc/once.php';
$o2 = include_once __DIR__ . '/inc/once.php';
$o3 = require_once __DIR__ . '/inc/once.php';
echo 'once: ', var_export($o1, true), ' ', var_export($o2, true), ' ', var_export($o3, true), "\n";
echo once_helper(), "\n";

// include_once of a file already included with include: not run again
$t = include_once __DIR__ . '/inc/twice.php';
echo 'include_once after include: ', var_export($t, true), ' count ', count($seen), "\n";
$names = array_map('basename', get_included_files());
echo implode(' ', $names), "\n";
echo twice_helper(4), "\n";
