<?php
namespace Qp\Node;

class NumberLit extends Literal
{
    public function accept(\Qp\Visitor $v)
    {
        return $v->visitNumberLit($this);
    }
}
