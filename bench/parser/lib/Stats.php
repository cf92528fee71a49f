<?php
namespace Qp;

// Counts the nodes of a tree by kind, its depth and the constant expressions that the
// folder can compute, walking the children generically.
class Stats
{
    public $kinds = array();
    public $nodes = 0;
    public $depth = 0;
    public $folded = 0;
    public $foldedSum = 0;
    public $mixed = 0;
    private $tables;

    public function __construct()
    {
        $this->tables = new Tables();
    }

    public function walk(Node\Node $n, $depth = 1)
    {
        $this->nodes++;
        $kind = $n->kind();
        $this->kinds[$kind] = isset($this->kinds[$kind]) ? $this->kinds[$kind] + 1 : 1;
        $this->mixed = $this->tables->mix($this->mixed, array_search($kind, Tables::$kinds), $depth);
        if ($depth > $this->depth) {
            $this->depth = $depth;
        }
        if ($n instanceof Node\BinaryExpr && $n->left instanceof Node\Literal && $n->isConstant()) {
            $value = Folder::fold($n);
            if ($value !== null) {
                $this->folded++;
                $this->foldedSum = ($this->foldedSum * 31 + $value) % 1000003;
                return;
            }
        }
        foreach ($n->children() as $c) {
            $this->walk($c, $depth + 1);
        }
    }

    public function summary()
    {
        ksort($this->kinds);
        $parts = array();
        foreach ($this->kinds as $k => $c) {
            $parts[] = $k . '=' . $c;
        }
        return sprintf('nodes %d depth %d folded %d/%d mixed %d %s', $this->nodes, $this->depth, $this->folded,
                       $this->foldedSum, $this->mixed, implode(' ', $parts));
    }
}
