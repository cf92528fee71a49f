<?php
// A chain of classes spread over three files: each file's classes extend the previous
// file's, and a class in this file extends the chain's end.
require __DIR__ . '/inc/chain_a.php';
require __DIR__ . '/inc/chain_b.php';
require __DIR__ . '/inc/chain_c.php';

final class Leaf extends Third {
    public function describe() { return 'Leaf(' . parent::describe() . ')'; }
}

$objs = array(new First('one'), new Second('two'), new Third('three'), new Leaf('four'));
foreach ($objs as $o) {
    echo get_class($o), ' < ', get_parent_class($o) ?: '-', ': ', $o->describe(), ' depth=', $o->depth(), "\n";
}
$leaf = $objs[3];
echo $leaf instanceof First ? 'leaf is First' : 'leaf is not First', "\n";
echo implode(' ', array_keys(class_parents($leaf))), "\n";
echo method_exists($leaf, 'secret') ? 'has secret' : 'no secret', ' ', is_callable(array($leaf, 'secret')) ? 'callable' : 'not callable', "\n";
echo $leaf->reveal(), "\n";
echo Second::kind(), ' ', Third::kind(), "\n";
