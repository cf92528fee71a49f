<?php
// Late static binding: static:: calls and properties resolved from the called class,
// new static, get_called_class, forwarding through parent:: and self::.
class Model {
    protected static $table = 'models';
    public static function create() { return new static(); }
    public static function table() { return static::$table; }
    public static function who() { return get_called_class(); }
    public static function viaSelf() { return self::who(); }
    public static function viaStatic() { return static::who(); }
    public function name() { return static::class_label(); }
    public static function class_label() { return 'model'; }
}
class User extends Model {
    protected static $table = 'users';
    public static function class_label() { return 'user'; }
    public static function parentWho() { return parent::who(); }
    public static function forwarded() { return forward_static_call(array('Model', 'who')); }
}
class Admin extends User {
    public static function class_label() { return 'admin:' . parent::class_label(); }
}

echo get_class(User::create()), ' ', get_class(Admin::create()), ' ', get_class(Model::create()), "\n";
echo Model::table(), ' ', User::table(), ' ', Admin::table(), "\n";
echo User::who(), ' ', User::viaSelf(), ' ', User::viaStatic(), ' ', Admin::parentWho(), "\n";
$a = new Admin;
echo $a->name(), ' ', (new User)->name(), "\n";
echo Admin::forwarded(), ' ', User::forwarded(), ' ', call_user_func(array('Admin', 'who')), "\n";
