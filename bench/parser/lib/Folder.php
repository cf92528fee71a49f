<?php
namespace Qp;

// Computes constant integer expressions; null where the value is not an integer of its
// own (a division by zero, a string, a comparison).
class Folder
{
    public static function fold(Node\Expr $e)
    {
        if ($e instanceof Node\NumberLit) {
            return $e->value;
        }
        if ($e instanceof Node\UnaryExpr) {
            $v = self::fold($e->operand);
            return $v === null || $e->op !== '-' ? null : -$v;
        }
        if (!$e instanceof Node\BinaryExpr) {
            return null;
        }
        $a = self::fold($e->left);
        $b = $a === null ? null : self::fold($e->right);
        if ($b === null) {
            return null;
        }
        switch ($e->op) {
            case '+': return ($a + $b) % 1000003;
            case '-': return ($a - $b) % 1000003;
            case '*': return ($a * $b) % 1000003;
            case '/': return $b === 0 ? null : intdiv_compat($a, $b);
            case '%': return $b === 0 ? null : $a % $b;
        }
        return null;
    }
}

function intdiv_compat($a, $b)
{
    return (int)(($a - $a % $b) / $b);
}
