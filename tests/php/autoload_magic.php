<?php
// The old __autoload function: loading a class, then its parent while the child's
// declaration binds.
function __autoload($class) {
    echo "[autoload $class]";
    require __DIR__ . '/inc/auto/' . strtolower($class) . '.php';
}
$t = new Truck();
echo "\n", get_parent_class($t), ' ', $t->wheels(), "\n";
echo implode(',', class_implements('Truck')), "\n";
