<?php
namespace Qp\Node;

abstract class Expr extends Node
{
    public function isConstant()
    {
        foreach ($this->children() as $c) {
            if (!$c instanceof Expr || !$c->isConstant()) {
                return false;
            }
        }
        return !$this instanceof Assignable && !$this instanceof CallExpr;
    }
}
