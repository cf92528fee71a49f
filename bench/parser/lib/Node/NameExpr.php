<?php
namespace Qp\Node;

class NameExpr extends Expr implements Assignable
{
    public $name;

    public function __construct($name, $line)
    {
        parent::__construct($line);
        $this->name = $name;
    }

    public function children()
    {
        return array();
    }

    public function accept(\Qp\Visitor $v)
    {
        return $v->visitNameExpr($this);
    }
}
