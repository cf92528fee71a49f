<?php
// Heredoc and nowdoc strings: interpolation of variables, array elements, properties and
// method calls, heredoc as a static initial value and a default property value, and
// strings long enough not to be shared in the image.
$name = 'World';
$data = array('k' => 'value', 'n' => array(1, 2));
$obj = new stdClass; $obj->prop = 'property'; $obj->list = array('a' => 'nested');

echo <<<EOT
Hello, $name!
Array: {$data['k']} and $data[k] and {$data['n'][1]}
Object: $obj->prop / {$obj->list['a']}
Escapes: \t|\x41|\101|\\|\$name
EOT;
echo "\n";

echo <<<'RAW'
Raw $name {$data['k']} \t stays
RAW;
echo "\n";

class Doc {
    public $text = <<<TXT
default text
TXT;
    public static function once() {
        static $s = <<<S
static heredoc
S;
        return $s;
    }
    public function shout() { return strtoupper($this->text); }
}
$d = new Doc;
echo $d->text, ' | ', Doc::once(), ' | ', $d->shout(), "\n";
echo "Method: {$d->shout()}\n";

$long = <<<LONG
This line is here to make the string longer than two hundred and fifty six bytes so that
the cache stores it on its own instead of sharing it: a long literal must come back byte
for byte, with its line breaks, its 'quotes', its "double quotes" and its unicode: é ü ß.
LONG;
echo strlen($long), ' ', md5($long), "\n";
$fmt = sprintf(<<<F
%s has %d items
F
, 'list', 3);
echo $fmt, "\n";
