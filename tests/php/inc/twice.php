<?php
$seen[] = count($seen) + 1;
if (!function_exists('twice_helper')) {
    function twice_helper($x) { return "helper($x)"; }
}
return 'run' . count($seen);
