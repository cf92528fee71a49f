<?php
namespace Qp\Node;

use Qp\Visitor;

// Every node knows its line, its children in source order and which visit it asks for.
abstract class Node
{
    public $line;

    public function __construct($line)
    {
        $this->line = $line;
    }

    abstract public function children();

    abstract public function accept(Visitor $v);

    public function kind()
    {
        $name = get_class($this);
        return substr($name, strrpos($name, '\\') + 1);
    }
}
