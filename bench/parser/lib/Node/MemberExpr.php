<?php
namespace Qp\Node;

class MemberExpr extends Expr implements Assignable
{
    public $base;
    public $name;

    public function __construct($base, $name, $line)
    {
        parent::__construct($line);
        $this->base = $base;
        $this->name = $name;
    }

    public function children()
    {
        return array($this->base);
    }

    public function accept(\Qp\Visitor $v)
    {
        return $v->visitMemberExpr($this);
    }
}
