<?php
namespace Qp\Node;

class MapLit extends Expr
{
    public $pairs;

    public function __construct($pairs, $line)
    {
        parent::__construct($line);
        $this->pairs = $pairs;
    }

    public function children()
    {
        return array_values($this->pairs);
    }

    public function accept(\Qp\Visitor $v)
    {
        return $v->visitMapLit($this);
    }
}
