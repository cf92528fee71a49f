<?php
namespace Qp\Node;

class BinaryExpr extends Expr
{
    public $op;
    public $left;
    public $right;

    public function __construct($op, $left, $right, $line)
    {
        parent::__construct($line);
        $this->op = $op;
        $this->left = $left;
        $this->right = $right;
    }

    public function children()
    {
        return array($this->left, $this->right);
    }

    public function accept(\Qp\Visitor $v)
    {
        return $v->visitBinaryExpr($this);
    }
}
