<?php
namespace Qp;

use Qp\Node;

// Recursive descent for statements, precedence climbing for binary operators.
class Parser
{
    private static $precedence = array('||' => 1, '&&' => 2, '==' => 3, '!=' => 3,
                                       '<' => 4, '<=' => 4, '>' => 4, '>=' => 4,
                                       '+' => 5, '-' => 5, '*' => 6, '/' => 6, '%' => 6);
    private $tokens;
    private $at = 0;

    public function __construct(array $tokens)
    {
        $this->tokens = $tokens;
    }

    public static function parseSource($src)
    {
        $lexer = new Lexer($src);
        $parser = new self($lexer->tokens());
        return $parser->program();
    }

    private function peek()
    {
        return $this->tokens[$this->at];
    }

    private function take()
    {
        return $this->tokens[$this->at++];
    }

    private function accept($kind, $text = null)
    {
        if ($this->tokens[$this->at]->is($kind, $text)) {
            return $this->tokens[$this->at++];
        }
        return null;
    }

    private function expect($kind, $text = null)
    {
        $t = $this->accept($kind, $text);
        if ($t === null) {
            $want = $text !== null ? '"' . $text . '"' : Lexer::kindName($kind);
            throw new ParseError('expected ' . $want . ', found ' . $this->peek(), $this->peek());
        }
        return $t;
    }

    private function punct($text)
    {
        return $this->accept(Lexer::T_PUNCT, $text) !== null;
    }

    public function program()
    {
        $items = array();
        $first = $this->peek();
        while (!$this->peek()->is(Lexer::T_EOF)) {
            $items[] = $this->peek()->is(Lexer::T_KEYWORD, 'fn') ? $this->fnDecl() : $this->statement();
        }
        return new Node\Program($items, $first->line);
    }

    private function fnDecl()
    {
        $fn = $this->take();
        $name = $this->expect(Lexer::T_NAME)->text;
        $this->expect(Lexer::T_PUNCT, '(');
        $params = array();
        if (!$this->punct(')')) {
            do {
                $params[] = $this->expect(Lexer::T_NAME)->text;
            } while ($this->punct(','));
            $this->expect(Lexer::T_PUNCT, ')');
        }
        return new Node\FnDecl($name, $params, $this->block(), $fn->line);
    }

    private function block()
    {
        $open = $this->expect(Lexer::T_PUNCT, '{');
        $body = array();
        while (!$this->punct('}')) {
            $body[] = $this->statement();
        }
        return new Node\Block($body, $open->line);
    }

    private function statement()
    {
        $t = $this->peek();
        if ($t->kind === Lexer::T_KEYWORD) {
            switch ($t->text) {
                case 'let':
                    $this->take();
                    $name = $this->expect(Lexer::T_NAME)->text;
                    $this->expect(Lexer::T_PUNCT, '=');
                    $value = $this->expression();
                    $this->expect(Lexer::T_PUNCT, ';');
                    return new Node\LetStmt($name, $value, $t->line);
                case 'if':
                    return $this->ifStatement();
                case 'while':
                    $this->take();
                    $this->expect(Lexer::T_PUNCT, '(');
                    $cond = $this->expression();
                    $this->expect(Lexer::T_PUNCT, ')');
                    return new Node\WhileStmt($cond, $this->block(), $t->line);
                case 'return':
                    $this->take();
                    $value = $this->punct(';') ? null : $this->expression();
                    if ($value !== null) {
                        $this->expect(Lexer::T_PUNCT, ';');
                    }
                    return new Node\ReturnStmt($value, $t->line);
            }
        }
        if ($t->is(Lexer::T_PUNCT, '{')) {
            return $this->block();
        }
        $expr = $this->expression();
        if ($this->punct('=')) {
            if (!$expr instanceof Node\Assignable) {
                throw new ParseError('cannot assign to ' . get_class($expr), $t);
            }
            $value = $this->expression();
            $this->expect(Lexer::T_PUNCT, ';');
            return new Node\AssignStmt($expr, $value, $t->line);
        }
        $this->expect(Lexer::T_PUNCT, ';');
        return new Node\ExprStmt($expr, $t->line);
    }

    private function ifStatement()
    {
        $t = $this->take();
        $this->expect(Lexer::T_PUNCT, '(');
        $cond = $this->expression();
        $this->expect(Lexer::T_PUNCT, ')');
        $then = $this->block();
        $else = null;
        if ($this->accept(Lexer::T_KEYWORD, 'else')) {
            $else = $this->peek()->is(Lexer::T_KEYWORD, 'if') ? $this->ifStatement() : $this->block();
        }
        return new Node\IfStmt($cond, $then, $else, $t->line);
    }

    public function expression($min = 1)
    {
        $left = $this->unary();
        while (true) {
            $t = $this->peek();
            if ($t->kind !== Lexer::T_PUNCT || !isset(self::$precedence[$t->text])) {
                return $left;
            }
            $prec = self::$precedence[$t->text];
            if ($prec < $min) {
                return $left;
            }
            $this->take();
            $right = $this->expression($prec + 1);
            $left = new Node\BinaryExpr($t->text, $left, $right, $t->line);
        }
    }

    private function unary()
    {
        $t = $this->peek();
        if ($t->is(Lexer::T_PUNCT, '-') || $t->is(Lexer::T_PUNCT, '!')) {
            $this->take();
            return new Node\UnaryExpr($t->text, $this->unary(), $t->line);
        }
        return $this->postfix($this->primary());
    }

    private function postfix($expr)
    {
        while (true) {
            $t = $this->peek();
            if ($this->punct('(')) {
                $expr = new Node\CallExpr($expr, $this->items(')'), $t->line);
            } elseif ($this->punct('[')) {
                $index = $this->expression();
                $this->expect(Lexer::T_PUNCT, ']');
                $expr = new Node\IndexExpr($expr, $index, $t->line);
            } elseif ($this->punct('.')) {
                $expr = new Node\MemberExpr($expr, $this->expect(Lexer::T_NAME)->text, $t->line);
            } else {
                return $expr;
            }
        }
    }

    private function items($close)
    {
        $items = array();
        if ($this->punct($close)) {
            return $items;
        }
        do {
            $items[] = $this->expression();
        } while ($this->punct(','));
        $this->expect(Lexer::T_PUNCT, $close);
        return $items;
    }

    private function primary()
    {
        $t = $this->take();
        switch ($t->kind) {
            case Lexer::T_NUMBER:
                return new Node\NumberLit((int)$t->text, $t->line);
            case Lexer::T_STRING:
                return new Node\StringLit($t->text, $t->line);
            case Lexer::T_NAME:
                return new Node\NameExpr($t->text, $t->line);
            case Lexer::T_KEYWORD:
                if ($t->text === 'true' || $t->text === 'false' || $t->text === 'null') {
                    return new Node\ConstLit($t->text, $t->line);
                }
                break;
            case Lexer::T_PUNCT:
                if ($t->text === '(') {
                    $e = $this->expression();
                    $this->expect(Lexer::T_PUNCT, ')');
                    return $e;
                }
                if ($t->text === '[') {
                    return new Node\ListLit($this->items(']'), $t->line);
                }
                if ($t->text === '{') {
                    return $this->map($t);
                }
                break;
        }
        throw new ParseError('unexpected ' . $t, $t);
    }

    private function map(Token $open)
    {
        $pairs = array();
        if (!$this->punct('}')) {
            do {
                $key = $this->expect(Lexer::T_STRING)->text;
                $this->expect(Lexer::T_PUNCT, ':');
                $pairs[$key] = $this->expression();
            } while ($this->punct(','));
            $this->expect(Lexer::T_PUNCT, '}');
        }
        return new Node\MapLit($pairs, $open->line);
    }
}
