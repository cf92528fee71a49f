<?php
namespace Qp\Node;

class IfStmt extends Statement
{
    public $cond;
    public $then;
    public $else;

    public function __construct($cond, $then, $else, $line)
    {
        parent::__construct($line);
        $this->cond = $cond;
        $this->then = $then;
        $this->else = $else;
    }

    public function children()
    {
        return $this->else === null ? array($this->cond, $this->then) : array($this->cond, $this->then, $this->else);
    }

    public function accept(\Qp\Visitor $v)
    {
        return $v->visitIfStmt($this);
    }
}
