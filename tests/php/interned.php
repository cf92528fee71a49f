<?php
// The literals, keys and names of a cached script are shared with the executor (PHP
// takes the segment's strings for interned): whatever a request does with them — appends,
// writes by offset, changes through references, keys built from them, constants and
// properties changed — the next request sees them as compiled. The corpus serves every
// script warm many times, each request printing what it must print from the start.
require __DIR__ . '/inc/interned_lib.php';

$a = 'literal';
$b = $a;
$a .= '-appended';
echo $a, ' ', $b, ' ', 'literal', "\n";

$o = 'offset';
$o[0] = 'O';
$p = shelf_word();
$p[3] = 'D';
$inc = 'Az';
$inc++;
echo $o, ' ', $p, ' ', shelf_word(), ' ', $inc, ' ', 'Az', "\n";

// keys taken from literals and from variables holding them, looked up both ways
$k = 'key';
$arr = array($k => 1, 'other' => 2);
$arr[$k] += 10;
$byVar = array();
$byVar[$k] = 'v';
$dyn = array();
foreach (shelf_keys() as $name => $letter) $dyn[$name] = $letter . $letter;
echo json_encode($arr), ' ', isset($byVar['key']) ? 'found' : 'lost', ' ', json_encode($dyn),
     ' ', isset($dyn['alpha'], $dyn['beta']) ? 'found' : 'lost', "\n";
$$k = 'variable named by a literal';
echo $key, ' ', compact('k', 'key') === array('k' => 'key', 'key' => 'variable named by a literal') ? 'same' : 'differs', "\n";

$r = 'by reference';
shelf_append($r);
$keys = array_keys(get_defined_vars());
$seen = array_flip($keys);
echo $r, ' ', isset($seen['r'], $seen['arr']) ? 'vars found' : 'vars lost', "\n";

define('INTERNED_NAME', 'defined');
$d = INTERNED_NAME;
$d .= '!';
$d[0] = 'D';
echo INTERNED_NAME, ' ', $d, ' ', constant('INTERNED_NAME'), "\n";

// a class constant, defaults and statics of a cached class, changed in this request
$shelf = new Shelf;
$label = Shelf::LABEL;
$label .= '*';
$shelf->title .= ' changed';
$shelf->tags['tag'] .= ' changed';
$shelf->tags['new'] = Shelf::CHILD;
Shelf::$shared .= ' changed';
Shelf::$byName['name'] = strtoupper(Shelf::$byName['name']);
$fresh = new Shelf;
echo Shelf::LABEL, ' ', $label, ' ', $shelf->title, ' ', $fresh->title, ' ', json_encode($fresh->tags), "\n";
echo Shelf::$shared, ' ', json_encode(Shelf::$byName), ' ', $shelf->rename(), ' ', $fresh->secret(), "\n";
$props = array();
foreach (get_object_vars($fresh) as $name => $value) $props[$name] = is_array($value) ? count($value) : $value;
echo json_encode($props), ' ', isset($props['title'], $props['tags']) ? 'found' : 'lost', "\n";
echo shelf_counter(), ' ', shelf_counter(), "\n";

// strings the request makes itself are its own
$made = str_repeat('m', 3) . 'ade';
$made[0] = 'M';
$evald = eval('return "eval" . "\'d";');
echo $made, ' ', $evald, ' ', eval('return "eval\'d";') === $evald ? 'equal' : 'differs', "\n";
