<?php
namespace Qp;

// Prints a tree back as source, one statement a line, indented by depth; operands of
// binary operators always in parentheses, so that printing the parse of the printout
// gives the same text.
class Printer implements Visitor
{
    private $depth = 0;

    private function indent($text)
    {
        return str_repeat('  ', $this->depth) . $text . "\n";
    }

    private function all(array $nodes, $glue)
    {
        $out = array();
        foreach ($nodes as $n) {
            $out[] = $n->accept($this);
        }
        return implode($glue, $out);
    }

    public function visitProgram(Node\Program $n)
    {
        return $this->all($n->items, '');
    }

    public function visitFnDecl(Node\FnDecl $n)
    {
        return $this->indent('fn ' . $n->name . '(' . implode(', ', $n->params) . ')') . $n->body->accept($this);
    }

    public function visitBlock(Node\Block $n)
    {
        $out = $this->indent('{');
        $this->depth++;
        $out .= $this->all($n->body, '');
        $this->depth--;
        return $out . $this->indent('}');
    }

    public function visitLetStmt(Node\LetStmt $n)
    {
        return $this->indent('let ' . $n->name . ' = ' . $n->value->accept($this) . ';');
    }

    public function visitAssignStmt(Node\AssignStmt $n)
    {
        return $this->indent($n->target->accept($this) . ' = ' . $n->value->accept($this) . ';');
    }

    public function visitIfStmt(Node\IfStmt $n)
    {
        $out = $this->indent('if (' . $n->cond->accept($this) . ')') . $n->then->accept($this);
        if ($n->else !== null) {
            $out .= $this->indent('else') . $n->else->accept($this);
        }
        return $out;
    }

    public function visitWhileStmt(Node\WhileStmt $n)
    {
        return $this->indent('while (' . $n->cond->accept($this) . ')') . $n->body->accept($this);
    }

    public function visitReturnStmt(Node\ReturnStmt $n)
    {
        return $this->indent($n->value === null ? 'return;' : 'return ' . $n->value->accept($this) . ';');
    }

    public function visitExprStmt(Node\ExprStmt $n)
    {
        $text = $n->expr->accept($this);
        // a statement that opens with "{" would read as a block
        return $this->indent(($text[0] === '{' ? '(' . $text . ')' : $text) . ';');
    }

    public function visitBinaryExpr(Node\BinaryExpr $n)
    {
        return '(' . $n->left->accept($this) . ' ' . $n->op . ' ' . $n->right->accept($this) . ')';
    }

    public function visitUnaryExpr(Node\UnaryExpr $n)
    {
        return $n->op . $n->operand->accept($this);
    }

    public function visitCallExpr(Node\CallExpr $n)
    {
        return $n->callee->accept($this) . '(' . $this->all($n->args, ', ') . ')';
    }

    public function visitIndexExpr(Node\IndexExpr $n)
    {
        return $n->base->accept($this) . '[' . $n->index->accept($this) . ']';
    }

    public function visitMemberExpr(Node\MemberExpr $n)
    {
        return $n->base->accept($this) . '.' . $n->name;
    }

    public function visitNameExpr(Node\NameExpr $n)
    {
        return $n->name;
    }

    public function visitNumberLit(Node\NumberLit $n)
    {
        return (string)$n->value;
    }

    public function visitStringLit(Node\StringLit $n)
    {
        return '"' . addcslashes($n->value, "\"\\\n") . '"';
    }

    public function visitConstLit(Node\ConstLit $n)
    {
        return $n->value;
    }

    public function visitListLit(Node\ListLit $n)
    {
        return '[' . $this->all($n->items, ', ') . ']';
    }

    public function visitMapLit(Node\MapLit $n)
    {
        $out = array();
        foreach ($n->pairs as $k => $v) {
            $out[] = '"' . addcslashes($k, "\"\\\n") . '": ' . $v->accept($this);
        }
        return '{' . implode(', ', $out) . '}';
    }
}
