<?php
namespace Qp\Node;

class StringLit extends Literal
{
    public function accept(\Qp\Visitor $v)
    {
        return $v->visitStringLit($this);
    }
}
