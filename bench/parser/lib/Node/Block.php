<?php
namespace Qp\Node;

class Block extends Statement
{
    public $body;

    public function __construct($body, $line)
    {
        parent::__construct($line);
        $this->body = $body;
    }

    public function children()
    {
        return $this->body;
    }

    public function accept(\Qp\Visitor $v)
    {
        return $v->visitBlock($this);
    }
}
