<?php
// break 2 and continue 2 out of a foreach inside another loop release the foreach's copy
// of the array: once it is released, the array has one holder and is changed in place,
// so its next free index is still the one it had (1 here), not one recomputed by a copy.
function leave($how) {
    $a = array('x');
    unset($a[0]);
    $a['k'] = 1;
    for ($i = 0; $i < 2; $i++) {
        foreach ($a as $v) {
            if ($how == 'break') break 2;
            continue 2;
        }
    }
    $a[] = 'y';
    var_dump($a);
}
leave('break');
leave('continue');
