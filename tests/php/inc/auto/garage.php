<?php
class Garage {
    public function park(Vehicle $v) { return 'parked ' . $v->describe(); }
}
