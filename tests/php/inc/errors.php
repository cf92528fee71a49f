<?php
class AppError extends Exception {
    public function kind() { return 'app'; }
}
class NotFound extends AppError {
    public function __construct($what) { parent::__construct("$what not found", 404); }
    public function kind() { return 'missing'; }
}
