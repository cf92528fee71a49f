<?php
namespace Qp\Node;

class IndexExpr extends Expr implements Assignable
{
    public $base;
    public $index;

    public function __construct($base, $index, $line)
    {
        parent::__construct($line);
        $this->base = $base;
        $this->index = $index;
    }

    public function children()
    {
        return array($this->base, $this->index);
    }

    public function accept(\Qp\Visitor $v)
    {
        return $v->visitIndexExpr($this);
    }
}
