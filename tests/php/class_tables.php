<?php
// What a class's tables hold when the class is rebuilt from the cache: property names
// (public, protected and private ones, whose names carry their class), names inherited
// from a cached parent and from an internal one, a redeclared property, static members
// that still hold objects and arrays when the request ends, constants, an alias of a
// class (one class under two keys).
require __DIR__ . '/inc/props_base.php';

class PropsChild extends PropsBase {
    const TAGS = 'child';
    public $name = 'child';
    protected $guarded = 'redeclared';
    private $secret = 'child-secret';
    private $own = 1;
    public static $last;

    public function __construct($name) {
        parent::__construct($name);
        self::$last = $this;
    }
    public function own() { return $this->secret . '/' . parent::secret(); }
}

class_alias('PropsChild', 'PropsAlias');

$a = new PropsChild('first');
$b = new PropsAlias('second');
var_dump($a);
print_r(get_object_vars($b));
echo "\n";
echo str_replace("\0", '~', serialize($b)), "\n";
echo $b->own(), ' ', PropsBase::$made, ' ', count(PropsBase::$registry), ' ', PropsChild::$last->name, "\n";
echo PropsChild::TAGS, ' ', PropsBase::TAGS, ' ', get_class($b), ' ', get_parent_class($b), "\n";
foreach (array('PropsBase', 'PropsChild', 'PropsFailure') as $class) {
    $r = new ReflectionClass($class);
    $names = array();
    foreach ($r->getProperties() as $p) {
        $names[] = ($p->isStatic() ? 'static ' : '') . ($p->isPrivate() ? 'private ' : ($p->isProtected() ? 'protected ' : 'public ')) .
                   $p->getDeclaringClass()->getName() . '::' . $p->getName();
    }
    echo $class, ': ', implode(', ', $names), "\n";
    print_r(get_class_vars($class));
}
try {
    throw new PropsFailure('failed', 'because');
} catch (PropsFailure $e) {
    echo get_class($e), ' ', $e->getMessage(), ' ', $e->getCode(), ' ', $e->detail(), "\n";
    PropsBase::$registry[] = $e;
}
echo "end\n";
