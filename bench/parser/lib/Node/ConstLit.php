<?php
namespace Qp\Node;

class ConstLit extends Literal
{
    public function accept(\Qp\Visitor $v)
    {
        return $v->visitConstLit($this);
    }
}
