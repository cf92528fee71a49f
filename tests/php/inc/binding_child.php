<?php
echo "child script runs\n";
class BindingChild extends BindingParent
{
    public function m() { return 'child m'; }
}
