<?php
namespace Qp\Node;

class LetStmt extends Statement
{
    public $name;
    public $value;

    public function __construct($name, $value, $line)
    {
        parent::__construct($line);
        $this->name = $name;
        $this->value = $value;
    }

    public function children()
    {
        return array($this->value);
    }

    public function accept(\Qp\Visitor $v)
    {
        return $v->visitLetStmt($this);
    }
}
