<?php
namespace Qp\Node;

class WhileStmt extends Statement
{
    public $cond;
    public $body;

    public function __construct($cond, $body, $line)
    {
        parent::__construct($line);
        $this->cond = $cond;
        $this->body = $body;
    }

    public function children()
    {
        return array($this->cond, $this->body);
    }

    public function accept(\Qp\Visitor $v)
    {
        return $v->visitWhileStmt($this);
    }
}
