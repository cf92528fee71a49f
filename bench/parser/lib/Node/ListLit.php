<?php
namespace Qp\Node;

class ListLit extends Expr
{
    public $items;

    public function __construct($items, $line)
    {
        parent::__construct($line);
        $this->items = $items;
    }

    public function children()
    {
        return $this->items;
    }

    public function accept(\Qp\Visitor $v)
    {
        return $v->visitListLit($this);
    }
}
