<?php
// Exceptions: classes extending the engine's Exception (bound when the script runs, as
// their parent is internal), a hierarchy across files, nested try/catch, rethrow, codes
// and previous exceptions, and an exception crossing function calls.
require __DIR__ . '/inc/errors.php';

class ParseFailure extends AppError {
    public function __construct($msg, $line) { parent::__construct("$msg at $line", 400 + $line); }
}

function parse($s) {
    if ($s === '') throw new ParseFailure('empty', 1);
    if (!is_numeric($s)) throw new InvalidArgumentException("not a number: $s", 7);
    return $s + 0;
}

foreach (array('12', '', 'abc') as $in) {
    try {
        echo 'value ', parse($in), "\n";
    } catch (AppError $e) {
        echo get_class($e), ': ', $e->getMessage(), ' code ', $e->getCode(), ' kind ', $e->kind(), "\n";
    } catch (Exception $e) {
        echo get_class($e), ': ', $e->getMessage(), ' code ', $e->getCode(), "\n";
    }
}

function wrap() {
    try {
        parse('');
    } catch (ParseFailure $e) {
        throw new RuntimeException('wrapped', 1, $e);
    }
}
try {
    wrap();
} catch (RuntimeException $e) {
    echo $e->getMessage(), ' <- ', get_class($e->getPrevious()), ' <- ', $e->getPrevious()->getMessage(), "\n";
}

try {
    try {
        throw new NotFound('page');
    } catch (NotFound $e) {
        echo 'inner caught ', $e->getMessage(), "\n";
        throw $e;
    }
} catch (Exception $e) {
    echo 'outer caught ', get_class($e), ' line ', $e->getLine(), ' in ', basename($e->getFile()), "\n";
}
echo $e instanceof AppError ? 'NotFound is an AppError' : '?', "\n";
set_exception_handler(function ($e) { echo 'unhandled ', get_class($e), ': ', $e->getMessage(), "\n"; });
throw new LogicException('the end');
