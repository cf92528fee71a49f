<?php
namespace Qp;

interface Visitor
{
    public function visitProgram(Node\Program $n);
    public function visitFnDecl(Node\FnDecl $n);
    public function visitBlock(Node\Block $n);
    public function visitLetStmt(Node\LetStmt $n);
    public function visitAssignStmt(Node\AssignStmt $n);
    public function visitIfStmt(Node\IfStmt $n);
    public function visitWhileStmt(Node\WhileStmt $n);
    public function visitReturnStmt(Node\ReturnStmt $n);
    public function visitExprStmt(Node\ExprStmt $n);
    public function visitBinaryExpr(Node\BinaryExpr $n);
    public function visitUnaryExpr(Node\UnaryExpr $n);
    public function visitCallExpr(Node\CallExpr $n);
    public function visitIndexExpr(Node\IndexExpr $n);
    public function visitMemberExpr(Node\MemberExpr $n);
    public function visitNameExpr(Node\NameExpr $n);
    public function visitNumberLit(Node\NumberLit $n);
    public function visitStringLit(Node\StringLit $n);
    public function visitConstLit(Node\ConstLit $n);
    public function visitListLit(Node\ListLit $n);
    public function visitMapLit(Node\MapLit $n);
}
