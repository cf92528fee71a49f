<?php
// A state machine: switch on strings and integers, with fallthrough.
$states = array('idle', 'run', 'wait', 'stop');
$count = array('idle' => 0, 'run' => 0, 'wait' => 0, 'stop' => 0);
$state = 'idle';
for ($i = 0; $i < 100000; $i++) {
    switch ($state) {
        case 'idle':
            $state = ($i % 3 == 0) ? 'run' : 'idle';
            break;
        case 'run':
            $count['run']++;
        case 'wait':
            $state = ($i % 5 == 0) ? 'stop' : 'wait';
            break;
        default:
            $state = 'idle';
    }
    $count[$state]++;
    switch ($i & 7) {
        case 0: case 1: $x = 1; break;
        case 2: $x = 2;
        case 3: $x = 3; break;
        default: $x = 0;
    }
}
echo implode(',', $count), " ", $x, "\n";
