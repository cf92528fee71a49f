<?php
namespace Qp\Node;

class ReturnStmt extends Statement
{
    public $value;

    public function __construct($value, $line)
    {
        parent::__construct($line);
        $this->value = $value;
    }

    public function children()
    {
        return $this->value === null ? array() : array($this->value);
    }

    public function accept(\Qp\Visitor $v)
    {
        return $v->visitReturnStmt($this);
    }
}
