<?php
namespace Qp;

// A hand-written scanner: one character at a time, classed by Tables::$charClass,
// keywords by table, '#' comments.
class Lexer
{
    const T_EOF = 0;
    const T_NAME = 1;
    const T_NUMBER = 2;
    const T_STRING = 3;
    const T_KEYWORD = 4;
    const T_PUNCT = 5;

    private static $names = array('eof', 'name', 'number', 'string', 'keyword', 'punct');
    private static $keywords = array('fn' => true, 'let' => true, 'if' => true, 'else' => true,
                                     'while' => true, 'return' => true, 'true' => true,
                                     'false' => true, 'null' => true);
    private static $pairs = array('==' => true, '!=' => true, '<=' => true, '>=' => true,
                                  '&&' => true, '||' => true);
    private static $singles = '+-*/%<>=!(){}[],;:.';

    private $src;
    private $len;
    private $pos = 0;
    private $line = 1;
    private $col = 1;

    public function __construct($src)
    {
        $this->src = $src;
        $this->len = strlen($src);
    }

    public static function kindName($kind)
    {
        return self::$names[$kind];
    }

    public function tokens()
    {
        $out = array();
        do {
            $t = $this->next();
            $out[] = $t;
        } while ($t->kind !== self::T_EOF);
        return $out;
    }

    private function advance()
    {
        $c = $this->src[$this->pos++];
        if ($c === "\n") {
            $this->line++;
            $this->col = 1;
        } else {
            $this->col++;
        }
        return $c;
    }

    private function skipBlank()
    {
        while ($this->pos < $this->len) {
            $c = $this->src[$this->pos];
            if ($c === '#') {
                while ($this->pos < $this->len && $this->src[$this->pos] !== "\n") {
                    $this->advance();
                }
            } elseif (Tables::$charClass[ord($c)] === Tables::C_BLANK) {
                $this->advance();
            } else {
                return;
            }
        }
    }

    public function next()
    {
        $this->skipBlank();
        $line = $this->line;
        $col = $this->col;
        if ($this->pos >= $this->len) {
            return new Token(self::T_EOF, '', $line, $col);
        }
        $c = $this->src[$this->pos];
        $class = Tables::$charClass[ord($c)];
        if ($class === Tables::C_ALPHA) {
            $text = '';
            while ($this->pos < $this->len &&
                   Tables::$charClass[ord($this->src[$this->pos])] <= Tables::C_DIGIT &&
                   Tables::$charClass[ord($this->src[$this->pos])] > Tables::C_OTHER) {
                $text .= $this->advance();
            }
            $kind = isset(self::$keywords[$text]) ? self::T_KEYWORD : self::T_NAME;
            return new Token($kind, $text, $line, $col);
        }
        if ($class === Tables::C_DIGIT) {
            $text = '';
            while ($this->pos < $this->len && Tables::$charClass[ord($this->src[$this->pos])] === Tables::C_DIGIT) {
                $text .= $this->advance();
            }
            return new Token(self::T_NUMBER, $text, $line, $col);
        }
        if ($class === Tables::C_QUOTE) {
            $this->advance();
            $text = '';
            while ($this->pos < $this->len && $this->src[$this->pos] !== '"') {
                $ch = $this->advance();
                if ($ch === '\\' && $this->pos < $this->len) {
                    $ch = $this->advance();
                    $ch = $ch === 'n' ? "\n" : $ch;
                }
                $text .= $ch;
            }
            if ($this->pos >= $this->len) {
                throw new ParseError('unterminated string', new Token(self::T_STRING, $text, $line, $col));
            }
            $this->advance();
            return new Token(self::T_STRING, $text, $line, $col);
        }
        $two = substr($this->src, $this->pos, 2);
        if (isset(self::$pairs[$two])) {
            $this->advance();
            $this->advance();
            return new Token(self::T_PUNCT, $two, $line, $col);
        }
        if (strpos(self::$singles, $c) !== false) {
            $this->advance();
            return new Token(self::T_PUNCT, $c, $line, $col);
        }
        throw new ParseError('unexpected character ' . json_encode($c), new Token(self::T_PUNCT, $c, $line, $col));
    }
}
