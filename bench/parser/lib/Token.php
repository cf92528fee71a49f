<?php
namespace Qp;

// One token: its kind (a Lexer constant), its text and where it starts.
class Token
{
    public $kind;
    public $text;
    public $line;
    public $col;

    public function __construct($kind, $text, $line, $col)
    {
        $this->kind = $kind;
        $this->text = $text;
        $this->line = $line;
        $this->col = $col;
    }

    public function is($kind, $text = null)
    {
        return $this->kind === $kind && ($text === null || $this->text === $text);
    }

    public function __toString()
    {
        return Lexer::kindName($this->kind) . '(' . $this->text . ')@' . $this->line . ':' . $this->col;
    }
}
