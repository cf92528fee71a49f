<?php
namespace Qp\Node;

class ExprStmt extends Statement
{
    public $expr;

    public function __construct($expr, $line)
    {
        parent::__construct($line);
        $this->expr = $expr;
    }

    public function children()
    {
        return array($this->expr);
    }

    public function accept(\Qp\Visitor $v)
    {
        return $v->visitExprStmt($this);
    }
}
