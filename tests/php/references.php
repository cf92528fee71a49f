<?php
// References: aliases of variables and array elements, foreach by reference, reference
// parameters and returns, references kept in static variables, global and $GLOBALS.
$a = 1; $b = &$a; $b++;
echo $a, ' ', $b, "\n";

$arr = array(1, 2, 3);
foreach ($arr as &$v) $v *= 2;
unset($v);
echo implode(',', $arr), "\n";

$x = array('k' => array(1));
$ref = &$x['k'];
$ref[] = 2;
echo json_encode($x), "\n";

function &slot(array &$store, $key) { if (!isset($store[$key])) $store[$key] = 0; return $store[$key]; }
$store = array();
$s = &slot($store, 'hits'); $s += 5;
$t = &slot($store, 'hits'); $t++;
echo json_encode($store), "\n";

function swap(&$p, &$q) { list($p, $q) = array($q, $p); }
$m = 'left'; $n = 'right'; swap($m, $n);
echo "$m $n\n";

function &registry() { static $r = array(); return $r; }
$reg = &registry(); $reg['one'] = 1;
$reg2 = &registry(); $reg2['two'] = 2;
echo json_encode(registry()), "\n";

$g = 'global value';
function read_global() { global $g; $g .= ' changed'; return $GLOBALS['g']; }
echo read_global(), "\n";
function set_via_globals() { $GLOBALS['fresh'] = 'made in function'; }
set_via_globals();
echo $fresh, "\n";

$copy = $arr; $alias = &$arr; $alias[] = 99;
echo count($copy), ' ', count($arr), "\n";
$objs = array(new ArrayObject(array()), new ArrayObject(array()));
foreach ($objs as $o) $o['touched'] = true;
echo isset($objs[1]['touched']) ? 'objects are handles' : '?', "\n";
