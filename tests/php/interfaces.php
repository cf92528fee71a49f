<?php
// Interfaces: constants, an interface extending two others, a class implementing several,
// an interface from another file, instanceof and class_implements.
require_once __DIR__ . '/inc/iface.php';

interface Named { const PREFIX = 'name:'; function name(); }
interface Sized { function size(); }
interface Thing extends Named, Sized { function tag(); }

class Box implements Thing, Countable, Printable {
    private $items;
    function __construct(array $items) { $this->items = $items; }
    function name() { return self::PREFIX . 'box'; }
    function size() { return count($this->items); }
    function tag() { return strtoupper($this->name()); }
    function count() { return $this->size() * 10; }
    function show() { return 'Box[' . implode(',', $this->items) . ']'; }
}

$b = new Box(array('x', 'y', 'z'));
echo $b->name(), ' ', $b->size(), ' ', $b->tag(), ' ', count($b), ' ', $b->show(), "\n";
echo Thing::PREFIX, ' ', Box::PREFIX, ' ', Printable::STYLE, "\n";
foreach (array('Named', 'Sized', 'Thing', 'Countable', 'Printable', 'Traversable') as $i)
    echo $i, '=', $b instanceof $i ? 'yes' : 'no', ' ';
echo "\n";
$impl = class_implements($b);
ksort($impl);
echo implode(',', $impl), "\n";
echo interface_exists('Thing') ? 'Thing is an interface' : '?', ', ', class_exists('Thing') ? 'and a class' : 'not a class', "\n";
