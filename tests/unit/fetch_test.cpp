// Fetch reuse: reads of variables reached by name take the value of an assignment just
// made, and a second array read from the same variable reuses the container of the
// first; calls, unsets, other assignments and static members of other classes keep
// their fetches. Each case is listed before and after the block pass and run with the
// optimizer off and on.
#include "block_fixture.h"

namespace {

using qbo::C;
using qbo::CV;
using qbo::N;
using qbo::TMP;
using qbo::U;
using qbo::VAR;

// Two tables drive most of the tests: PHP sources that PHP's compiler turns into oplines, and
// opline sequences built by hand for shapes that are awkward to reach from source. The last test
// runs single iterations itself. Sources write `@$a` because the compiler then reaches the
// variable by name, with FETCH_W and FETCH_R, where a plain `$a` would become a CV and leave no
// fetch to reuse.
class Fetch : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(qbo::start()); }
};

// Each entry holds a title, the source, the function to list (null for the main script), and the
// listings before and after. In the first case the FETCH_R at 5 disappears, ECHO reads the
// ASSIGN's result directly, and that result therefore loses its unused mark; the silence pair left
// empty goes too. In the GLOBALS case three fetches become one: the reads of 'x' and 'y' gain
// ext=134217728, ZEND_FETCH_ADD_LOCK, which keeps the container $1 alive for the next read, and
// the last read carries no lock, so it releases the container.
const qbb::SourceCase kSourceCases[] = {
    {"a read just after an assignment takes the assignment's value",
     "<?php @$a = 5; echo @$a;", nullptr,
     "0 BEGIN_SILENCE UNUSED, UNUSED => TMP ~0\n"
     "1 FETCH_W CONST 'a', UNUSED => VAR $1 ext=268435456\n"
     "2 ASSIGN VAR $1, CONST 5 => VAR $2 (unused)\n"
     "3 END_SILENCE TMP ~0, UNUSED => UNUSED\n"
     "4 BEGIN_SILENCE UNUSED, UNUSED => TMP ~3\n"
     "5 FETCH_R CONST 'a', UNUSED => VAR $4 ext=268435456\n"
     "6 END_SILENCE TMP ~3, UNUSED => UNUSED\n"
     "7 ECHO VAR $4, UNUSED => UNUSED\n"
     "8 RETURN CONST 1, UNUSED => UNUSED\n",
     "0 BEGIN_SILENCE UNUSED, UNUSED => TMP ~1\n"
     "1 FETCH_W CONST 'a', UNUSED => VAR $2 ext=268435456\n"
     "2 ASSIGN VAR $2, CONST 5 => VAR $0\n"
     "3 END_SILENCE TMP ~1, UNUSED => UNUSED\n"
     "4 ECHO VAR $0, UNUSED => UNUSED\n"
     "5 RETURN CONST 1, UNUSED => UNUSED\n"},
    {"an assignment whose own value is used is not remembered",
     "<?php echo (@$a = 5) . @$a;", nullptr,
     "0 BEGIN_SILENCE UNUSED, UNUSED => TMP ~0\n"
     "1 FETCH_W CONST 'a', UNUSED => VAR $1 ext=268435456\n"
     "2 ASSIGN VAR $1, CONST 5 => VAR $2\n"
     "3 END_SILENCE TMP ~0, UNUSED => UNUSED\n"
     "4 BEGIN_SILENCE UNUSED, UNUSED => TMP ~3\n"
     "5 FETCH_R CONST 'a', UNUSED => VAR $4 ext=268435456\n"
     "6 END_SILENCE TMP ~3, UNUSED => UNUSED\n"
     "7 CONCAT VAR $2, VAR $4 => TMP ~5\n"
     "8 ECHO TMP ~5, UNUSED => UNUSED\n"
     "9 RETURN CONST 1, UNUSED => UNUSED\n",
     "0 BEGIN_SILENCE UNUSED, UNUSED => TMP ~0\n"
     "1 FETCH_W CONST 'a', UNUSED => VAR $2 ext=268435456\n"
     "2 ASSIGN VAR $2, CONST 5 => VAR $1\n"
     "3 FETCH_R CONST 'a', UNUSED => VAR $2 ext=268435456\n"
     "4 END_SILENCE TMP ~0, UNUSED => UNUSED\n"
     "5 CONCAT VAR $1, VAR $2 => TMP ~0\n"
     "6 ECHO TMP ~0, UNUSED => UNUSED\n"
     "7 RETURN CONST 1, UNUSED => UNUSED\n"},
    {"an unset in between keeps the read", "<?php @$a = 5; unset($b['x']); echo @$a;", nullptr,
     "0 BEGIN_SILENCE UNUSED, UNUSED => TMP ~0\n"
     "1 FETCH_W CONST 'a', UNUSED => VAR $1 ext=268435456\n"
     "2 ASSIGN VAR $1, CONST 5 => VAR $2 (unused)\n"
     "3 END_SILENCE TMP ~0, UNUSED => UNUSED\n"
     "4 UNSET_DIM CV !0($b), CONST 'x' => UNUSED\n"
     "5 BEGIN_SILENCE UNUSED, UNUSED => TMP ~4\n"
     "6 FETCH_R CONST 'a', UNUSED => VAR $5 ext=268435456\n"
     "7 END_SILENCE TMP ~4, UNUSED => UNUSED\n"
     "8 ECHO VAR $5, UNUSED => UNUSED\n"
     "9 RETURN CONST 1, UNUSED => UNUSED\n",
     "0 BEGIN_SILENCE UNUSED, UNUSED => TMP ~0\n"
     "1 FETCH_W CONST 'a', UNUSED => VAR $1 ext=268435456\n"
     "2 ASSIGN VAR $1, CONST 5 => VAR $2 (unused)\n"
     "3 END_SILENCE TMP ~0, UNUSED => UNUSED\n"
     "4 UNSET_DIM CV !0($b), CONST 'x' => UNUSED\n"
     "5 BEGIN_SILENCE UNUSED, UNUSED => TMP ~1\n"
     "6 FETCH_R CONST 'a', UNUSED => VAR $0 ext=268435456\n"
     "7 END_SILENCE TMP ~1, UNUSED => UNUSED\n"
     "8 ECHO VAR $0, UNUSED => UNUSED\n"
     "9 RETURN CONST 1, UNUSED => UNUSED\n"},
    {"the second array read from an auto-global uses the first one's container",
     "<?php $x = 1; $y = 2; echo $GLOBALS['x'] + $GLOBALS['y'], $GLOBALS['x'];", nullptr,
     "0 ASSIGN CV !0($x), CONST 1 => VAR $0 (unused)\n"
     "1 ASSIGN CV !1($y), CONST 2 => VAR $1 (unused)\n"
     "2 FETCH_R CONST 'GLOBALS', UNUSED => VAR $2\n"
     "3 FETCH_DIM_R VAR $2, CONST 'x' => VAR $3\n"
     "4 FETCH_R CONST 'GLOBALS', UNUSED => VAR $4\n"
     "5 FETCH_DIM_R VAR $4, CONST 'y' => VAR $5\n"
     "6 ADD VAR $3, VAR $5 => TMP ~6\n"
     "7 ECHO TMP ~6, UNUSED => UNUSED\n"
     "8 FETCH_R CONST 'GLOBALS', UNUSED => VAR $7\n"
     "9 FETCH_DIM_R VAR $7, CONST 'x' => VAR $8\n"
     "10 ECHO VAR $8, UNUSED => UNUSED\n"
     "11 RETURN CONST 1, UNUSED => UNUSED\n",
     "0 ASSIGN CV !0($x), CONST 1 => VAR $0 (unused)\n"
     "1 ASSIGN CV !1($y), CONST 2 => VAR $0 (unused)\n"
     "2 FETCH_R CONST 'GLOBALS', UNUSED => VAR $1\n"
     "3 FETCH_DIM_R VAR $1, CONST 'x' => VAR $2 ext=134217728\n"
     "4 FETCH_DIM_R VAR $1, CONST 'y' => VAR $3 ext=134217728\n"
     "5 ADD VAR $2, VAR $3 => TMP ~0\n"
     "6 ECHO TMP ~0, UNUSED => UNUSED\n"
     "7 FETCH_DIM_R VAR $1, CONST 'x' => VAR $0\n"
     "8 ECHO VAR $0, UNUSED => UNUSED\n"
     "9 RETURN CONST 1, UNUSED => UNUSED\n"},
    {"the second array read from a variable that may not exist keeps its fetch and notice",
     "<?php function f() { $s = array('a' => 1); echo $GLOBALS['q']['a'] . $GLOBALS['q']['b'],\n"
     "  $_SESSION['a'] . $_SESSION['b']; } f();",
     "f",
     "0 INIT_ARRAY CONST 1, CONST 'a' => TMP ~0\n"
     "1 ASSIGN CV !0($s), TMP ~0 => VAR $1 (unused)\n"
     "2 FETCH_R CONST 'GLOBALS', UNUSED => VAR $2\n"
     "3 FETCH_DIM_R VAR $2, CONST 'q' => VAR $3\n"
     "4 FETCH_DIM_R VAR $3, CONST 'a' => VAR $4\n"
     "5 FETCH_R CONST 'GLOBALS', UNUSED => VAR $5\n"
     "6 FETCH_DIM_R VAR $5, CONST 'q' => VAR $6\n"
     "7 FETCH_DIM_R VAR $6, CONST 'b' => VAR $7\n"
     "8 CONCAT VAR $4, VAR $7 => TMP ~8\n"
     "9 ECHO TMP ~8, UNUSED => UNUSED\n"
     "10 FETCH_R CONST '_SESSION', UNUSED => VAR $9\n"
     "11 FETCH_DIM_R VAR $9, CONST 'a' => VAR $10\n"
     "12 FETCH_R CONST '_SESSION', UNUSED => VAR $11\n"
     "13 FETCH_DIM_R VAR $11, CONST 'b' => VAR $12\n"
     "14 CONCAT VAR $10, VAR $12 => TMP ~13\n"
     "15 ECHO TMP ~13, UNUSED => UNUSED\n"
     "16 RETURN CONST null, UNUSED => UNUSED\n",
     "0 INIT_ARRAY CONST 1, CONST 'a' => TMP ~0\n"
     "1 ASSIGN CV !0($s), TMP ~0 => VAR $1 (unused)\n"
     "2 FETCH_R CONST 'GLOBALS', UNUSED => VAR $2\n"
     "3 FETCH_DIM_R VAR $2, CONST 'q' => VAR $0 ext=134217728\n"
     "4 FETCH_DIM_R VAR $0, CONST 'a' => VAR $1\n"
     "5 FETCH_DIM_R VAR $2, CONST 'q' => VAR $0\n"
     "6 FETCH_DIM_R VAR $0, CONST 'b' => VAR $2\n"
     "7 CONCAT VAR $1, VAR $2 => TMP ~0\n"
     "8 ECHO TMP ~0, UNUSED => UNUSED\n"
     "9 FETCH_R CONST '_SESSION', UNUSED => VAR $0\n"
     "10 FETCH_DIM_R VAR $0, CONST 'a' => VAR $1\n"
     "11 FETCH_R CONST '_SESSION', UNUSED => VAR $0\n"
     "12 FETCH_DIM_R VAR $0, CONST 'b' => VAR $2\n"
     "13 CONCAT VAR $1, VAR $2 => TMP ~0\n"
     "14 ECHO TMP ~0, UNUSED => UNUSED\n"
     "15 RETURN CONST null, UNUSED => UNUSED\n"},
    {"static members: of the same class reused, of another class not",
     "<?php class A { static $v = 1; static $arr = array('x' => 'ax', 'y' => 'ay'); }\n"
     "class B { static $v = 2; static $arr = array('x' => 'bx', 'y' => 'by'); }\n"
     "A::$v = 5; echo B::$v, A::$v, A::$arr['x'], A::$arr['y'], B::$arr['y'];",
     nullptr,
     "0 NOP UNUSED, UNUSED => UNUSED\n"
     "1 NOP UNUSED, UNUSED => UNUSED\n"
     "2 FETCH_W CONST 'v', CONST 'A' => VAR $2 ext=805306368\n"
     "3 ASSIGN VAR $2, CONST 5 => VAR $3 (unused)\n"
     "4 FETCH_R CONST 'v', CONST 'B' => VAR $4 ext=805306368\n"
     "5 ECHO VAR $4, UNUSED => UNUSED\n"
     "6 FETCH_R CONST 'v', CONST 'A' => VAR $5 ext=805306368\n"
     "7 ECHO VAR $5, UNUSED => UNUSED\n"
     "8 FETCH_R CONST 'arr', CONST 'A' => VAR $7 ext=805306368\n"
     "9 FETCH_DIM_R VAR $7, CONST 'x' => VAR $6\n"
     "10 ECHO VAR $6, UNUSED => UNUSED\n"
     "11 FETCH_R CONST 'arr', CONST 'A' => VAR $9 ext=805306368\n"
     "12 FETCH_DIM_R VAR $9, CONST 'y' => VAR $8\n"
     "13 ECHO VAR $8, UNUSED => UNUSED\n"
     "14 FETCH_R CONST 'arr', CONST 'B' => VAR $11 ext=805306368\n"
     "15 FETCH_DIM_R VAR $11, CONST 'y' => VAR $10\n"
     "16 ECHO VAR $10, UNUSED => UNUSED\n"
     "17 RETURN CONST 1, UNUSED => UNUSED\n",
     "0 FETCH_W CONST 'v', CONST 'A' => VAR $1 ext=805306368\n"
     "1 ASSIGN VAR $1, CONST 5 => VAR $0\n"
     "2 FETCH_R CONST 'v', CONST 'B' => VAR $1 ext=805306368\n"
     "3 ECHO VAR $1, UNUSED => UNUSED\n"
     "4 ECHO VAR $0, UNUSED => UNUSED\n"
     "5 FETCH_R CONST 'arr', CONST 'A' => VAR $1 ext=805306368\n"
     "6 FETCH_DIM_R VAR $1, CONST 'x' => VAR $0 ext=134217728\n"
     "7 ECHO VAR $0, UNUSED => UNUSED\n"
     "8 FETCH_DIM_R VAR $1, CONST 'y' => VAR $0\n"
     "9 ECHO VAR $0, UNUSED => UNUSED\n"
     "10 FETCH_R CONST 'arr', CONST 'B' => VAR $1 ext=805306368\n"
     "11 FETCH_DIM_R VAR $1, CONST 'y' => VAR $0\n"
     "12 ECHO VAR $0, UNUSED => UNUSED\n"
     "13 RETURN CONST 1, UNUSED => UNUSED\n"},
    {"self:: and parent:: name no class when compiling and keep their fetches",
     "<?php class P { static $v = 'p'; }\n"
     "class K extends P { static $v = 'k'; static function f() { self::$v = 'x'; return parent::$v . self::$v; } }\n"
     "echo K::f();",
     "k::f",
     "0 FETCH_CLASS UNUSED, UNUSED => VAR $0 ext=1\n"
     "1 FETCH_W CONST 'v', VAR $0 => VAR $1 ext=805306368\n"
     "2 ASSIGN VAR $1, CONST 'x' => VAR $2 (unused)\n"
     "3 FETCH_CLASS UNUSED, UNUSED => VAR $3 ext=2\n"
     "4 FETCH_R CONST 'v', VAR $3 => VAR $4 ext=805306368\n"
     "5 FETCH_CLASS UNUSED, UNUSED => VAR $5 ext=1\n"
     "6 FETCH_R CONST 'v', VAR $5 => VAR $6 ext=805306368\n"
     "7 CONCAT VAR $4, VAR $6 => TMP ~7\n"
     "8 RETURN TMP ~7, UNUSED => UNUSED\n"
     "9 RETURN CONST null, UNUSED => UNUSED\n",
     "0 FETCH_CLASS UNUSED, UNUSED => VAR $1 ext=1\n"
     "1 FETCH_W CONST 'v', VAR $1 => VAR $0 ext=805306368\n"
     "2 ASSIGN VAR $0, CONST 'x' => VAR $1 (unused)\n"
     "3 FETCH_CLASS UNUSED, UNUSED => VAR $0 ext=2\n"
     "4 FETCH_R CONST 'v', VAR $0 => VAR $1 ext=805306368\n"
     "5 FETCH_CLASS UNUSED, UNUSED => VAR $0 ext=1\n"
     "6 FETCH_R CONST 'v', VAR $0 => VAR $2 ext=805306368\n"
     "7 CONCAT VAR $1, VAR $2 => TMP ~0\n"
     "8 RETURN TMP ~0, UNUSED => UNUSED\n"
     "9 RETURN CONST null, UNUSED => UNUSED\n"},
};

// The cases that keep a fetch matter as much as those that lose one. An unset forgets the
// remembered assignment even though it touches `$b` and not `$a`. In f() the two GLOBALS fetches
// merge, but the read of element 'q' and the fetch of `_SESSION` each stay doubled: either may be
// missing, and every read of a missing one must raise its own notice. For static members the class
// is part of the match, so `A::$v` takes the assigned 5 although `B::$v` is fetched in between,
// while `B::$arr` gets its own fetch after `A::$arr`.
TEST_F(Fetch, SourceCases) {
    // Listings are compared as text, so the slot numbers count as well: a change in how
    // temporaries are renumbered alters the expected listings even when the same fetches are
    // reused.
    for (const auto &c : kSourceCases) qbb::check_source_case(c);
}

// Takes an opline's index, as h.op returns it, and ORs the flag in, so the type stays IS_VAR. The
// compiler marks an assignment used as a statement this way.
static void unused(qbo::HandOps &h, uint32_t opline) { h.ops[opline].result_type |= EXT_TYPE_UNUSED; }

// @$a = 5 by name, then a read of it into VAR 2.
static void assign_then_read(qbo::HandOps &h) {
    // The oplines take numbers 0 to 2, so a builder that calls this first must count its own jump
    // targets from 3.
    uint32_t name = h.lit_string("a");
    // ZEND_FETCH_LOCAL is what the listings print as ext=268435456; the global fetches further
    // down print no ext.
    h.op(ZEND_FETCH_W, C(name), U(), VAR(0), ZEND_FETCH_LOCAL);
    // The mark is what makes this assignment eligible: one whose value is already used is not
    // remembered, as the second source case shows, and the read below would then keep its fetch.
    unused(h, h.op(ZEND_ASSIGN, VAR(0), C(h.lit_long(5)), VAR(1)));
    // The result has a number of its own, VAR 2, so that a test can tell which opline ends up
    // defining the value that is read later.
    h.op(ZEND_FETCH_R, C(h.lit_string("a")), U(), VAR(2), ZEND_FETCH_LOCAL);
}

// Each entry holds a title, a builder, a flag and the listing expected afterwards; there is no
// listing from before, since the builder itself spells out the input. The entry with false expects
// renumbered temporaries, for example VAR 2 of the read comes out as $0, while those with true
// expect the numbers the builder chose, such as $9 and $10.
const qbb::HandCase kHandCases[] = {
    {"a read whose value is used in another block fetches on its own",
     [](qbo::HandOps &h) {
         assign_then_read(h);
         // This is opline 3 and it jumps to the very next one. Its only purpose is to end the
         // block, so that VAR 2 is defined in one block and read in another. The same read and
         // ECHO within one block would lose the FETCH_R, as the last test shows.
         h.op(ZEND_JMP, N(4));
         h.op(ZEND_ECHO, VAR(2));
         h.op(ZEND_RETURN, C(h.lit_null()));
     },
     false,
     "0 FETCH_W CONST 'a', UNUSED => VAR $1 ext=268435456\n"
     "1 ASSIGN VAR $1, CONST 5 => VAR $2 (unused)\n"
     "2 FETCH_R CONST 'a', UNUSED => VAR $0 ext=268435456\n"
     "3 JMP ->4, UNUSED => UNUSED\n"
     "4 ECHO VAR $0, UNUSED => UNUSED\n"
     "5 RETURN CONST null, UNUSED => UNUSED\n"},
    {"an array read from an assignment's value does not remove the fetch it assigned through",
     [](qbo::HandOps &h) {
         uint32_t arr = h.cv("arr");
         // TMP 9 is both the operand and the result of the chain, so one temporary collects 'zero'
         // at key 0 and 'one' at key 1.
         h.op(ZEND_INIT_ARRAY, C(h.lit_string("zero")), U(), TMP(9));
         h.op(ZEND_ADD_ARRAY_ELEMENT, C(h.lit_string("one")), U(), TMP(9));
         unused(h, h.op(ZEND_ASSIGN, CV(arr), TMP(9), VAR(10)));
         h.op(ZEND_FETCH_W, C(h.lit_string("a")), U(), VAR(0), ZEND_FETCH_LOCAL);
         // This assignment is deliberately not marked unused, because VAR 1 is read as an array
         // below. It is therefore not remembered, and the FETCH_R after it stays.
         h.op(ZEND_ASSIGN, VAR(0), CV(arr), VAR(1));
         h.op(ZEND_FETCH_R, C(h.lit_string("a")), U(), VAR(2), ZEND_FETCH_LOCAL);
         h.op(ZEND_FETCH_DIM_R, VAR(2), C(h.lit_long(0)), VAR(3));
         // The container here is the ASSIGN's result and not that of a fetch. Tracing it back to
         // the name 'a' would make the FETCH_W at 3 look like a repeated fetch that could go, yet
         // the ASSIGN at 4 stores through its VAR 0. The expected listing therefore keeps all
         // eleven oplines.
         h.op(ZEND_FETCH_DIM_R, VAR(1), C(h.lit_long(1)), VAR(4));
         h.op(ZEND_ECHO, VAR(3));
         h.op(ZEND_ECHO, VAR(4));
         h.op(ZEND_RETURN, C(h.lit_null()));
     },
     true,
     "0 INIT_ARRAY CONST 'zero', UNUSED => TMP ~9\n"
     "1 ADD_ARRAY_ELEMENT CONST 'one', UNUSED => TMP ~9\n"
     "2 ASSIGN CV !0($arr), TMP ~9 => VAR $10 (unused)\n"
     "3 FETCH_W CONST 'a', UNUSED => VAR $0 ext=268435456\n"
     "4 ASSIGN VAR $0, CV !0($arr) => VAR $1\n"
     "5 FETCH_R CONST 'a', UNUSED => VAR $2 ext=268435456\n"
     "6 FETCH_DIM_R VAR $2, CONST 0 => VAR $3\n"
     "7 FETCH_DIM_R VAR $1, CONST 1 => VAR $4\n"
     "8 ECHO VAR $3, UNUSED => UNUSED\n"
     "9 ECHO VAR $4, UNUSED => UNUSED\n"
     "10 RETURN CONST null, UNUSED => UNUSED\n"},
    {"an array read that already locks its container is no candidate",
     [](qbo::HandOps &h) {
         uint32_t x = h.cv("x");
         unused(h, h.op(ZEND_ASSIGN, CV(x), C(h.lit_string("X")), VAR(9)));
         h.op(ZEND_FETCH_R, C(h.lit_string("GLOBALS")), U(), VAR(0), ZEND_FETCH_GLOBAL);
         // The lock is already there because VAR 0 has a second reader in the next opline. Without
         // it this read would release the container too early.
         h.op(ZEND_FETCH_DIM_R, VAR(0), C(h.lit_string("x")), VAR(1), ZEND_FETCH_ADD_LOCK);
         // This is the last reader of VAR 0 and carries no lock, so it is the one that can pass
         // the container on. It gains the lock in the expected listing, at 3.
         h.op(ZEND_FETCH_DIM_R, VAR(0), C(h.lit_string("x")), VAR(2));
         h.op(ZEND_FETCH_R, C(h.lit_string("GLOBALS")), U(), VAR(3), ZEND_FETCH_GLOBAL);
         // Once the second GLOBALS fetch is dropped, this read takes VAR 0 in place of VAR 3 and,
         // as the new last reader, has no lock. Had the pass started from the read that was locked
         // beforehand, the middle read would still release the container and this one would use it
         // after that.
         h.op(ZEND_FETCH_DIM_R, VAR(3), C(h.lit_string("x")), VAR(4));
         h.op(ZEND_ECHO, VAR(1));
         h.op(ZEND_ECHO, VAR(2));
         h.op(ZEND_ECHO, VAR(4));
         h.op(ZEND_RETURN, C(h.lit_null()));
     },
     true,
     "0 ASSIGN CV !0($x), CONST 'X' => VAR $9 (unused)\n"
     "1 FETCH_R CONST 'GLOBALS', UNUSED => VAR $0\n"
     "2 FETCH_DIM_R VAR $0, CONST 'x' => VAR $1 ext=134217728\n"
     "3 FETCH_DIM_R VAR $0, CONST 'x' => VAR $2 ext=134217728\n"
     "4 FETCH_DIM_R VAR $0, CONST 'x' => VAR $4\n"
     "5 ECHO VAR $1, UNUSED => UNUSED\n"
     "6 ECHO VAR $2, UNUSED => UNUSED\n"
     "7 ECHO VAR $4, UNUSED => UNUSED\n"
     "8 RETURN CONST null, UNUSED => UNUSED\n"},
};

TEST_F(Fetch, HandBuiltCases) {
    // An entry's builder is a lambda without captures, so each call starts from the HandOps it is
    // given and no state passes from one case to the next.
    for (const auto &c : kHandCases) qbb::check_hand_case(c);
}

// Fetch reuse belongs to the second iteration only.
TEST_F(Fetch, OnlyInTheSecondIteration) {
    // Here the read's value is used in the same block, unlike in the first hand-built case, so
    // only the iteration number can hold the reuse back.
    auto build = [](qbo::HandOps &h) {
        assign_then_read(h);
        h.op(ZEND_ECHO, VAR(2));
        h.op(ZEND_RETURN, C(h.lit_null()));
    };
    qbt::new_request();
    zend_op_array *op = qbb::build(build);
    std::string before = qbb::listing(op);
    // Iterations count from zero, so this is the first one. It must leave the listing untouched,
    // which also means that the second run below starts from the code as built.
    qbb::one_block(op, 0, 0);
    EXPECT_EQ(qbb::listing(op), before);
    // The same op_array is processed again as the second iteration. Opline 2, the FETCH_R, goes,
    // and the ASSIGN takes over its result number: it wrote VAR 1 marked unused and now writes $2
    // without the mark. The ECHO already read VAR 2, so it needs no change, and the five oplines
    // become four.
    qbb::one_block(op, 1, 1);
    EXPECT_EQ(qbb::listing(op),
              "0 FETCH_W CONST 'a', UNUSED => VAR $0 ext=268435456\n"
              "1 ASSIGN VAR $0, CONST 5 => VAR $2\n"
              "2 ECHO VAR $2, UNUSED => UNUSED\n"
              "3 RETURN CONST null, UNUSED => UNUSED\n");
    // The listing shows only the shape of the code; running it proves that the ASSIGN's result
    // really holds the 5 that the removed fetch would have read.
    EXPECT_EQ(qbb::run_op_array(op), "5");
    // The op_array is freed before the next request begins, so nothing built in one request is
    // released in another.
    qbt::free_op_array(op);
    qbt::new_request();
}

}  // namespace
