<?php
namespace Qp\Node;

class CallExpr extends Expr
{
    public $callee;
    public $args;

    public function __construct($callee, $args, $line)
    {
        parent::__construct($line);
        $this->callee = $callee;
        $this->args = $args;
    }

    public function children()
    {
        return array_merge(array($this->callee), $this->args);
    }

    public function accept(\Qp\Visitor $v)
    {
        return $v->visitCallExpr($this);
    }
}
