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

// Shared fixture. qbo::start() runs once before the first test, so the tests share one process and
// its zend_extensions list, and what one test adds to that list is still there for the next.
class Driver : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(qbo::start()); }
};

// Each script is run with the optimizer off and on; both runs must print the same, and
// what they print must not be an error of the engine.
struct Script {
    // Goes into the failure message, since the loop over the table runs inside a single test.
    const char *what;
    // A whole PHP script with its opening tag. It has to print something that depends on the
    // construct named in what, because printed text is all that is compared.
    const char *source;
};
// A new case needs just a new row. The two rows about a misplaced break are there for their error
// text, which has to come out the same with the optimizer on.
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
    {"unset and isset of static members of named and of fetched classes",
     "<?php function __autoload($n) { throw new Exception($n); }\n"
     "try { unset(Missing::$a); } catch (Exception $e) { echo $e->getMessage(); }\n"
     "$c = 'Other'; try { unset($c::$b); } catch (Exception $e) { echo $e->getMessage(); }\n"
     "class K { static $s = 1; } $k = 'K'; var_dump(isset(K::$s), isset(K::$t), isset($k::$s));"},
    {"loops cut off by constant conditions, still joined to live code by their exits",
     "<?php function f($x) { $r = ''; if (0) { while ($x) { $r .= 'w'; $x--; } } $r .= 'a'; if (false) { do { $r .= 'd'; } while ($x--); } else { $r .= 'b'; } return $r . $x; }\n"
     "function g($a) { foreach ($a as $v) { if (0) { for (;;) { if ($v) break 2; } } echo $v; } return count($a); }\n"
     "echo f(3), g(array(1, 2));"},
    {"interfaces, abstract classes, instanceof and delayed parents",
     "<?php interface I { function f(); } abstract class P implements I { abstract function g(); function f() { return 'P' . $this->g(); } }\n"
     "class C extends P { function g() { return 'C'; } } class D extends C {} $d = new D; echo $d->f(), $d instanceof I ? 'I' : '', $d instanceof P ? 'P' : '';"},
};

TEST_F(Driver, OptimizedCodePrintsWhatPhpsCodePrints) {
    // The run with the optimizer off is the reference. EXPECT is used instead of ASSERT, so a
    // failing row does not keep the later rows from running.
    for (const auto &s : kScripts) {
        std::string off = qbo::run(s.source, false);
        std::string on = qbo::run(s.source, true);
        EXPECT_EQ(on, off) << s.what;
        // Checking the reference alone is enough, as the line above already ties the optimized
        // output to it. The search is for the word Warning, so the fatal error rows pass, while a
        // script that echoes that word itself would fail.
        EXPECT_EQ(off.find("Warning"), std::string::npos) << s.what << ": " << off;
    }
}

// The listing prints one op_array the same in PHP's finished form (addresses) and in
// numbered form, with every operand's kind.
TEST_F(Driver, ListingReadsBothForms) {
    // Chosen for the forms looked for below: the escaped quote gives a constant the listing has to
    // escape again, the for loop gives JMPZNZ, and the short ternary on a plain variable gives
    // JMP_SET_VAR.
    const char *src =
        "<?php function f($name, $n) { $s = 'a\\'b' . $name; for ($i = 0; $i < $n; $i++) { $s .= $i; } return $s ?: null; }";
    qbo::Compiled c;
    // Compiled with the optimizer off, so that f is as PHP's own pass_two left it.
    ASSERT_TRUE(c.compile(src, false));
    zend_op_array *f = c.function("f");
    // Has to be taken before qb_undo_pass_two(), which changes f in place; afterwards the form
    // with addresses is gone.
    std::string finished = qb_listing(f);
    qb_undo_pass_two(f);
    EXPECT_EQ(qb_listing(f), finished);
    // The two RECV lines are matched whole, down to the line break. The other entries stop before
    // temporary numbers and jump targets, so they do not depend on how PHP numbers those.
    for (const char *part : {
             "   0 RECV ARG 1, UNUSED => CV !0($name) ext=0 line 1\n",
             "   1 RECV ARG 2, UNUSED => CV !1($n) ext=0 line 1\n",
             "CONCAT CONST 'a\\'b', CV !0($name) => TMP ~",
             "JMPZNZ TMP ~", " ext=->",
             "JMP_SET_VAR CV !2($s), ->",
             "RETURN CONST null, UNUSED => UNUSED ext=0 line 1\n",
             "=> VAR $", "(unused)"})
        EXPECT_NE(finished.find(part), std::string::npos) << part << "\n" << finished;
}

// The project's corpus of PHP scripts, each run both ways.
TEST_F(Driver, CorpusPrintsTheSameOptimized) {
    // QB_SOURCE_DIR comes from the build, so the corpus is found whatever directory the test is
    // started from.
    std::string dir = std::string(QB_SOURCE_DIR) + "/tests/php";
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    std::vector<std::string> scripts;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        // The size test comes first because size() - 4 would wrap round for a shorter name and
        // compare() would throw. For "a.php" the size is 5 and the comparison starts at 1; a file
        // named just ".php" is passed over.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".php") == 0) scripts.push_back(dir + "/" + name);
    }
    closedir(d);
    // Without a lower bound, an empty directory would let the loop below pass with nothing
    // compared.
    ASSERT_GT(scripts.size(), 10u);
    for (const std::string &path : scripts) {
        std::string out[2];
        for (int on = 0; on < 2; on++) {
            // Lives to the end of the loop body, so the setting covers both the run and the
            // new_request() after it. The index doubles as the setting: out[0] is plain PHP,
            // out[1] is optimized.
            qbo::Optimizing flag(on);
            out[on] = qbt::run_file(path);
            qbt::new_request();
        }
        EXPECT_EQ(out[1], out[0]) << path;
    }
}

// A Zend extension after ours in PHP's list: its handler sees what ours leaves for the
// rest of pass_two.
struct Seen {
    // Calls of the probe, one for each op_array that PHP hands to the extensions.
    int op_arrays = 0;
    int finished = 0;            // with ZEND_ACC_DONE_PASS_TWO still set
    int bad_targets = 0;         // jump operands outside the code
    int bad_literals = 0;        // constant operands outside the literal table
    int unresolved_gotos = 0;    // GOTO whose label is still a string
};
// Global because PHP calls the handler with the op_array and nothing else. The counters add up
// over all op_arrays until a test assigns a new Seen, which it has to do before each compile it
// wants to judge.
Seen seen;

// Reads the op_array and changes nothing in it, so it can stay in the list for the tests that run
// after it was added.
void probe_handler(zend_op_array *a) {
    seen.op_arrays++;
    if (a->fn_flags & ZEND_ACC_DONE_PASS_TWO) seen.finished++;
    for (zend_uint n = 0; n < a->last; n++) {
        const zend_op &op = a->opcodes[n];
        // The comparison makes sense in numbered form, where a constant operand is an index into
        // literals. After pass_two the same union holds an address instead. Operands of other
        // kinds are skipped, since their node is not an index.
        for (auto [type, node] : {std::pair{op.op1_type, op.op1}, std::pair{op.op2_type, op.op2}})
            if (type == IS_CONST && node.constant >= (zend_uint)a->last_literal) seen.bad_literals++;
        // Stays empty for an opcode not named in the switch, and then nothing is checked for it.
        std::vector<zend_uint> targets;
        switch (op.opcode) {
            case ZEND_JMP: targets = {op.op1.opline_num}; break;
            case ZEND_GOTO:
                // Until a goto is resolved, its second operand is the label's name and the first
                // holds no target yet, so it is counted and not range checked. Once resolved, the
                // literal is no longer a string and op1 is the target.
                if (op.op2_type == IS_CONST && Z_TYPE(a->literals[op.op2.constant].constant) == IS_STRING)
                    seen.unresolved_gotos++;
                else
                    targets = {op.op1.opline_num};
                break;
            // Has two ways out and no fall-through: op2 is taken when the condition is false,
            // extended_value when it is true. Both must be inside the code.
            case ZEND_JMPZNZ: targets = {op.op2.opline_num, (zend_uint)op.extended_value}; break;
            case ZEND_JMPZ: case ZEND_JMPNZ: case ZEND_JMPZ_EX: case ZEND_JMPNZ_EX: case ZEND_JMP_SET:
            case ZEND_JMP_SET_VAR: case ZEND_FE_RESET: case ZEND_FE_FETCH: case ZEND_NEW:
                targets = {op.op2.opline_num};
                break;
            // extended_value is where execution goes on when the exception is not of the class
            // this catch names.
            case ZEND_CATCH: targets = {(zend_uint)op.extended_value}; break;
        }
        // Adds 1 for a target outside the code and 0 otherwise. With last at 10, target 9 is good
        // and 10 is already one too far.
        for (zend_uint t : targets) seen.bad_targets += t >= a->last;
    }
}

void add_probe() {
    // The list outlives the test, so a second call in the same process would append a second probe
    // and double the counts.
    static bool added = false;
    if (added) return;
    zend_extension probe;
    // Leaves the other hooks null, which PHP skips when it walks the extensions.
    memset(&probe, 0, sizeof probe);
    probe.name = const_cast<char *>("optimizer probe");
    probe.op_array_handler = probe_handler;
    probe.resource_number = -1;
    // The list copies the structure, so probe may be a local variable. It is added at the tail,
    // behind our own entry, and so runs on what our handler has left.
    zend_llist_add_element(&zend_extensions, &probe);
    added = true;
}

// Holds one goto of each kind. The label top is known when its goto is compiled, so PHP resolves
// that one at once; done comes later, so its goto waits for pass_two. f(3) leaves $i at 3 and $v
// at 2 and prints 32.
const char *kGotoSource =
    "<?php function f($n) { $i = 0; top: $i++; if ($i < $n) goto top; foreach (array(1, 2) as $v) { if ($v == 2) goto done; } done: return $i . $v ?: 'none'; }\n"
    "echo f(3);";

// What PHP's pass_two gets back: numbered form, the flag of a finished pass_two clear,
// every jump inside the code, every forward goto resolved (by the handler's own
// pass_two); with the optimizer off, the gotos are still unresolved, because pass_two has
// not run.
TEST_F(Driver, HandsNumberedCodeBackToPassTwo) {
    // Has to come before the compile, or the counters would stay at zero and the check on
    // op_arrays would fail.
    add_probe();
    for (int on = 0; on < 2; on++) {
        seen = Seen();
        qbo::Compiled c;
        ASSERT_TRUE(c.compile(kGotoSource, on));
        // Two op_arrays: the function f and the script's main code.
        EXPECT_EQ(seen.op_arrays, 2) << on;
        EXPECT_EQ(seen.finished, 0) << on;
        EXPECT_EQ(seen.bad_targets, 0) << on;
        EXPECT_EQ(seen.bad_literals, 0) << on;
        // The one left with the optimizer off is the forward goto done.
        EXPECT_EQ(seen.unresolved_gotos, on ? 0 : 1) << on;
    }
    EXPECT_EQ(qbo::run(kGotoSource, true), qbo::run(kGotoSource, false));
}

// Our element of PHP's list, taken out for a compile that PHP makes without us.
zend_llist_element *take_out_our_extension() {
    // The entry is recognised by its handler's address. It is unlinked by hand because the list's
    // own delete function would free the element, which has to go back later. If nothing matches,
    // the list is left as it was.
    for (zend_llist_element *e = zend_extensions.head; e; e = e->next) {
        if (((zend_extension *)e->data)->op_array_handler != qb_op_array_handler) continue;
        if (e->prev) e->prev->next = e->next; else zend_extensions.head = e->next;
        if (e->next) e->next->prev = e->prev; else zend_extensions.tail = e->prev;
        zend_extensions.count--;
        return e;
    }
    return nullptr;
}
// Goes to the head wherever it was before, which keeps our handler ahead of the probe. The element
// must not be in the list at the time.
void put_back_at_head(zend_llist_element *e) {
    e->prev = nullptr;
    e->next = zend_extensions.head;
    if (zend_extensions.head) zend_extensions.head->prev = e;
    zend_extensions.head = e;
    if (!zend_extensions.tail) zend_extensions.tail = e;
    zend_extensions.count++;
}

// With the flag clear, every op_array comes out exactly as PHP compiles it without us.
TEST_F(Driver, FlagClearLeavesPhpsCode) {
    const char *src =
        "<?php function f($x) { if (false) { echo 'dead'; } switch ($x) { case 1: return 1; } goto end; echo 'x'; end: return $x ?: 2; }\n"
        "class K { function m($a) { foreach ($a as $v) { if ($v) break; } return $v; } }";
    // Filled inside the inner scopes and compared after them, so the texts do not depend on the
    // Compiled objects.
    std::string plain[2], ours[2];
    // T is compared separately, so a change in it shows even when the listings agree.
    zend_uint plain_t[2], ours_t[2];
    {
        zend_llist_element *e = take_out_our_extension();
        ASSERT_NE(e, nullptr);
        qbo::Compiled c;
        bool ok = c.compile(src, true);   // the flag alone does nothing without the record
        // Comes before the check of ok, because a failed ASSERT returns from the test at once and
        // would leave the later tests without our extension.
        put_back_at_head(e);
        ASSERT_TRUE(ok);
        plain[0] = qb_listing(c.function("f"));
        // PHP keys its class and function tables by lower-case name, hence "k" for class K.
        plain[1] = qb_listing(c.method("k", "m"));
        plain_t[0] = c.function("f")->T;
        plain_t[1] = c.method("k", "m")->T;
    }
    {
        qbo::Compiled c;
        ASSERT_TRUE(c.compile(src, false));
        ours[0] = qb_listing(c.function("f"));
        ours[1] = qb_listing(c.method("k", "m"));
        ours_t[0] = c.function("f")->T;
        ours_t[1] = c.method("k", "m")->T;
        qbo::Compiled optimized;
        ASSERT_TRUE(optimized.compile(src, true));
        // Proves that this source gives the optimizer something to change; otherwise the
        // equalities below could hold without showing anything.
        EXPECT_NE(qb_listing(optimized.function("f")), ours[0]);   // the flag does matter
    }
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(ours[i], plain[i]);
        EXPECT_EQ(ours_t[i], plain_t[i]);
    }
}

// Eval'd code is never touched, even with the flag set.
TEST_F(Driver, EvalCodeIsLeftAlone) {
    std::string listing[2];
    for (int on = 0; on < 2; on++) {
        zval code;
        // No opening tag, because zend_compile_string() starts in PHP mode. The last argument asks
        // for a copy on the request heap, which zval_dtor() can then free.
        ZVAL_STRING(&code, "if (false) { echo 'dead'; } return 2; echo 'after';", 1);
        zend_op_array *a;
        {
            // Scoped to the compile alone, so the setting is restored before anything is checked.
            qbo::Optimizing flag(on);
            a = zend_compile_string(&code, const_cast<char *>("eval test") TSRMLS_CC);
        }
        // Done before the ASSERT, so the string is freed even if the compile gave no op_array.
        zval_dtor(&code);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->type, ZEND_EVAL_CODE);
        listing[on] = qb_listing(a);
        qbt::free_op_array(a);
    }
    EXPECT_EQ(listing[1], listing[0]);
    // Equal listings alone would not show that dead code was kept. The echo after the return can
    // still be found, so it was not removed.
    EXPECT_NE(listing[1].find("'after'"), std::string::npos);
    const char *src = "<?php $r = eval('if (false) { echo \"dead\"; } return 2; echo \"after\";'); echo $r;";
    EXPECT_EQ(qbo::run(src, true), "2");
}

// A body whose block array is beyond 0x8000 bytes takes it from the request heap (the
// peak of the compile rises by about that much) and gives it back, with its temporaries
// map on the stack; nothing of the handler's stays on the heap, and no predecessor link
// stays in use.
TEST_F(Driver, LargeBodiesTakeTheBlockArrayFromTheHeap) {
    std::string body;
    // Each statement adds branches, which makes the code long while the function keeps a single
    // variable.
    for (int i = 0; i < 700; i++) body += "if ($a > " + std::to_string(i) + ") $a = $a + 1;\n";
    std::string src = "<?php function big($a) {\n" + body + "return $a; }\necho big(0), ' ', big(500);";
    size_t peak[2], leak[2];
    zend_uint last = 0, T = 0;
    for (int on = 0; on < 2; on++) {
        qbo::run("<?php ", false);   // a fresh request, its peak at zero
        // Measured after the fresh request has begun, so what that request itself holds is in the
        // base and not in the difference.
        size_t before = zend_memory_usage(0);
        {
            qbo::Compiled c;
            ASSERT_TRUE(c.compile(src, on));
            // Read while c is still alive and before any other run, so the peak belongs to this
            // compile.
            peak[on] = zend_memory_peak_usage(0);
            EXPECT_EQ(qb_links_in_use(), 0u);
            // Taken from the unoptimized compile, because the optimizer may shorten the code,
            // while the block array is needed for the code as it came in.
            if (!on) {
                last = c.function("big")->last;
                T = c.function("big")->T;
            }
        }
        // Read after c is gone. Only the two differences are compared, so whatever a plain compile
        // leaves behind cancels out.
        leak[on] = zend_memory_usage(0) - before;
    }
    size_t blocks = sizeof(qb_block) * (last + 1);
    // Both limits are preconditions of the test: blocks must be too big for the stack and T must
    // not be. If the size of qb_block changes, the 700 statements may need adjusting.
    ASSERT_GT(blocks, 0x8000u);
    ASSERT_LE(T, 0x8000u);
    // Asks for half the array's size, which leaves room for other differences between the two
    // peaks. An array of 40000 bytes would have to raise the peak by more than 20000.
    EXPECT_GT(peak[1], peak[0] + blocks / 2) << "blocks " << blocks;
    EXPECT_EQ(leak[1], leak[0]);
    std::string out = qbo::run(src, true);
    // With 0 no condition holds, so $a stays 0. With 500, $a is 500 + i at statement i and so
    // greater than i each time; 700 additions give 1200.
    EXPECT_EQ(out, "0 1200");
    EXPECT_EQ(out, qbo::run(src, false));
}

}  // namespace
