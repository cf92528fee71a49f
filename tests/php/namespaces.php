<?php
// Namespaces: functions, classes and constants in two namespaces of an included file,
// aliases, fallback to global functions and constants, a namespaced class extending a
// global one, and names resolved at run time.
namespace App\Main;

use App\Util\Strings as S;
use App\Util\Box;

require __DIR__ . '/inc/ns_lib.php';

const LOCAL = 'local const';
function strlen($s) { return 'my strlen'; }

echo S\shout('hi'), ' ', \App\Util\shout('there'), "\n";
echo strlen('abc'), ' ', \strlen('abc'), "\n";
echo LOCAL, ' ', \App\Util\VERSION, ' ', PHP_INT_SIZE, "\n";
$b = new Box(3);
echo get_class($b), ' ', $b, ' ', $b instanceof \ArrayObject ? 'is ArrayObject' : 'not ArrayObject', "\n";
echo __NAMESPACE__, ' ', namespace\LOCAL, "\n";
$cls = 'App\\Util\\Box';
$b2 = new $cls(5);
echo $b2->count(), ' ', call_user_func('App\\Util\\Strings\\shout', 'dyn'), "\n";
echo \App\Util\Box::make(2)->describe(), "\n";
echo function_exists('App\\Main\\strlen') ? 'own strlen' : '?', ' ', defined('App\\Util\\VERSION') ? 'VERSION' : '?', "\n";
