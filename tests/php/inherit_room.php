<?php
// Classes whose parent is declared before their file is included: the cache binds each as
// it restores it, and gives its tables room for what it inherits (a parent with more
// methods, properties, constants and static members than a table first holds, a
// grandchild, classes extending internal classes, one implementing an interface).
require __DIR__ . '/inc/room_base.php';
require __DIR__ . '/inc/room_child.php';
require __DIR__ . '/inc/room_grandchild.php';
require __DIR__ . '/inc/room_internal.php';

foreach (array('RoomBase', 'RoomChild', 'RoomGrand', 'RoomCount') as $class) {
    $o = new $class();
    $r = new ReflectionClass($class);
    echo $class, ' < ', implode(' < ', array_slice(class_parents($o), 0)), "\n";
    echo '  methods: ', implode(',', get_class_methods($class)), "\n";
    echo '  constants: ', json_encode($r->getConstants()), "\n";
    echo '  vars: ', json_encode(get_class_vars($class)), "\n";
    echo '  statics: ', json_encode($r->getStaticProperties()), "\n";
    echo '  calls: ', $o->m0(), ' ', $o->m1(), ' ', $o->m2(), ' ', $o->m3(), ' ', $o->m4(), ' ', $o->m5(), ' ',
         $o->m8(), ' ', $o::m9(), ' ', $o->m10(), ' ', $o->m10(), ' ', $o->m11(), "\n";
    if (method_exists($o, 'm12')) echo '  m12: ', $o->m12(), "\n";
    var_dump($o);
}
echo RoomBase::$made, ' ', RoomChild::$made, ' ', RoomGrand::$made, ' ', RoomBase::registry(), "\n";
echo RoomBase::$s0, ' ', RoomChild::$s0, ' ', RoomGrand::$s0, ' ', count(new RoomCount()), "\n";

$a = new RoomArray(array('x' => 1, 'y' => 2));
echo RoomArray::MINE, ' ', RoomArray::ARRAY_AS_PROPS, ' ', RoomArray::STD_PROP_LIST, ' ', $a->x, ' ', count($a), ' ', $a->extra, ' ', RoomArray::$made, "\n";
echo json_encode(get_class_vars('RoomArray')), ' ', json_encode((new ReflectionClass('RoomArray'))->getConstants()), "\n";
try {
    throw new RoomError('room error');
} catch (RoomError $e) {
    echo get_class($e), ' ', RoomError::KIND, ' ', $e->getMessage(), ' ', $e->getCode(), ' ', json_encode($e->more), "\n";
}
echo json_encode(get_class_vars('RoomError')), "\n";
echo "end\n";
