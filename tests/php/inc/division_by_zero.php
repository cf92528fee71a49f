<?php
var_dump(isset($php_errormsg), error_get_last());
$q = 1 / 0;
$r = 7 % 0.5;
var_dump($q, $r, $php_errormsg);
$e = error_get_last();
echo $e['message'], "\n";
