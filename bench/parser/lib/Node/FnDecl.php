<?php
namespace Qp\Node;

class FnDecl extends Node
{
    public $name;
    public $params;
    public $body;

    public function __construct($name, $params, $body, $line)
    {
        parent::__construct($line);
        $this->name = $name;
        $this->params = $params;
        $this->body = $body;
    }

    public function children()
    {
        return array($this->body);
    }

    public function accept(\Qp\Visitor $v)
    {
        return $v->visitFnDecl($this);
    }
}
