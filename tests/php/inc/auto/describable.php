<?php
interface Describable { public function describe(); }
