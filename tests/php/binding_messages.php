<?php
// A message raised while a class binds to a parent that another script declared: PHP
// reports it at the child's file and at the class's last line, whether the child's script
// is compiled or served from the cache.
set_error_handler(function ($no, $msg, $file, $line) {
    echo "[$no] $msg in ", basename($file), ":$line\n";
    return true;
});
require __DIR__ . '/inc/binding_parent.php';
require __DIR__ . '/inc/binding_child.php';
$c = new BindingChild;
echo $c->m(), ' ', get_parent_class($c), "\n";
