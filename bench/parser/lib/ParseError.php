<?php
namespace Qp;

class ParseError extends \Exception
{
    public $token;

    public function __construct($message, Token $token)
    {
        parent::__construct($message . ' at line ' . $token->line . ', column ' . $token->col);
        $this->token = $token;
    }
}
