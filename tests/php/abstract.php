<?php
// Abstract classes: an abstract parent with a constructor and a template method, concrete
// children in this file and in another one, and the reflection of abstractness.
require __DIR__ . '/inc/abstract_base.php';

class Dog extends Animal {
    protected function sound() { return 'woof'; }
}
class Cat extends Animal {
    protected function sound() { return 'meow'; }
    public function speak() { return strtoupper(parent::speak()); }
}

foreach (array(new Dog('rex'), new Cat('tom')) as $a) echo $a->speak(), "\n";
$r = new ReflectionClass('Animal');
echo 'Animal abstract: ', $r->isAbstract() ? 'yes' : 'no', "\n";
$r = new ReflectionClass('Dog');
echo 'Dog abstract: ', $r->isAbstract() ? 'yes' : 'no', "\n";
echo Animal::$created, " animals\n";
