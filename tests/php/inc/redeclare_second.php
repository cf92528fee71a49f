<?php
// nothing may print before the class: PHP itself reports this clash only when the
// declaration runs, the cache already when it declares the script's classes

class duplicate { function v() { return 'second duplicate'; } }

echo "not reached either\n";
