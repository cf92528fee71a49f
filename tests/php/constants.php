<?php
// Class constants, constants of interfaces, constants naming other constants, define(),
// const at the top level, and constant expressions in defaults.
define('GREETING', 'hello');
const TOP = 42;

interface HasLimits { const MAX = 10; }
class Limits implements HasLimits {
    const MIN = 1;
    const RANGE = 'r';
    const COPY = self::MIN;
    const OTHER = TOP;
    const TEXT = GREETING;
    public $bounds = array(self::MIN, self::MAX, 'k' => TOP);
    public static function describe() { return static::MIN . '..' . static::MAX; }
}
class Wider extends Limits {
    const MIN = -5;
}

echo Limits::MIN, ' ', Limits::MAX, ' ', Limits::COPY, ' ', Limits::OTHER, ' ', Limits::TEXT, "\n";
echo Limits::describe(), ' ', Wider::describe(), ' ', Wider::COPY, "\n";
$l = new Limits;
echo implode(',', $l->bounds), ' ', $l->bounds['k'], "\n";
echo constant('Limits::RANGE'), ' ', defined('TOP') ? 'TOP defined' : 'no TOP', ' ', GREETING, "\n";
$r = new ReflectionClass('Wider');
$c = $r->getConstants();
ksort($c);
foreach ($c as $k => $v) echo $k, '=', $v, ' ';
echo "\n";
