<?php
// A division by zero among constants is left to the run: folded while the file is
// compiled, its warning would reach $php_errormsg of the including code, and
// error_get_last(), before the file even runs.
ini_set('track_errors', 1);
ini_set('display_errors', 0);
include __DIR__ . '/inc/division_by_zero.php';
