<?php
class BindingParent {
    public function m($required) { return 'parent m'; }
}
