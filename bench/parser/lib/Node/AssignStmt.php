<?php
namespace Qp\Node;

class AssignStmt extends Statement
{
    public $target;
    public $value;

    public function __construct($target, $value, $line)
    {
        parent::__construct($line);
        $this->target = $target;
        $this->value = $value;
    }

    public function children()
    {
        return array($this->target, $this->value);
    }

    public function accept(\Qp\Visitor $v)
    {
        return $v->visitAssignStmt($this);
    }
}
