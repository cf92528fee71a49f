<?php
class Truck extends Vehicle {
    public function wheels() { return 6; }
}
