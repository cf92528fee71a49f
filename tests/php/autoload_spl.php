<?php
// Classes loaded on demand by spl_autoload_register: a class whose parent and interface
// are loaded in turn, a static call and a constant that trigger loading, and a class the
// loader cannot find.
spl_autoload_register(function ($class) {
    $file = __DIR__ . '/inc/auto/' . strtolower(str_replace('\\', '_', $class)) . '.php';
    echo "[load $class]";
    if (is_file($file)) require $file;
});

$t = new Truck();
echo "\n", $t->wheels(), ' ', $t->describe(), "\n";
echo Vehicle::count(), "\n";
echo Registry::NAME, "\n";
echo class_exists('Missing') ? 'Missing found' : 'Missing not found', "\n";
echo class_exists('Garage', false) ? 'Garage loaded' : 'Garage not loaded', "\n";
$g = new Garage;
echo "\n", $g->park($t), "\n";
