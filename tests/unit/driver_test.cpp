// The op_array handler on the road PHP takes: only code compiled for the cache is
// touched, what it leaves for PHP's pass_two is in numbered form with every jump inside
// the code, scratch memory goes back where it came from, and optimized code prints what
// PHP's own code prints.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "optimizer_fixture.h"

namespace {

class Driver : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(qbo::start()); }
};

// Each script is run with the optimizer off and on; both runs must print the same, and
// what they print must not be an error of the engine.
struct Script {
    const char *what;
    const char *source;
};
const Script kScripts[] = {
    {"loops with break and continue at two levels",
     "<?php function f($n) { $out = '';\n"
     "  for ($i = 0; $i < $n; $i++) { if ($i == 2) continue; if ($i == 7) break;\n"
     "    $j = 0; while (true) { $j++; if ($j > $i) continue 2; if ($j == 5) break 2; $out .= $j; } }\n"
     "  do { $out .= '.'; } while (false);\n"
     "  return $out; }\n"
     "echo f(10), '|', f(3);"},
    {"foreach with keys, references and a break out of a nested foreach",
     "<?php function f($a) { $s = 0; foreach ($a as $k => &$v) { $v *= 2; foreach ($a as $w) { if ($w > 4) break 2; $s += $w; } } return $s . json_encode($a); }\n"
     "echo f(array(1, 2, 3)), f(array());"},
    {"switch with fall-through, default in the middle and a string subject",
     "<?php function f($x) { $r = ''; switch ($x . '') { case 'a': $r .= 'A'; case 'b': $r .= 'B'; break; default: $r .= 'D'; case 'c': $r .= 'C'; } return $r; }\n"
     "foreach (array('a', 'b', 'c', 'z') as $x) echo f($x), ' ';"},
    {"switch inside foreach with continue 2",
     "<?php foreach (array(1, 2, 3, 4) as $v) { switch ($v % 3) { case 0: continue 2; case 1: echo 'one'; break; default: echo $v; } echo ';'; }"},
    {"try and catch, nested, rethrown, with returns inside",
     "<?php class E1 extends Exception {} class E2 extends Exception {}\n"
     "function g($k) { if ($k == 1) throw new E1('one'); if ($k == 2) throw new E2('two'); return 'none'; }\n"
     "function f($k) { try { try { return g($k); } catch (E1 $e) { return 'inner ' . $e->getMessage(); } } catch (E2 $e) { return 'outer ' . $e->getMessage(); } return 'never'; }\n"
     "for ($k = 0; $k < 3; $k++) echo f($k), ';';\n"
     "try { try { throw new E1('x'); } catch (E1 $e) { throw new E2('y'); } } catch (Exception $e) { echo get_class($e), $e->getMessage(); }"},
    {"an exception thrown inside foreach and switch, caught outside",
     "<?php function t($v) { if ($v == 3) throw new Exception('at ' . $v); return $v; }\n"
     "function f($a) { $r = 0; try { foreach ($a as $v) { switch (t($v)) { case 1: $r += 10; break; default: $r += t($v); } } } catch (Exception $e) { return $e->getMessage() . ' ' . $r; } return $r; }\n"
     "echo f(array(1, 2, 3, 4)), ' ', f(array(1, 2)), ' ', memory_get_usage() > 0 ? 'ok' : '';"},
    {"dead code after returns and on constant conditions",
     "<?php function f($x) { if (false) { echo 'never'; } if (true) { $x++; } else { $x--; } while (0) { echo 'no'; } return $x; echo 'dead'; $x = 5; }\n"
     "function g() { return 1; return 2; }\n"
     "echo f(1), g();"},
    {"goto out of loops and backwards",
     "<?php function f() { $i = 0; again: $i++; foreach (array(1, 2, 3) as $v) { while (true) { if ($v == 2) goto out; break; } } out: if ($i < 3) goto again; return $i . $v; }\n"
     "echo f();"},
    {"ternaries, the short ternary, short-circuit operators",
     "<?php function f($a, $b) { $x = $a ? 'y' : 'n'; $y = $a ?: $b; $z = ($a && $b) || (!$a and $b); $w = $a xor $b; return \"$x $y \" . var_export($z, true) . var_export($w, true) . ($a ? ($b ? 1 : 2) : 3); }\n"
     "echo f(0, 0), '|', f(1, 0), '|', f(0, 'b'), '|', f('a', 'b');"},
    {"string building, interpolation and heredoc",
     "<?php $n = 3; $a = array('k' => 'v'); $s = \"n=$n {$a['k']} ${n}x\"; $h = <<<EOT\nline $n\n  {$a['k']}\nEOT;\necho $s, '|', $h, '|', 'a' . 'b' . $n . 'c';"},
    {"classes, static and instance methods, late binding, closures",
     "<?php class A { static $count = 0; public $v; function __construct($v) { $this->v = $v; static::$count++; } static function make($v) { return new static($v); } function get() { return $this->v; } }\n"
     "class B extends A { function get() { return 'B' . parent::get(); } }\n"
     "$f = function ($x) use (&$total) { $total += $x; return $x * 2; };\n"
     "$o = B::make(5); echo $o->get(), A::$count, array_sum(array_map($f, array(1, 2, 3))), $total;"},
    {"static variables, references, list() and unset",
     "<?php function counter() { static $c = 0; return ++$c; } counter(); counter();\n"
     "$a = array(1, array(2, 3)); list($x, list($y, $z)) = $a; $r = &$a[0]; $r = 9; unset($a[1]); $b = $a;\n"
     "echo counter(), $x, $y, $z, json_encode($b), isset($a[1]) ? 'set' : 'unset', empty($q) ? 'e' : 'n';"},
    {"integer and float arithmetic, overflow, division and modulo",
     "<?php $m = PHP_INT_MAX; echo $m + 1, ' ', -$m - 2, ' ', 7 / 2, ' ', 7 % 3, ' ', -7 % 3, ' ', 1 << 3, ' ', 0.1 + 0.2, ' ', intdiv_like(7, 2);\n function intdiv_like($a, $b) { return ($a - $a % $b) / $b; }"},
    {"post and pre increments as statements and in expressions",
     "<?php $i = 0; $i++; ++$i; $j = $i++ + ++$i; $k = $j--; --$k; $s = 'a'; $s++; echo $i, $j, $k, $s;"},
    {"silence, print and echo of constants",
     "<?php echo 'a'; echo 'b'; echo ''; print 'c'; $x = @$undefined['k']; $y = @(1 / 1); echo $x === null ? 'null' : 'set', $y, @print('d');"},
    {"recursion and a deep call chain",
     "<?php function fib($n) { return $n < 2 ? $n : fib($n - 1) + fib($n - 2); } function ack($m, $n) { if ($m == 0) return $n + 1; if ($n == 0) return ack($m - 1, 1); return ack($m - 1, ack($m, $n - 1)); } echo fib(15), ' ', ack(2, 3);"},
    {"a break outside any loop is PHP's fatal error",
     "<?php function f($x) { if ($x) { break; } return 1; } echo f(0); echo f(1);"},
    {"a break naming more loops than there are is PHP's fatal error",
     "<?php function f($a) { foreach ($a as $v) { if ($v == 2) break 2; echo $v; } return 'x'; } echo f(array(1, 2, 3));"},
    {"while with a complex condition and an assignment in it",
     "<?php $a = array(3, 2, 1); $out = ''; while (($v = array_pop($a)) !== null && $v < 3) { $out .= $v; } echo $out, count($a);"},
    {"interfaces, abstract classes, instanceof and delayed parents",
     "<?php interface I { function f(); } abstract class P implements I { abstract function g(); function f() { return 'P' . $this->g(); } }\n"
     "class C extends P { function g() { return 'C'; } } class D extends C {} $d = new D; echo $d->f(), $d instanceof I ? 'I' : '', $d instanceof P ? 'P' : '';"},
};

TEST_F(Driver, OptimizedCodePrintsWhatPhpsCodePrints) {
    for (const auto &s : kScripts) {
        std::string off = qbo::run(s.source, false);
        std::string on = qbo::run(s.source, true);
        EXPECT_EQ(on, off) << s.what;
        EXPECT_EQ(off.find("Warning"), std::string::npos) << s.what << ": " << off;
    }
}

}  // namespace
