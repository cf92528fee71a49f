<?php
echo "the included script does not run\n";
function helper_ok() { return 1; }
function strtoupper($s) { return $s; }

echo "not reached either\n";
