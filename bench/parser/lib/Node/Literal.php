<?php
namespace Qp\Node;

abstract class Literal extends Expr
{
    public $value;

    public function __construct($value, $line)
    {
        parent::__construct($line);
        $this->value = $value;
    }

    public function children()
    {
        return array();
    }

    public function isConstant()
    {
        return true;
    }
}
