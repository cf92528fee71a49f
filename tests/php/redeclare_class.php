<?php
// A class declared twice, by two included scripts: the second one stops with PHP's fatal
// error at its file and line.
ini_set('display_errors', 0);
register_shutdown_function(function () {
    $e = error_get_last();
    echo 'Fatal error: ', $e['message'], ' in ', basename($e['file']), ' on line ', $e['line'], "\n";
});
include __DIR__ . '/inc/redeclare_first.php';
echo (new duplicate)->v(), "\n";
include __DIR__ . '/inc/redeclare_second.php';
echo "not reached\n";
