<?php
namespace Qp\Node;

class UnaryExpr extends Expr
{
    public $op;
    public $operand;

    public function __construct($op, $operand, $line)
    {
        parent::__construct($line);
        $this->op = $op;
        $this->operand = $operand;
    }

    public function children()
    {
        return array($this->operand);
    }

    public function accept(\Qp\Visitor $v)
    {
        return $v->visitUnaryExpr($this);
    }
}
