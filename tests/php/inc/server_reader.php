<?php
function report() {
    return 'SERVER ' . (is_array($_SERVER) && isset($_SERVER['REQUEST_TIME']) ? 'array' : 'missing')
        . ' REQUEST ' . (is_array($_REQUEST) ? 'array' : 'missing')
        . ' ENV ' . (is_array($_ENV) ? 'array' : 'missing')
        . ' GET ' . (is_array($_GET) ? 'array' : 'missing')
        . ' COOKIE ' . (is_array($_COOKIE) ? 'array' : 'missing')
        . ' GLOBALS ' . (isset($GLOBALS['GLOBALS']) ? 'yes' : 'no');
}
