<?php
// A script whose function takes a name that is already taken (by an engine function)
// stops with PHP's fatal error, reported at the declaring file and line; nothing of the
// included script runs. The error is printed by a shutdown function with the file's base
// name, so the expected output does not depend on where the corpus lies.
ini_set('display_errors', 0);
register_shutdown_function(function () {
    $e = error_get_last();
    echo 'Fatal error: ', $e['message'], ' in ', basename($e['file']), ' on line ', $e['line'], "\n";
});
echo "before\n";
include __DIR__ . '/inc/redeclare_fn.php';
echo "not reached\n";
