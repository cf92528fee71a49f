<?php
// Default property values holding arrays (nested, with integer and string keys, with
// constants inside), which every object gets as its own copy.
const DEPTH = 3;
class Settings {
    public $list = array(1, 2, 3);
    public $map = array('a' => 1, 'b' => array('c' => 2, 'd' => array(3, 4)), 7 => 'seven');
    public $withConst = array(DEPTH => 'deep', 'depth' => DEPTH);
    public $empty = array();
    public $str = '';
    public $nul = null;
    public $flt = 1.5;
    protected $hidden = array('x');
    public function hidden() { return $this->hidden; }
}
class More extends Settings {
    public $extra = array('e' => true);
}

$a = new Settings; $b = new Settings;
$a->list[] = 4; $a->map['b']['d'][] = 5; $a->empty['k'] = 'v'; $a->str .= 'changed';
echo json_encode($a->list), ' ', json_encode($b->list), "\n";
echo json_encode($a->map), "\n";
echo json_encode($b->map), "\n";
echo json_encode($b->withConst), ' ', json_encode($b->empty), ' [', $b->str, '] ', var_export($b->nul, true), ' ', $b->flt, "\n";
$m = new More;
echo json_encode(get_object_vars($m)), ' ', json_encode($m->hidden()), "\n";
var_dump($m);
