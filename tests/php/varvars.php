<?php
// Names reached at run time: variable variables, variable functions, methods, properties,
// static properties, constants and class names, and callbacks in their array forms.
$name = 'color';
$$name = 'blue';
echo $color, ' ', ${'col' . 'or'}, "\n";
$list = array('a', 'b');
foreach ($list as $i => $v) ${"var_$v"} = $i;
echo $var_a, $var_b, "\n";

function greet($who) { return "hello $who"; }
$fn = 'greet';
echo $fn('fn'), ' ', call_user_func($fn, 'cuf'), ' ', call_user_func_array('greet', array('cufa')), "\n";

class Item {
    public $title = 'item title';
    public static $registry = 'static registry';
    const KIND = 'item kind';
    public function label($x) { return "label $x"; }
    public static function make($t) { $i = new self; $i->title = $t; return $i; }
}
$cls = 'Item'; $method = 'label'; $prop = 'title'; $static = 'registry';
$it = new $cls;
echo $it->$method(1), ' ', $it->$prop, ' ', $it->{'ti' . 'tle'}, "\n";
echo $cls::$$static, ' ', $cls::make('made')->title, ' ', constant($cls . '::KIND'), "\n";
echo call_user_func(array($it, 'label'), 2), ' ', call_user_func(array('Item', 'make'), 'x')->title, ' ', call_user_func('Item::make', 'y')->title, "\n";
$arr = array('key' => 'deep');
$k = 'arr';
echo ${$k}['key'], "\n";
function scoped() { $local = 'local'; $n = 'local'; return $$n . ' ' . (isset($GLOBALS['color']) ? $GLOBALS['color'] : ''); }
echo scoped(), "\n";
echo compact('name', 'color') === array('name' => 'color', 'color' => 'blue') ? 'compact ok' : 'compact differs', "\n";
extract(array('extracted' => 'from extract'));
echo $extracted, "\n";
