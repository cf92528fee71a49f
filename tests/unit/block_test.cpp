// Block-local optimization: one case per rule, PHP source compiled by PHP's compiler
// with its listing before and after the block pass, and run with the optimizer off and on;
// op_arrays built by hand for the shapes PHP's compiler never emits, run before and
// after; and the temporaries pre-pass on its own.
#include "block_fixture.h"

namespace {

// Keeps no state between tests. Starting happens once for the whole suite, and each case then
// opens a new request through the checks it calls, so cases do not depend on what an earlier one
// compiled or printed.
class Block : public ::testing::Test {
  protected:
    // Runs once, before the first test of the suite, because compiling, optimizing and running in
    // the cases all need qbo::start to have succeeded. The function has to return void:
    // ASSERT_TRUE leaves it by a plain return.
    static void SetUpTestSuite() { ASSERT_TRUE(qbo::start()); }
};

// Both listings are compared as exact text, temporary numbers included. TMP and VAR share one
// numbering, and block_pass ends by renumbering, so a removed temporary shifts the others: in the
// first case the fold takes ~0 away and the ASSIGN result goes from $1 to $0. Folded values can be
// worked out by hand: 'a' | 'b' is 0x61 | 0x62 = 0x63, so 'c'; ~5 is -6; ~'A' is the byte 0xbe.
// PHP_INT_MAX appears as 2147483647, so the table expects 32-bit integers, and adding 1 gives the
// float 2147483648.
const qbb::SourceCase kSourceCases[] = {
    {"1 + 2 folds and the constant goes into its reader", "<?php $a = 1 + 2; echo $a, \"\\n\";",
     nullptr,
     "0 ADD CONST 1, CONST 2 => TMP ~0\n"
     "1 ASSIGN CV !0($a), TMP ~0 => VAR $1 (unused)\n"
     "2 ECHO CV !0($a), UNUSED => UNUSED\n"
     "3 ECHO CONST '\\n', UNUSED => UNUSED\n"
     "4 RETURN CONST 1, UNUSED => UNUSED\n",
     "0 ASSIGN CV !0($a), CONST 3 => VAR $0 (unused)\n"
     "1 ECHO CV !0($a), UNUSED => UNUSED\n"
     "2 ECHO CONST '\\n', UNUSED => UNUSED\n"
     "3 RETURN CONST 1, UNUSED => UNUSED\n"},
    {"every kind of binary fold, by the engine's own operators",
     "<?php var_dump(array(7 - 2, 6 * 7, 7 / 2, 7 % 3, 1 << 4, 256 >> 2, 5 | 2, 6 & 3, 6 ^ 3,\n"
     " true xor false, 1 === 1, 1 !== '1', '10' == '1e1', 2 != 2, 1 < 2, 2 <= 1, 'a' | 'b',\n"
     " PHP_INT_MAX + 1, '3' * '4'));",
     nullptr,
     "0 SUB CONST 7, CONST 2 => TMP ~0\n"
     "1 INIT_ARRAY TMP ~0, UNUSED => TMP ~1\n"
     "2 MUL CONST 6, CONST 7 => TMP ~2\n"
     "3 ADD_ARRAY_ELEMENT TMP ~2, UNUSED => TMP ~1\n"
     "4 DIV CONST 7, CONST 2 => TMP ~3\n"
     "5 ADD_ARRAY_ELEMENT TMP ~3, UNUSED => TMP ~1\n"
     "6 MOD CONST 7, CONST 3 => TMP ~4\n"
     "7 ADD_ARRAY_ELEMENT TMP ~4, UNUSED => TMP ~1\n"
     "8 SL CONST 1, CONST 4 => TMP ~5\n"
     "9 ADD_ARRAY_ELEMENT TMP ~5, UNUSED => TMP ~1\n"
     "10 SR CONST 256, CONST 2 => TMP ~6\n"
     "11 ADD_ARRAY_ELEMENT TMP ~6, UNUSED => TMP ~1\n"
     "12 BW_OR CONST 5, CONST 2 => TMP ~7\n"
     "13 ADD_ARRAY_ELEMENT TMP ~7, UNUSED => TMP ~1\n"
     "14 BW_AND CONST 6, CONST 3 => TMP ~8\n"
     "15 ADD_ARRAY_ELEMENT TMP ~8, UNUSED => TMP ~1\n"
     "16 BW_XOR CONST 6, CONST 3 => TMP ~9\n"
     "17 ADD_ARRAY_ELEMENT TMP ~9, UNUSED => TMP ~1\n"
     "18 BOOL_XOR CONST true, CONST false => TMP ~10\n"
     "19 ADD_ARRAY_ELEMENT TMP ~10, UNUSED => TMP ~1\n"
     "20 IS_IDENTICAL CONST 1, CONST 1 => TMP ~11\n"
     "21 ADD_ARRAY_ELEMENT TMP ~11, UNUSED => TMP ~1\n"
     "22 IS_NOT_IDENTICAL CONST 1, CONST '1' => TMP ~12\n"
     "23 ADD_ARRAY_ELEMENT TMP ~12, UNUSED => TMP ~1\n"
     "24 IS_EQUAL CONST '10', CONST '1e1' => TMP ~13\n"
     "25 ADD_ARRAY_ELEMENT TMP ~13, UNUSED => TMP ~1\n"
     "26 IS_NOT_EQUAL CONST 2, CONST 2 => TMP ~14\n"
     "27 ADD_ARRAY_ELEMENT TMP ~14, UNUSED => TMP ~1\n"
     "28 IS_SMALLER CONST 1, CONST 2 => TMP ~15\n"
     "29 ADD_ARRAY_ELEMENT TMP ~15, UNUSED => TMP ~1\n"
     "30 IS_SMALLER_OR_EQUAL CONST 2, CONST 1 => TMP ~16\n"
     "31 ADD_ARRAY_ELEMENT TMP ~16, UNUSED => TMP ~1\n"
     "32 BW_OR CONST 'a', CONST 'b' => TMP ~17\n"
     "33 ADD_ARRAY_ELEMENT TMP ~17, UNUSED => TMP ~1\n"
     "34 ADD CONST 2147483647, CONST 1 => TMP ~18\n"
     "35 ADD_ARRAY_ELEMENT TMP ~18, UNUSED => TMP ~1\n"
     "36 MUL CONST '3', CONST '4' => TMP ~19\n"
     "37 ADD_ARRAY_ELEMENT TMP ~19, UNUSED => TMP ~1\n"
     "38 SEND_VAL TMP ~1, ARG 1 => UNUSED ext=60\n"
     "39 DO_FCALL CONST 'var_dump', UNUSED => VAR $20 (unused) ext=1\n"
     "40 RETURN CONST 1, UNUSED => UNUSED\n",
     "0 INIT_ARRAY CONST 5, UNUSED => TMP ~0\n"
     "1 ADD_ARRAY_ELEMENT CONST 42, UNUSED => TMP ~0\n"
     "2 ADD_ARRAY_ELEMENT CONST 3.5, UNUSED => TMP ~0\n"
     "3 ADD_ARRAY_ELEMENT CONST 1, UNUSED => TMP ~0\n"
     "4 ADD_ARRAY_ELEMENT CONST 16, UNUSED => TMP ~0\n"
     "5 ADD_ARRAY_ELEMENT CONST 64, UNUSED => TMP ~0\n"
     "6 ADD_ARRAY_ELEMENT CONST 7, UNUSED => TMP ~0\n"
     "7 ADD_ARRAY_ELEMENT CONST 2, UNUSED => TMP ~0\n"
     "8 ADD_ARRAY_ELEMENT CONST 5, UNUSED => TMP ~0\n"
     "9 ADD_ARRAY_ELEMENT CONST true, UNUSED => TMP ~0\n"
     "10 ADD_ARRAY_ELEMENT CONST true, UNUSED => TMP ~0\n"
     "11 ADD_ARRAY_ELEMENT CONST true, UNUSED => TMP ~0\n"
     "12 ADD_ARRAY_ELEMENT CONST true, UNUSED => TMP ~0\n"
     "13 ADD_ARRAY_ELEMENT CONST false, UNUSED => TMP ~0\n"
     "14 ADD_ARRAY_ELEMENT CONST true, UNUSED => TMP ~0\n"
     "15 ADD_ARRAY_ELEMENT CONST false, UNUSED => TMP ~0\n"
     "16 ADD_ARRAY_ELEMENT CONST 'c', UNUSED => TMP ~0\n"
     "17 ADD_ARRAY_ELEMENT CONST 2147483648, UNUSED => TMP ~0\n"
     "18 ADD_ARRAY_ELEMENT CONST 12, UNUSED => TMP ~0\n"
     "19 SEND_VAL TMP ~0, ARG 1 => UNUSED ext=60\n"
     "20 DO_FCALL CONST 'var_dump', UNUSED => VAR $0 (unused) ext=1\n"
     "21 RETURN CONST 1, UNUSED => UNUSED\n"},
    {"a division or modulo by zero is left to the run, with its warning",
     "<?php $a = 10 / 0; $b = 7 % 0; var_dump($a, $b);", nullptr,
     "0 DIV CONST 10, CONST 0 => TMP ~0\n"
     "1 ASSIGN CV !0($a), TMP ~0 => VAR $1 (unused)\n"
     "2 MOD CONST 7, CONST 0 => TMP ~2\n"
     "3 ASSIGN CV !1($b), TMP ~2 => VAR $3 (unused)\n"
     "4 SEND_VAR CV !0($a), ARG 1 => UNUSED ext=60\n"
     "5 SEND_VAR CV !1($b), ARG 2 => UNUSED ext=60\n"
     "6 DO_FCALL CONST 'var_dump', UNUSED => VAR $4 (unused) ext=2\n"
     "7 RETURN CONST 1, UNUSED => UNUSED\n",
     "0 DIV CONST 10, CONST 0 => TMP ~0\n"
     "1 ASSIGN CV !0($a), TMP ~0 => VAR $1 (unused)\n"
     "2 MOD CONST 7, CONST 0 => TMP ~0\n"
     "3 ASSIGN CV !1($b), TMP ~0 => VAR $1 (unused)\n"
     "4 SEND_VAR CV !0($a), ARG 1 => UNUSED ext=60\n"
     "5 SEND_VAR CV !1($b), ARG 2 => UNUSED ext=60\n"
     "6 DO_FCALL CONST 'var_dump', UNUSED => VAR $0 (unused) ext=2\n"
     "7 RETURN CONST 1, UNUSED => UNUSED\n"},
    {"unary folds; ~ of null is left to the run that never comes",
     "<?php $a = ~5; $b = !0; $c = !'a'; $d = ~'A'; $e = ~1.5;\n"
     "if ($b) { echo 'ok'; } else { $f = ~null; }\n"
     "var_dump($a, $b, $c, bin2hex($d), $e);",
     nullptr,
     "0 BW_NOT CONST 5, UNUSED => TMP ~0\n"
     "1 ASSIGN CV !0($a), TMP ~0 => VAR $1 (unused)\n"
     "2 BOOL_NOT CONST 0, UNUSED => TMP ~2\n"
     "3 ASSIGN CV !1($b), TMP ~2 => VAR $3 (unused)\n"
     "4 BOOL_NOT CONST 'a', UNUSED => TMP ~4\n"
     "5 ASSIGN CV !2($c), TMP ~4 => VAR $5 (unused)\n"
     "6 BW_NOT CONST 'A', UNUSED => TMP ~6\n"
     "7 ASSIGN CV !3($d), TMP ~6 => VAR $7 (unused)\n"
     "8 BW_NOT CONST 1.5, UNUSED => TMP ~8\n"
     "9 ASSIGN CV !4($e), TMP ~8 => VAR $9 (unused)\n"
     "10 JMPZ CV !1($b), ->13 => UNUSED\n"
     "11 ECHO CONST 'ok', UNUSED => UNUSED\n"
     "12 JMP ->15, UNUSED => UNUSED\n"
     "13 BW_NOT CONST null, UNUSED => TMP ~10\n"
     "14 ASSIGN CV !5($f), TMP ~10 => VAR $11 (unused)\n"
     "15 SEND_VAR CV !0($a), ARG 1 => UNUSED ext=60\n"
     "16 SEND_VAR CV !1($b), ARG 2 => UNUSED ext=60\n"
     "17 SEND_VAR CV !2($c), ARG 3 => UNUSED ext=60\n"
     "18 SEND_VAR CV !3($d), ARG 1 => UNUSED ext=60\n"
     "19 DO_FCALL CONST 'bin2hex', UNUSED => VAR $12 ext=1\n"
     "20 SEND_VAR_NO_REF VAR $12, ARG 4 => UNUSED ext=6\n"
     "21 SEND_VAR CV !4($e), ARG 5 => UNUSED ext=60\n"
     "22 DO_FCALL CONST 'var_dump', UNUSED => VAR $13 (unused) ext=5\n"
     "23 RETURN CONST 1, UNUSED => UNUSED\n",
     "0 ASSIGN CV !0($a), CONST -6 => VAR $0 (unused)\n"
     "1 ASSIGN CV !1($b), CONST true => VAR $0 (unused)\n"
     "2 ASSIGN CV !2($c), CONST false => VAR $0 (unused)\n"
     "3 ASSIGN CV !3($d), CONST '\\xbe' => VAR $0 (unused)\n"
     "4 ASSIGN CV !4($e), CONST -2 => VAR $0 (unused)\n"
     "5 JMPZ CV !1($b), ->8 => UNUSED\n"
     "6 ECHO CONST 'ok', UNUSED => UNUSED\n"
     "7 JMP ->10, UNUSED => UNUSED\n"
     "8 BW_NOT CONST null, UNUSED => TMP ~0\n"
     "9 ASSIGN CV !5($f), TMP ~0 => VAR $1 (unused)\n"
     "10 SEND_VAR CV !0($a), ARG 1 => UNUSED ext=60\n"
     "11 SEND_VAR CV !1($b), ARG 2 => UNUSED ext=60\n"
     "12 SEND_VAR CV !2($c), ARG 3 => UNUSED ext=60\n"
     "13 SEND_VAR CV !3($d), ARG 1 => UNUSED ext=60\n"
     "14 DO_FCALL CONST 'bin2hex', UNUSED => VAR $0 ext=1\n"
     "15 SEND_VAR VAR $0, ARG 4 => UNUSED ext=60\n"
     "16 SEND_VAR CV !4($e), ARG 5 => UNUSED ext=60\n"
     "17 DO_FCALL CONST 'var_dump', UNUSED => VAR $0 (unused) ext=5\n"
     "18 RETURN CONST 1, UNUSED => UNUSED\n"},
    {"BOOL of a constant", "<?php $a = 1; $r = $a && 2; $s = $a || 0; var_dump($r, $s);",
     nullptr,
     "0 ASSIGN CV !0($a), CONST 1 => VAR $0 (unused)\n"
     "1 JMPZ_EX CV !0($a), ->3 => TMP ~1\n"
     "2 BOOL CONST 2, UNUSED => TMP ~1\n"
     "3 ASSIGN CV !1($r), TMP ~1 => VAR $2 (unused)\n"
     "4 JMPNZ_EX CV !0($a), ->6 => TMP ~3\n"
     "5 BOOL CONST 0, UNUSED => TMP ~3\n"
     "6 ASSIGN CV !2($s), TMP ~3 => VAR $4 (unused)\n"
     "7 SEND_VAR CV !1($r), ARG 1 => UNUSED ext=60\n"
     "8 SEND_VAR CV !2($s), ARG 2 => UNUSED ext=60\n"
     "9 DO_FCALL CONST 'var_dump', UNUSED => VAR $5 (unused) ext=2\n"
     "10 RETURN CONST 1, UNUSED => UNUSED\n",
     "0 ASSIGN CV !0($a), CONST 1 => VAR $1 (unused)\n"
     "1 JMPZ_EX CV !0($a), ->3 => TMP ~0\n"
     "2 QM_ASSIGN CONST true, UNUSED => TMP ~0\n"
     "3 ASSIGN CV !1($r), TMP ~0 => VAR $1 (unused)\n"
     "4 JMPNZ_EX CV !0($a), ->6 => TMP ~2\n"
     "5 QM_ASSIGN CONST false, UNUSED => TMP ~2\n"
     "6 ASSIGN CV !2($s), TMP ~2 => VAR $1 (unused)\n"
     "7 SEND_VAR CV !1($r), ARG 1 => UNUSED ext=60\n"
     "8 SEND_VAR CV !2($s), ARG 2 => UNUSED ext=60\n"
     "9 DO_FCALL CONST 'var_dump', UNUSED => VAR $1 (unused) ext=2\n"
     "10 RETURN CONST 1, UNUSED => UNUSED\n"},
    {"casts of constants; a float to string, to array and to object are left",
     "<?php $a = (int)'12abc'; $b = (string)15; $c = (bool)'0'; $d = (float)'1.5';\n"
     "$e = (string)1.5; $f = (array)1; $g = (object)2; $h = (unset)5; $i = (string)false;\n"
     "var_dump($a, $b, $c, $d, $e, $f, $g, $h, $i);",
     nullptr,
     "0 CAST CONST '12abc', UNUSED => TMP ~0 ext=1\n"
     "1 ASSIGN CV !0($a), TMP ~0 => VAR $1 (unused)\n"
     "2 CAST CONST 15, UNUSED => TMP ~2 ext=6\n"
     "3 ASSIGN CV !1($b), TMP ~2 => VAR $3 (unused)\n"
     "4 CAST CONST '0', UNUSED => TMP ~4 ext=3\n"
     "5 ASSIGN CV !2($c), TMP ~4 => VAR $5 (unused)\n"
     "6 CAST CONST '1.5', UNUSED => TMP ~6 ext=2\n"
     "7 ASSIGN CV !3($d), TMP ~6 => VAR $7 (unused)\n"
     "8 CAST CONST 1.5, UNUSED => TMP ~8 ext=6\n"
     "9 ASSIGN CV !4($e), TMP ~8 => VAR $9 (unused)\n"
     "10 CAST CONST 1, UNUSED => TMP ~10 ext=4\n"
     "11 ASSIGN CV !5($f), TMP ~10 => VAR $11 (unused)\n"
     "12 CAST CONST 2, UNUSED => TMP ~12 ext=5\n"
     "13 ASSIGN CV !6($g), TMP ~12 => VAR $13 (unused)\n"
     "14 CAST CONST 5, UNUSED => TMP ~14\n"
     "15 ASSIGN CV !7($h), TMP ~14 => VAR $15 (unused)\n"
     "16 CAST CONST false, UNUSED => TMP ~16 ext=6\n"
     "17 ASSIGN CV !8($i), TMP ~16 => VAR $17 (unused)\n"
     "18 SEND_VAR CV !0($a), ARG 1 => UNUSED ext=60\n"
     "19 SEND_VAR CV !1($b), ARG 2 => UNUSED ext=60\n"
     "20 SEND_VAR CV !2($c), ARG 3 => UNUSED ext=60\n"
     "21 SEND_VAR CV !3($d), ARG 4 => UNUSED ext=60\n"
     "22 SEND_VAR CV !4($e), ARG 5 => UNUSED ext=60\n"
     "23 SEND_VAR CV !5($f), ARG 6 => UNUSED ext=60\n"
     "24 SEND_VAR CV !6($g), ARG 7 => UNUSED ext=60\n"
     "25 SEND_VAR CV !7($h), ARG 8 => UNUSED ext=60\n"
     "26 SEND_VAR CV !8($i), ARG 9 => UNUSED ext=60\n"
     "27 DO_FCALL CONST 'var_dump', UNUSED => VAR $18 (unused) ext=9\n"
     "28 RETURN CONST 1, UNUSED => UNUSED\n",
     "0 ASSIGN CV !0($a), CONST 12 => VAR $0 (unused)\n"
     "1 ASSIGN CV !1($b), CONST '15' => VAR $0 (unused)\n"
     "2 ASSIGN CV !2($c), CONST false => VAR $0 (unused)\n"
     "3 ASSIGN CV !3($d), CONST 1.5 => VAR $0 (unused)\n"
     "4 CAST CONST 1.5, UNUSED => TMP ~0 ext=6\n"
     "5 ASSIGN CV !4($e), TMP ~0 => VAR $1 (unused)\n"
     "6 CAST CONST 1, UNUSED => TMP ~0 ext=4\n"
     "7 ASSIGN CV !5($f), TMP ~0 => VAR $1 (unused)\n"
     "8 CAST CONST 2, UNUSED => TMP ~0 ext=5\n"
     "9 ASSIGN CV !6($g), TMP ~0 => VAR $1 (unused)\n"
     "10 ASSIGN CV !7($h), CONST null => VAR $0 (unused)\n"
     "11 ASSIGN CV !8($i), CONST '' => VAR $0 (unused)\n"
     "12 SEND_VAR CV !0($a), ARG 1 => UNUSED ext=60\n"
     "13 SEND_VAR CV !1($b), ARG 2 => UNUSED ext=60\n"
     "14 SEND_VAR CV !2($c), ARG 3 => UNUSED ext=60\n"
     "15 SEND_VAR CV !3($d), ARG 4 => UNUSED ext=60\n"
     "16 SEND_VAR CV !4($e), ARG 5 => UNUSED ext=60\n"
     "17 SEND_VAR CV !5($f), ARG 6 => UNUSED ext=60\n"
     "18 SEND_VAR CV !6($g), ARG 7 => UNUSED ext=60\n"
     "19 SEND_VAR CV !7($h), ARG 8 => UNUSED ext=60\n"
     "20 SEND_VAR CV !8($i), ARG 9 => UNUSED ext=60\n"
     "21 DO_FCALL CONST 'var_dump', UNUSED => VAR $0 (unused) ext=9\n"
     "22 RETURN CONST 1, UNUSED => UNUSED\n"},
    {"comparisons with true and false become boolean tests",
     "<?php $x = 0; $y = 'a'; var_dump($x == false, true == $y, $x != true, false != $y, $y == true);",
     nullptr,
     "0 ASSIGN CV !0($x), CONST 0 => VAR $0 (unused)\n"
     "1 ASSIGN CV !1($y), CONST 'a' => VAR $1 (unused)\n"
     "2 IS_EQUAL CV !0($x), CONST false => TMP ~2\n"
     "3 SEND_VAL TMP ~2, ARG 1 => UNUSED ext=60\n"
     "4 IS_EQUAL CONST true, CV !1($y) => TMP ~3\n"
     "5 SEND_VAL TMP ~3, ARG 2 => UNUSED ext=60\n"
     "6 IS_NOT_EQUAL CV !0($x), CONST true => TMP ~4\n"
     "7 SEND_VAL TMP ~4, ARG 3 => UNUSED ext=60\n"
     "8 IS_NOT_EQUAL CONST false, CV !1($y) => TMP ~5\n"
     "9 SEND_VAL TMP ~5, ARG 4 => UNUSED ext=60\n"
     "10 IS_EQUAL CV !1($y), CONST true => TMP ~6\n"
     "11 SEND_VAL TMP ~6, ARG 5 => UNUSED ext=60\n"
     "12 DO_FCALL CONST 'var_dump', UNUSED => VAR $7 (unused) ext=5\n"
     "13 RETURN CONST 1, UNUSED => UNUSED\n",
     "0 ASSIGN CV !0($x), CONST 0 => VAR $0 (unused)\n"
     "1 ASSIGN CV !1($y), CONST 'a' => VAR $0 (unused)\n"
     "2 BOOL_NOT CV !0($x), UNUSED => TMP ~0\n"
     "3 SEND_VAL TMP ~0, ARG 1 => UNUSED ext=60\n"
     "4 BOOL CV !1($y), UNUSED => TMP ~0\n"
     "5 SEND_VAL TMP ~0, ARG 2 => UNUSED ext=60\n"
     "6 BOOL_NOT CV !0($x), UNUSED => TMP ~0\n"
     "7 SEND_VAL TMP ~0, ARG 3 => UNUSED ext=60\n"
     "8 BOOL CV !1($y), UNUSED => TMP ~0\n"
     "9 SEND_VAL TMP ~0, ARG 4 => UNUSED ext=60\n"
     "10 BOOL CV !1($y), UNUSED => TMP ~0\n"
     "11 SEND_VAL TMP ~0, ARG 5 => UNUSED ext=60\n"
     "12 DO_FCALL CONST 'var_dump', UNUSED => VAR $0 (unused) ext=5\n"
     "13 RETURN CONST 1, UNUSED => UNUSED\n"},
    {"x == 0 becomes !x for numbers; not for a string, a sum of arrays or an increment",
     "<?php $a = 5; $b = 5; $s = 'a'; $q = array();\n"
     "var_dump($a - $b == 0, $a . $b == 0, $q + $q == 0, $a + 1 != 0, ++$s == 0, (int)$s == 0);",
     nullptr,
     "0 ASSIGN CV !0($a), CONST 5 => VAR $0 (unused)\n"
     "1 ASSIGN CV !1($b), CONST 5 => VAR $1 (unused)\n"
     "2 ASSIGN CV !2($s), CONST 'a' => VAR $2 (unused)\n"
     "3 INIT_ARRAY UNUSED, UNUSED => TMP ~3\n"
     "4 ASSIGN CV !3($q), TMP ~3 => VAR $4 (unused)\n"
     "5 SUB CV !0($a), CV !1($b) => TMP ~5\n"
     "6 IS_EQUAL TMP ~5, CONST 0 => TMP ~6\n"
     "7 SEND_VAL TMP ~6, ARG 1 => UNUSED ext=60\n"
     "8 CONCAT CV !0($a), CV !1($b) => TMP ~7\n"
     "9 IS_EQUAL TMP ~7, CONST 0 => TMP ~8\n"
     "10 SEND_VAL TMP ~8, ARG 2 => UNUSED ext=60\n"
     "11 ADD CV !3($q), CV !3($q) => TMP ~9\n"
     "12 IS_EQUAL TMP ~9, CONST 0 => TMP ~10\n"
     "13 SEND_VAL TMP ~10, ARG 3 => UNUSED ext=60\n"
     "14 ADD CV !0($a), CONST 1 => TMP ~11\n"
     "15 IS_NOT_EQUAL TMP ~11, CONST 0 => TMP ~12\n"
     "16 SEND_VAL TMP ~12, ARG 4 => UNUSED ext=60\n"
     "17 PRE_INC CV !2($s), UNUSED => VAR $13\n"
     "18 IS_EQUAL VAR $13, CONST 0 => TMP ~14\n"
     "19 SEND_VAL TMP ~14, ARG 5 => UNUSED ext=60\n"
     "20 CAST CV !2($s), UNUSED => TMP ~15 ext=1\n"
     "21 IS_EQUAL TMP ~15, CONST 0 => TMP ~16\n"
     "22 SEND_VAL TMP ~16, ARG 6 => UNUSED ext=60\n"
     "23 DO_FCALL CONST 'var_dump', UNUSED => VAR $17 (unused) ext=6\n"
     "24 RETURN CONST 1, UNUSED => UNUSED\n",
     "0 ASSIGN CV !0($a), CONST 5 => VAR $0 (unused)\n"
     "1 ASSIGN CV !1($b), CONST 5 => VAR $0 (unused)\n"
     "2 ASSIGN CV !2($s), CONST 'a' => VAR $0 (unused)\n"
     "3 INIT_ARRAY UNUSED, UNUSED => TMP ~0\n"
     "4 ASSIGN CV !3($q), TMP ~0 => VAR $1 (unused)\n"
     "5 SUB CV !0($a), CV !1($b) => TMP ~1\n"
     "6 BOOL_NOT TMP ~1, UNUSED => TMP ~0\n"
     "7 SEND_VAL TMP ~0, ARG 1 => UNUSED ext=60\n"
     "8 CONCAT CV !0($a), CV !1($b) => TMP ~1\n"
     "9 IS_EQUAL TMP ~1, CONST 0 => TMP ~0\n"
     "10 SEND_VAL TMP ~0, ARG 2 => UNUSED ext=60\n"
     "11 ADD CV !3($q), CV !3($q) => TMP ~1\n"
     "12 IS_EQUAL TMP ~1, CONST 0 => TMP ~0\n"
     "13 SEND_VAL TMP ~0, ARG 3 => UNUSED ext=60\n"
     "14 ADD CV !0($a), CONST 1 => TMP ~1\n"
     "15 BOOL TMP ~1, UNUSED => TMP ~0\n"
     "16 SEND_VAL TMP ~0, ARG 4 => UNUSED ext=60\n"
     "17 PRE_INC CV !2($s), UNUSED => VAR $1\n"
     "18 IS_EQUAL VAR $1, CONST 0 => TMP ~0\n"
     "19 SEND_VAL TMP ~0, ARG 5 => UNUSED ext=60\n"
     "20 CAST CV !2($s), UNUSED => TMP ~1 ext=1\n"
     "21 BOOL_NOT TMP ~1, UNUSED => TMP ~0\n"
     "22 SEND_VAL TMP ~0, ARG 6 => UNUSED ext=60\n"
     "23 DO_FCALL CONST 'var_dump', UNUSED => VAR $0 (unused) ext=6\n"
     "24 RETURN CONST 1, UNUSED => UNUSED\n"},
    {"an echo of the empty string goes", "<?php $a = 1; echo ''; echo $a; echo \"\";", nullptr,

     "0 ASSIGN CV !0($a), CONST 1 => VAR $0 (unused)\n"
     "1 ECHO CONST '', UNUSED => UNUSED\n"
     "2 ECHO CV !0($a), UNUSED => UNUSED\n"
     "3 ECHO CONST '', UNUSED => UNUSED\n"
     "4 RETURN CONST 1, UNUSED => UNUSED\n",
     "0 ASSIGN CV !0($a), CONST 1 => VAR $0 (unused)\n"
     "1 ECHO CV !0($a), UNUSED => UNUSED\n"
     "2 RETURN CONST 1, UNUSED => UNUSED\n"},
    // An output handler with a chunk size is called per write that fills its buffer:
    // ob_start('h', 3); echo 'yes'; echo "!\n"; calls it with "yes", then with "!\n".
    {"echoes of constants stay apart, each one write",
     "<?php echo 'a'; echo 'b', 1, true, null; echo 1.5; echo 'c'; echo \"\\n\";", nullptr,
     "0 ECHO CONST 'a', UNUSED => UNUSED\n"
     "1 ECHO CONST 'b', UNUSED => UNUSED\n"
     "2 ECHO CONST 1, UNUSED => UNUSED\n"
     "3 ECHO CONST true, UNUSED => UNUSED\n"
     "4 ECHO CONST null, UNUSED => UNUSED\n"
     "5 ECHO CONST 1.5, UNUSED => UNUSED\n"
     "6 ECHO CONST 'c', UNUSED => UNUSED\n"
     "7 ECHO CONST '\\n', UNUSED => UNUSED\n"
     "8 RETURN CONST 1, UNUSED => UNUSED\n",
     "0 ECHO CONST 'a', UNUSED => UNUSED\n"
     "1 ECHO CONST 'b', UNUSED => UNUSED\n"
     "2 ECHO CONST 1, UNUSED => UNUSED\n"
     "3 ECHO CONST true, UNUSED => UNUSED\n"
     "4 ECHO CONST null, UNUSED => UNUSED\n"
     "5 ECHO CONST 1.5, UNUSED => UNUSED\n"
     "6 ECHO CONST 'c', UNUSED => UNUSED\n"
     "7 ECHO CONST '\\n', UNUSED => UNUSED\n"
     "8 RETURN CONST 1, UNUSED => UNUSED\n"},
    {"string building joins its constants",
     "<?php $a = 'x'; $s = \"{$a}c\" . 'de'; $t = $a . 'y' . 'z'; $u = \"{$a}yz\" . 'uv' . 'w';\n"
     "echo $s, ' ', $t, ' ', $u;",
     nullptr,
     "0 ASSIGN CV !0($a), CONST 'x' => VAR $0 (unused)\n"
     "1 ADD_VAR UNUSED, CV !0($a) => TMP ~1\n"
     "2 ADD_CHAR TMP ~1, CONST 99 => TMP ~1\n"
     "3 CONCAT TMP ~1, CONST 'de' => TMP ~2\n"
     "4 ASSIGN CV !1($s), TMP ~2 => VAR $3 (unused)\n"
     "5 CONCAT CV !0($a), CONST 'y' => TMP ~4\n"
     "6 CONCAT TMP ~4, CONST 'z' => TMP ~5\n"
     "7 ASSIGN CV !2($t), TMP ~5 => VAR $6 (unused)\n"
     "8 ADD_VAR UNUSED, CV !0($a) => TMP ~7\n"
     "9 ADD_STRING TMP ~7, CONST 'yz' => TMP ~7\n"
     "10 CONCAT TMP ~7, CONST 'uv' => TMP ~8\n"
     "11 CONCAT TMP ~8, CONST 'w' => TMP ~9\n"
     "12 ASSIGN CV !3($u), TMP ~9 => VAR $10 (unused)\n"
     "13 ECHO CV !1($s), UNUSED => UNUSED\n"
     "14 ECHO CONST ' ', UNUSED => UNUSED\n"
     "15 ECHO CV !2($t), UNUSED => UNUSED\n"
     "16 ECHO CONST ' ', UNUSED => UNUSED\n"
     "17 ECHO CV !3($u), UNUSED => UNUSED\n"
     "18 RETURN CONST 1, UNUSED => UNUSED\n",
     "0 ASSIGN CV !0($a), CONST 'x' => VAR $0 (unused)\n"
     "1 ADD_VAR UNUSED, CV !0($a) => TMP ~1\n"
     "2 CONCAT TMP ~1, CONST 'cde' => TMP ~0\n"
     "3 ASSIGN CV !1($s), TMP ~0 => VAR $1 (unused)\n"
     "4 CONCAT CV !0($a), CONST 'yz' => TMP ~0\n"
     "5 ASSIGN CV !2($t), TMP ~0 => VAR $1 (unused)\n"
     "6 ADD_VAR UNUSED, CV !0($a) => TMP ~1\n"
     "7 CONCAT TMP ~1, CONST 'yzuvw' => TMP ~0\n"
     "8 ASSIGN CV !3($u), TMP ~0 => VAR $1 (unused)\n"
     "9 ECHO CV !1($s), UNUSED => UNUSED\n"
     "10 ECHO CONST ' ', UNUSED => UNUSED\n"
     "11 ECHO CV !2($t), UNUSED => UNUSED\n"
     "12 ECHO CONST ' ', UNUSED => UNUSED\n"
     "13 ECHO CV !3($u), UNUSED => UNUSED\n"
     "14 RETURN CONST 1, UNUSED => UNUSED\n"},
    {"a freed post-increment is a pre-increment, a freed print an echo",
     "<?php $i = 1; $i++; $i--; $i++; print 'p'; echo $i;", nullptr,
     "0 ASSIGN CV !0($i), CONST 1 => VAR $0 (unused)\n"
     "1 POST_INC CV !0($i), UNUSED => TMP ~1\n"
     "2 FREE TMP ~1, UNUSED => UNUSED\n"
     "3 POST_DEC CV !0($i), UNUSED => TMP ~2\n"
     "4 FREE TMP ~2, UNUSED => UNUSED\n"
     "5 POST_INC CV !0($i), UNUSED => TMP ~3\n"
     "6 FREE TMP ~3, UNUSED => UNUSED\n"
     "7 PRINT CONST 'p', UNUSED => TMP ~4\n"
     "8 FREE TMP ~4, UNUSED => UNUSED\n"
     "9 ECHO CV !0($i), UNUSED => UNUSED\n"
     "10 RETURN CONST 1, UNUSED => UNUSED\n",
     "0 ASSIGN CV !0($i), CONST 1 => VAR $0 (unused)\n"
     "1 PRE_INC CV !0($i), UNUSED => VAR $0 (unused)\n"
     "2 PRE_DEC CV !0($i), UNUSED => VAR $0 (unused)\n"
     "3 PRE_INC CV !0($i), UNUSED => VAR $0 (unused)\n"
     "4 ECHO CONST 'p', UNUSED => UNUSED\n"
     "5 ECHO CV !0($i), UNUSED => UNUSED\n"
     "6 RETURN CONST 1, UNUSED => UNUSED\n"},
    {"a print whose value list() reads before the free keeps its value",
     "<?php list($e) = print ''; var_dump($e);", nullptr,
     "0 PRINT CONST '', UNUSED => TMP ~0\n"
     "1 FETCH_DIM_TMP_VAR TMP ~0, CONST 0 => VAR $1 ext=134217728\n"
     "2 ASSIGN CV !0($e), VAR $1 => VAR $2 (unused)\n"
     "3 FREE TMP ~0, UNUSED => UNUSED\n"
     "4 SEND_VAR CV !0($e), ARG 1 => UNUSED ext=60\n"
     "5 DO_FCALL CONST 'var_dump', UNUSED => VAR $3 (unused) ext=1\n"
     "6 RETURN CONST 1, UNUSED => UNUSED\n",
     "0 PRINT CONST '', UNUSED => TMP ~0\n"
     "1 FETCH_DIM_TMP_VAR TMP ~0, CONST 0 => VAR $1 ext=134217728\n"
     "2 ASSIGN CV !0($e), VAR $1 => VAR $2 (unused)\n"
     "3 FREE TMP ~0, UNUSED => UNUSED\n"
     "4 SEND_VAR CV !0($e), ARG 1 => UNUSED ext=60\n"
     "5 DO_FCALL CONST 'var_dump', UNUSED => VAR $0 (unused) ext=1\n"
     "6 RETURN CONST 1, UNUSED => UNUSED\n"},
    {"BOOL of a comparison is the comparison",
     "<?php $a = 1; $b = 2; $r = $a && ($b > 1); $s = $a && ($b == 3); var_dump($r, $s);",
     nullptr,
     "0 ASSIGN CV !0($a), CONST 1 => VAR $0 (unused)\n"
     "1 ASSIGN CV !1($b), CONST 2 => VAR $1 (unused)\n"
     "2 JMPZ_EX CV !0($a), ->5 => TMP ~2\n"
     "3 IS_SMALLER CONST 1, CV !1($b) => TMP ~3\n"
     "4 BOOL TMP ~3, UNUSED => TMP ~2\n"
     "5 ASSIGN CV !2($r), TMP ~2 => VAR $4 (unused)\n"
     "6 JMPZ_EX CV !0($a), ->9 => TMP ~5\n"
     "7 IS_EQUAL CV !1($b), CONST 3 => TMP ~6\n"
     "8 BOOL TMP ~6, UNUSED => TMP ~5\n"
     "9 ASSIGN CV !3($s), TMP ~5 => VAR $7 (unused)\n"
     "10 SEND_VAR CV !2($r), ARG 1 => UNUSED ext=60\n"
     "11 SEND_VAR CV !3($s), ARG 2 => UNUSED ext=60\n"
     "12 DO_FCALL CONST 'var_dump', UNUSED => VAR $8 (unused) ext=2\n"
     "13 RETURN CONST 1, UNUSED => UNUSED\n",
     "0 ASSIGN CV !0($a), CONST 1 => VAR $1 (unused)\n"
     "1 ASSIGN CV !1($b), CONST 2 => VAR $1 (unused)\n"
     "2 JMPZ_EX CV !0($a), ->4 => TMP ~0\n"
     "3 IS_SMALLER CONST 1, CV !1($b) => TMP ~0\n"
     "4 ASSIGN CV !2($r), TMP ~0 => VAR $1 (unused)\n"
     "5 JMPZ_EX CV !0($a), ->7 => TMP ~2\n"
     "6 IS_EQUAL CV !1($b), CONST 3 => TMP ~2\n"
     "7 ASSIGN CV !3($s), TMP ~2 => VAR $1 (unused)\n"
     "8 SEND_VAR CV !2($r), ARG 1 => UNUSED ext=60\n"
     "9 SEND_VAR CV !3($s), ARG 2 => UNUSED ext=60\n"
     "10 DO_FCALL CONST 'var_dump', UNUSED => VAR $1 (unused) ext=2\n"
     "11 RETURN CONST 1, UNUSED => UNUSED\n"},
    {"a test of !x tests x",
     "<?php $x = 0; if (!$x) echo 'not '; $r = !!$x; $s = !(!$x); var_dump($r, $s);", nullptr,
     "0 ASSIGN CV !0($x), CONST 0 => VAR $0 (unused)\n"
     "1 BOOL_NOT CV !0($x), UNUSED => TMP ~1\n"
     "2 JMPZ TMP ~1, ->5 => UNUSED\n"
     "3 ECHO CONST 'not ', UNUSED => UNUSED\n"
     "4 JMP ->5, UNUSED => UNUSED\n"
     "5 BOOL_NOT CV !0($x), UNUSED => TMP ~2\n"
     "6 BOOL_NOT TMP ~2, UNUSED => TMP ~3\n"
     "7 ASSIGN CV !1($r), TMP ~3 => VAR $4 (unused)\n"
     "8 BOOL_NOT CV !0($x), UNUSED => TMP ~5\n"
     "9 BOOL_NOT TMP ~5, UNUSED => TMP ~6\n"
     "10 ASSIGN CV !2($s), TMP ~6 => VAR $7 (unused)\n"
     "11 SEND_VAR CV !1($r), ARG 1 => UNUSED ext=60\n"
     "12 SEND_VAR CV !2($s), ARG 2 => UNUSED ext=60\n"
     "13 DO_FCALL CONST 'var_dump', UNUSED => VAR $8 (unused) ext=2\n"
     "14 RETURN CONST 1, UNUSED => UNUSED\n",
     "0 ASSIGN CV !0($x), CONST 0 => VAR $0 (unused)\n"
     "1 JMPNZ CV !0($x), ->4 => UNUSED\n"
     "2 ECHO CONST 'not ', UNUSED => UNUSED\n"
     "3 JMP ->4, UNUSED => UNUSED\n"
     "4 BOOL CV !0($x), UNUSED => TMP ~0\n"
     "5 ASSIGN CV !1($r), TMP ~0 => VAR $1 (unused)\n"
     "6 BOOL CV !0($x), UNUSED => TMP ~0\n"
     "7 ASSIGN CV !2($s), TMP ~0 => VAR $1 (unused)\n"
     "8 SEND_VAR CV !1($r), ARG 1 => UNUSED ext=60\n"
     "9 SEND_VAR CV !2($s), ARG 2 => UNUSED ext=60\n"
     "10 DO_FCALL CONST 'var_dump', UNUSED => VAR $0 (unused) ext=2\n"
     "11 RETURN CONST 1, UNUSED => UNUSED\n"},
    {"a copy of a temporary is written by its definition",
     "<?php $a = 1; $b = 'b'; $r = $a ? $b . 'x' : 'y'; $s = $a ? -$a * 3 : 0; echo $r, $s;",
     nullptr,
     "0 ASSIGN CV !0($a), CONST 1 => VAR $0 (unused)\n"
     "1 ASSIGN CV !1($b), CONST 'b' => VAR $1 (unused)\n"
     "2 JMPZ CV !0($a), ->6 => UNUSED\n"
     "3 CONCAT CV !1($b), CONST 'x' => TMP ~2\n"
     "4 QM_ASSIGN TMP ~2, UNUSED => TMP ~3\n"
     "5 JMP ->7, UNUSED => UNUSED\n"
     "6 QM_ASSIGN CONST 'y', UNUSED => TMP ~3\n"
     "7 ASSIGN CV !2($r), TMP ~3 => VAR $4 (unused)\n"
     "8 JMPZ CV !0($a), ->13 => UNUSED\n"
     "9 SUB CONST 0, CV !0($a) => TMP ~5\n"
     "10 MUL TMP ~5, CONST 3 => TMP ~6\n"
     "11 QM_ASSIGN TMP ~6, UNUSED => TMP ~7\n"
     "12 JMP ->14, UNUSED => UNUSED\n"
     "13 QM_ASSIGN CONST 0, UNUSED => TMP ~7\n"
     "14 ASSIGN CV !3($s), TMP ~7 => VAR $8 (unused)\n"
     "15 ECHO CV !2($r), UNUSED => UNUSED\n"
     "16 ECHO CV !3($s), UNUSED => UNUSED\n"
     "17 RETURN CONST 1, UNUSED => UNUSED\n",
     "0 ASSIGN CV !0($a), CONST 1 => VAR $0 (unused)\n"
     "1 ASSIGN CV !1($b), CONST 'b' => VAR $0 (unused)\n"
     "2 JMPZ CV !0($a), ->5 => UNUSED\n"
     "3 CONCAT CV !1($b), CONST 'x' => TMP ~1\n"
     "4 JMP ->6, UNUSED => UNUSED\n"
     "5 QM_ASSIGN CONST 'y', UNUSED => TMP ~1\n"
     "6 ASSIGN CV !2($r), TMP ~1 => VAR $0 (unused)\n"
     "7 JMPZ CV !0($a), ->11 => UNUSED\n"
     "8 SUB CONST 0, CV !0($a) => TMP ~0\n"
     "9 MUL TMP ~0, CONST 3 => TMP ~2\n"
     "10 JMP ->12, UNUSED => UNUSED\n"
     "11 QM_ASSIGN CONST 0, UNUSED => TMP ~2\n"
     "12 ASSIGN CV !3($s), TMP ~2 => VAR $0 (unused)\n"
     "13 ECHO CV !2($r), UNUSED => UNUSED\n"
     "14 ECHO CV !3($s), UNUSED => UNUSED\n"
     "15 RETURN CONST 1, UNUSED => UNUSED\n"},
    {"adjacent silenced regions join and empty ones go",
     "<?php $v = @$a . @$b; $w = @5; var_dump($v, $w);", nullptr,
     "0 BEGIN_SILENCE UNUSED, UNUSED => TMP ~0\n"
     "1 FETCH_R CONST 'a', UNUSED => VAR $1 ext=268435456\n"
     "2 END_SILENCE TMP ~0, UNUSED => UNUSED\n"
     "3 BEGIN_SILENCE UNUSED, UNUSED => TMP ~2\n"
     "4 FETCH_R CONST 'b', UNUSED => VAR $3 ext=268435456\n"
     "5 END_SILENCE TMP ~2, UNUSED => UNUSED\n"
     "6 CONCAT VAR $1, VAR $3 => TMP ~4\n"
     "7 ASSIGN CV !0($v), TMP ~4 => VAR $5 (unused)\n"
     "8 BEGIN_SILENCE UNUSED, UNUSED => TMP ~6\n"
     "9 END_SILENCE TMP ~6, UNUSED => UNUSED\n"
     "10 ASSIGN CV !1($w), CONST 5 => VAR $7 (unused)\n"
     "11 SEND_VAR CV !0($v), ARG 1 => UNUSED ext=60\n"
     "12 SEND_VAR CV !1($w), ARG 2 => UNUSED ext=60\n"
     "13 DO_FCALL CONST 'var_dump', UNUSED => VAR $8 (unused) ext=2\n"
     "14 RETURN CONST 1, UNUSED => UNUSED\n",
     "0 BEGIN_SILENCE UNUSED, UNUSED => TMP ~0\n"
     "1 FETCH_R CONST 'a', UNUSED => VAR $1 ext=268435456\n"
     "2 FETCH_R CONST 'b', UNUSED => VAR $2 ext=268435456\n"
     "3 END_SILENCE TMP ~0, UNUSED => UNUSED\n"
     "4 CONCAT VAR $1, VAR $2 => TMP ~0\n"
     "5 ASSIGN CV !0($v), TMP ~0 => VAR $1 (unused)\n"
     "6 ASSIGN CV !1($w), CONST 5 => VAR $0 (unused)\n"
     "7 SEND_VAR CV !0($v), ARG 1 => UNUSED ext=60\n"
     "8 SEND_VAR CV !1($w), ARG 2 => UNUSED ext=60\n"
     "9 DO_FCALL CONST 'var_dump', UNUSED => VAR $0 (unused) ext=2\n"
     "10 RETURN CONST 1, UNUSED => UNUSED\n"},
    {"a silenced region after one that ran a call is not joined",
     "<?php @error_reporting(E_ALL); $v = @$undefined; var_dump($v);", nullptr,
     "0 BEGIN_SILENCE UNUSED, UNUSED => TMP ~0\n"
     "1 SEND_VAL CONST 32767, ARG 1 => UNUSED ext=60\n"
     "2 DO_FCALL CONST 'error_reporting', UNUSED => VAR $1 (unused) ext=1\n"
     "3 END_SILENCE TMP ~0, UNUSED => UNUSED\n"
     "4 BEGIN_SILENCE UNUSED, UNUSED => TMP ~2\n"
     "5 FETCH_R CONST 'undefined', UNUSED => VAR $3 ext=268435456\n"
     "6 END_SILENCE TMP ~2, UNUSED => UNUSED\n"
     "7 ASSIGN CV !0($v), VAR $3 => VAR $4 (unused)\n"
     "8 SEND_VAR CV !0($v), ARG 1 => UNUSED ext=60\n"
     "9 DO_FCALL CONST 'var_dump', UNUSED => VAR $5 (unused) ext=1\n"
     "10 RETURN CONST 1, UNUSED => UNUSED\n",
     "0 BEGIN_SILENCE UNUSED, UNUSED => TMP ~0\n"
     "1 SEND_VAL CONST 32767, ARG 1 => UNUSED ext=60\n"
     "2 DO_FCALL CONST 'error_reporting', UNUSED => VAR $1 (unused) ext=1\n"
     "3 END_SILENCE TMP ~0, UNUSED => UNUSED\n"
     "4 BEGIN_SILENCE UNUSED, UNUSED => TMP ~1\n"
     "5 FETCH_R CONST 'undefined', UNUSED => VAR $0 ext=268435456\n"
     "6 END_SILENCE TMP ~1, UNUSED => UNUSED\n"
     "7 ASSIGN CV !0($v), VAR $0 => VAR $1 (unused)\n"
     "8 SEND_VAR CV !0($v), ARG 1 => UNUSED ext=60\n"
     "9 DO_FCALL CONST 'var_dump', UNUSED => VAR $0 (unused) ext=1\n"
     "10 RETURN CONST 1, UNUSED => UNUSED\n"},
    {"a call's result sent by value to a function known when compiling",
     "<?php echo strtoupper(strtolower('AbC')), strlen(str_repeat('x', 3));", nullptr,
     "0 SEND_VAL CONST 'AbC', ARG 1 => UNUSED ext=60\n"
     "1 DO_FCALL CONST 'strtolower', UNUSED => VAR $0 ext=1\n"
     "2 SEND_VAR_NO_REF VAR $0, ARG 1 => UNUSED ext=6\n"
     "3 DO_FCALL CONST 'strtoupper', UNUSED => VAR $1 ext=1\n"
     "4 ECHO VAR $1, UNUSED => UNUSED\n"
     "5 SEND_VAL CONST 'x', ARG 1 => UNUSED ext=60\n"
     "6 SEND_VAL CONST 3, ARG 2 => UNUSED ext=60\n"
     "7 DO_FCALL CONST 'str_repeat', UNUSED => VAR $2 ext=2\n"
     "8 SEND_VAR_NO_REF VAR $2, ARG 1 => UNUSED ext=6\n"
     "9 DO_FCALL CONST 'strlen', UNUSED => VAR $3 ext=1\n"
     "10 ECHO VAR $3, UNUSED => UNUSED\n"
     "11 RETURN CONST 1, UNUSED => UNUSED\n",
     "0 SEND_VAL CONST 'AbC', ARG 1 => UNUSED ext=60\n"
     "1 DO_FCALL CONST 'strtolower', UNUSED => VAR $0 ext=1\n"
     "2 SEND_VAR VAR $0, ARG 1 => UNUSED ext=60\n"
     "3 DO_FCALL CONST 'strtoupper', UNUSED => VAR $0 ext=1\n"
     "4 ECHO VAR $0, UNUSED => UNUSED\n"
     "5 SEND_VAL CONST 'x', ARG 1 => UNUSED ext=60\n"
     "6 SEND_VAL CONST 3, ARG 2 => UNUSED ext=60\n"
     "7 DO_FCALL CONST 'str_repeat', UNUSED => VAR $0 ext=2\n"
     "8 SEND_VAR VAR $0, ARG 1 => UNUSED ext=60\n"
     "9 DO_FCALL CONST 'strlen', UNUSED => VAR $0 ext=1\n"
     "10 ECHO VAR $0, UNUSED => UNUSED\n"
     "11 RETURN CONST 1, UNUSED => UNUSED\n"},
    {"$a = $a op x for a variable reached by name becomes $a op= x",
     "<?php @$n = 5; @$n = @$n + 2; @$m = 'a'; @$m = @$m . 'b'; var_dump(@$n, @$m);", nullptr,
     "0 BEGIN_SILENCE UNUSED, UNUSED => TMP ~0\n"
     "1 FETCH_W CONST 'n', UNUSED => VAR $1 ext=268435456\n"
     "2 ASSIGN VAR $1, CONST 5 => VAR $2 (unused)\n"
     "3 END_SILENCE TMP ~0, UNUSED => UNUSED\n"
     "4 BEGIN_SILENCE UNUSED, UNUSED => TMP ~3\n"
     "5 BEGIN_SILENCE UNUSED, UNUSED => TMP ~5\n"
     "6 FETCH_R CONST 'n', UNUSED => VAR $6 ext=268435456\n"
     "7 END_SILENCE TMP ~5, UNUSED => UNUSED\n"
     "8 ADD VAR $6, CONST 2 => TMP ~7\n"
     "9 FETCH_W CONST 'n', UNUSED => VAR $4 ext=268435456\n"
     "10 ASSIGN VAR $4, TMP ~7 => VAR $8 (unused)\n"
     "11 END_SILENCE TMP ~3, UNUSED => UNUSED\n"
     "12 BEGIN_SILENCE UNUSED, UNUSED => TMP ~9\n"
     "13 FETCH_W CONST 'm', UNUSED => VAR $10 ext=268435456\n"
     "14 ASSIGN VAR $10, CONST 'a' => VAR $11 (unused)\n"
     "15 END_SILENCE TMP ~9, UNUSED => UNUSED\n"
     "16 BEGIN_SILENCE UNUSED, UNUSED => TMP ~12\n"
     "17 BEGIN_SILENCE UNUSED, UNUSED => TMP ~14\n"
     "18 FETCH_R CONST 'm', UNUSED => VAR $15 ext=268435456\n"
     "19 END_SILENCE TMP ~14, UNUSED => UNUSED\n"
     "20 CONCAT VAR $15, CONST 'b' => TMP ~16\n"
     "21 FETCH_W CONST 'm', UNUSED => VAR $13 ext=268435456\n"
     "22 ASSIGN VAR $13, TMP ~16 => VAR $17 (unused)\n"
     "23 END_SILENCE TMP ~12, UNUSED => UNUSED\n"
     "24 BEGIN_SILENCE UNUSED, UNUSED => TMP ~18\n"
     "25 FETCH_R CONST 'n', UNUSED => VAR $19 ext=268435456\n"
     "26 END_SILENCE TMP ~18, UNUSED => UNUSED\n"
     "27 SEND_VAR_NO_REF VAR $19, ARG 1 => UNUSED ext=2\n"
     "28 BEGIN_SILENCE UNUSED, UNUSED => TMP ~20\n"
     "29 FETCH_R CONST 'm', UNUSED => VAR $21 ext=268435456\n"
     "30 END_SILENCE TMP ~20, UNUSED => UNUSED\n"
     "31 SEND_VAR_NO_REF VAR $21, ARG 2 => UNUSED ext=2\n"
     "32 DO_FCALL CONST 'var_dump', UNUSED => VAR $22 (unused) ext=2\n"
     "33 RETURN CONST 1, UNUSED => UNUSED\n",
     "0 BEGIN_SILENCE UNUSED, UNUSED => TMP ~2\n"
     "1 FETCH_W CONST 'n', UNUSED => VAR $0 ext=268435456\n"
     "2 ASSIGN VAR $0, CONST 5 => VAR $1 (unused)\n"
     "3 FETCH_RW CONST 'n', UNUSED => VAR $0 ext=268435456\n"
     "4 ASSIGN_ADD VAR $0, CONST 2 => VAR $1 (unused)\n"
     "5 FETCH_W CONST 'm', UNUSED => VAR $0 ext=268435456\n"
     "6 ASSIGN VAR $0, CONST 'a' => VAR $1 (unused)\n"
     "7 FETCH_RW CONST 'm', UNUSED => VAR $1 ext=268435456\n"
     "8 ASSIGN_CONCAT VAR $1, CONST 'b' => VAR $0\n"
     "9 FETCH_R CONST 'n', UNUSED => VAR $1 ext=268435456\n"
     "10 END_SILENCE TMP ~2, UNUSED => UNUSED\n"
     "11 SEND_VAR VAR $1, ARG 1 => UNUSED ext=60\n"
     "12 SEND_VAR VAR $0, ARG 2 => UNUSED ext=60\n"
     "13 DO_FCALL CONST 'var_dump', UNUSED => VAR $0 (unused) ext=2\n"
     "14 RETURN CONST 1, UNUSED => UNUSED\n"},
    {"a static member is assigned from the same one, or from another class's",
     "<?php class A { static $n = 1; } class B { static $n = 10; }\n"
     "A::$n = A::$n + 2; A::$n = B::$n * 3; echo A::$n, ' ', B::$n;",
     nullptr,
     "0 NOP UNUSED, UNUSED => UNUSED\n"
     "1 NOP UNUSED, UNUSED => UNUSED\n"
     "2 FETCH_R CONST 'n', CONST 'A' => VAR $3 ext=805306368\n"
     "3 ADD VAR $3, CONST 2 => TMP ~4\n"
     "4 FETCH_W CONST 'n', CONST 'A' => VAR $2 ext=805306368\n"
     "5 ASSIGN VAR $2, TMP ~4 => VAR $5 (unused)\n"
     "6 FETCH_R CONST 'n', CONST 'B' => VAR $7 ext=805306368\n"
     "7 MUL VAR $7, CONST 3 => TMP ~8\n"
     "8 FETCH_W CONST 'n', CONST 'A' => VAR $6 ext=805306368\n"
     "9 ASSIGN VAR $6, TMP ~8 => VAR $9 (unused)\n"
     "10 FETCH_R CONST 'n', CONST 'A' => VAR $10 ext=805306368\n"
     "11 ECHO VAR $10, UNUSED => UNUSED\n"
     "12 ECHO CONST ' ', UNUSED => UNUSED\n"
     "13 FETCH_R CONST 'n', CONST 'B' => VAR $11 ext=805306368\n"
     "14 ECHO VAR $11, UNUSED => UNUSED\n"
     "15 RETURN CONST 1, UNUSED => UNUSED\n",
     "0 FETCH_RW CONST 'n', CONST 'A' => VAR $0 ext=805306368\n"
     "1 ASSIGN_ADD VAR $0, CONST 2 => VAR $1 (unused)\n"
     "2 FETCH_R CONST 'n', CONST 'B' => VAR $0 ext=805306368\n"
     "3 MUL VAR $0, CONST 3 => TMP ~2\n"
     "4 FETCH_W CONST 'n', CONST 'A' => VAR $1 ext=805306368\n"
     "5 ASSIGN VAR $1, TMP ~2 => VAR $0\n"
     "6 ECHO VAR $0, UNUSED => UNUSED\n"
     "7 ECHO CONST ' ', UNUSED => UNUSED\n"
     "8 FETCH_R CONST 'n', CONST 'B' => VAR $0 ext=805306368\n"
     "9 ECHO VAR $0, UNUSED => UNUSED\n"
     "10 RETURN CONST 1, UNUSED => UNUSED\n"},
    {"a folded statement keeps its FREE: FREE has no handler for a constant",
     "<?php 1 + 2; 'a' | 'b'; echo 'ok';", nullptr,
     "0 ADD CONST 1, CONST 2 => TMP ~0\n"
     "1 FREE TMP ~0, UNUSED => UNUSED\n"
     "2 BW_OR CONST 'a', CONST 'b' => TMP ~1\n"
     "3 FREE TMP ~1, UNUSED => UNUSED\n"
     "4 ECHO CONST 'ok', UNUSED => UNUSED\n"
     "5 RETURN CONST 1, UNUSED => UNUSED\n",
     "0 QM_ASSIGN CONST 3, UNUSED => TMP ~0\n"
     "1 FREE TMP ~0, UNUSED => UNUSED\n"
     "2 QM_ASSIGN CONST 'c', UNUSED => TMP ~0\n"
     "3 FREE TMP ~0, UNUSED => UNUSED\n"
     "4 ECHO CONST 'ok', UNUSED => UNUSED\n"
     "5 RETURN CONST 1, UNUSED => UNUSED\n"},
    {"a folded string goes nowhere its hash is needed; a folded number does",
     "<?php $a = array('c' => 1, 2 => 'two'); echo $a['a' | 'b'], $a[1 + 1];", nullptr,
     "0 INIT_ARRAY CONST 1, CONST 'c' => TMP ~0\n"
     "1 ADD_ARRAY_ELEMENT CONST 'two', CONST 2 => TMP ~0\n"
     "2 ASSIGN CV !0($a), TMP ~0 => VAR $1 (unused)\n"
     "3 BW_OR CONST 'a', CONST 'b' => TMP ~2\n"
     "4 FETCH_DIM_R CV !0($a), TMP ~2 => VAR $3\n"
     "5 ECHO VAR $3, UNUSED => UNUSED\n"
     "6 ADD CONST 1, CONST 1 => TMP ~4\n"
     "7 FETCH_DIM_R CV !0($a), TMP ~4 => VAR $5\n"
     "8 ECHO VAR $5, UNUSED => UNUSED\n"
     "9 RETURN CONST 1, UNUSED => UNUSED\n",
     "0 INIT_ARRAY CONST 1, CONST 'c' => TMP ~0\n"
     "1 ADD_ARRAY_ELEMENT CONST 'two', CONST 2 => TMP ~0\n"
     "2 ASSIGN CV !0($a), TMP ~0 => VAR $1 (unused)\n"
     "3 QM_ASSIGN CONST 'c', UNUSED => TMP ~1\n"
     "4 FETCH_DIM_R CV !0($a), TMP ~1 => VAR $0\n"
     "5 ECHO VAR $0, UNUSED => UNUSED\n"
     "6 FETCH_DIM_R CV !0($a), CONST 2 => VAR $0\n"
     "7 ECHO VAR $0, UNUSED => UNUSED\n"
     "8 RETURN CONST 1, UNUSED => UNUSED\n"},
    {"a folded number never becomes a method name",
     "<?php class O { function __call($n, $a) { return $n; } } $o = new O; echo $o->{1 + 1}();",
     nullptr,
     "0 NOP UNUSED, UNUSED => UNUSED\n"
     "1 FETCH_CLASS UNUSED, CONST 'O' => VAR $1 ext=4\n"
     "2 NEW VAR $1, ->4 => VAR $2\n"
     "3 DO_FCALL_BY_NAME UNUSED, UNUSED => VAR $3 (unused)\n"
     "4 ASSIGN CV !0($o), VAR $2 => VAR $4 (unused)\n"
     "5 ADD CONST 1, CONST 1 => TMP ~5\n"
     "6 INIT_METHOD_CALL CV !0($o), TMP ~5 => UNUSED\n"
     "7 DO_FCALL_BY_NAME UNUSED, UNUSED => VAR $7\n"
     "8 ECHO VAR $7, UNUSED => UNUSED\n"
     "9 RETURN CONST 1, UNUSED => UNUSED\n",
     "0 FETCH_CLASS UNUSED, CONST 'O' => VAR $0 ext=4\n"
     "1 NEW VAR $0, ->3 => VAR $1\n"
     "2 DO_FCALL_BY_NAME UNUSED, UNUSED => VAR $0 (unused)\n"
     "3 ASSIGN CV !0($o), VAR $1 => VAR $0 (unused)\n"
     "4 QM_ASSIGN CONST 2, UNUSED => TMP ~0\n"
     "5 INIT_METHOD_CALL CV !0($o), TMP ~0 => UNUSED\n"
     "6 DO_FCALL_BY_NAME UNUSED, UNUSED => VAR $0\n"
     "7 ECHO VAR $0, UNUSED => UNUSED\n"
     "8 RETURN CONST 1, UNUSED => UNUSED\n"},
    {"floats are printed at run time, by the precision the script set",
     "<?php ini_set('precision', 3); $a = 'v'; echo $a . 'x' . 3.14159, ' ', (string)2.71828;\n"
     "echo 'y'; echo 1.41421;",
     nullptr,
     "0 SEND_VAL CONST 'precision', ARG 1 => UNUSED ext=60\n"
     "1 SEND_VAL CONST 3, ARG 2 => UNUSED ext=60\n"
     "2 DO_FCALL CONST 'ini_set', UNUSED => VAR $0 (unused) ext=2\n"
     "3 ASSIGN CV !0($a), CONST 'v' => VAR $1 (unused)\n"
     "4 CONCAT CV !0($a), CONST 'x' => TMP ~2\n"
     "5 CONCAT TMP ~2, CONST 3.1415899999999999 => TMP ~3\n"
     "6 ECHO TMP ~3, UNUSED => UNUSED\n"
     "7 ECHO CONST ' ', UNUSED => UNUSED\n"
     "8 CAST CONST 2.71828, UNUSED => TMP ~4 ext=6\n"
     "9 ECHO TMP ~4, UNUSED => UNUSED\n"
     "10 ECHO CONST 'y', UNUSED => UNUSED\n"
     "11 ECHO CONST 1.41421, UNUSED => UNUSED\n"
     "12 RETURN CONST 1, UNUSED => UNUSED\n",
     "0 SEND_VAL CONST 'precision', ARG 1 => UNUSED ext=60\n"
     "1 SEND_VAL CONST 3, ARG 2 => UNUSED ext=60\n"
     "2 DO_FCALL CONST 'ini_set', UNUSED => VAR $0 (unused) ext=2\n"
     "3 ASSIGN CV !0($a), CONST 'v' => VAR $0 (unused)\n"
     "4 CONCAT CV !0($a), CONST 'x' => TMP ~1\n"
     "5 CONCAT TMP ~1, CONST 3.1415899999999999 => TMP ~0\n"
     "6 ECHO TMP ~0, UNUSED => UNUSED\n"
     "7 ECHO CONST ' ', UNUSED => UNUSED\n"
     "8 CAST CONST 2.71828, UNUSED => TMP ~0 ext=6\n"
     "9 ECHO TMP ~0, UNUSED => UNUSED\n"
     "10 ECHO CONST 'y', UNUSED => UNUSED\n"
     "11 ECHO CONST 1.41421, UNUSED => UNUSED\n"
     "12 RETURN CONST 1, UNUSED => UNUSED\n"},
    {"a switch subject that folds stays in its temporary, which every CASE reads",
     "<?php switch (1 + 1) { case 1: echo 'one'; break; case 2: echo 'two'; break; }", nullptr,
     "0 ADD CONST 1, CONST 1 => TMP ~0\n"
     "1 CASE TMP ~0, CONST 1 => TMP ~1\n"
     "2 JMPZ TMP ~1, ->6 => UNUSED\n"
     "3 ECHO CONST 'one', UNUSED => UNUSED\n"
     "4 BRK loop 0, CONST 1 => UNUSED\n"
     "5 JMP ->8, UNUSED => UNUSED\n"
     "6 CASE TMP ~0, CONST 2 => TMP ~1\n"
     "7 JMPZ TMP ~1, ->11 => UNUSED\n"
     "8 ECHO CONST 'two', UNUSED => UNUSED\n"
     "9 BRK loop 0, CONST 1 => UNUSED\n"
     "10 JMP ->11, UNUSED => UNUSED\n"
     "11 FREE TMP ~0, UNUSED => UNUSED\n"
     "12 RETURN CONST 1, UNUSED => UNUSED\n",
     "0 QM_ASSIGN CONST 2, UNUSED => TMP ~1\n"
     "1 CASE TMP ~1, CONST 1 => TMP ~0\n"
     "2 JMPZ TMP ~0, ->5 => UNUSED\n"
     "3 ECHO CONST 'one', UNUSED => UNUSED\n"
     "4 JMP ->9, UNUSED => UNUSED ext=50\n"
     "5 CASE TMP ~1, CONST 2 => TMP ~0\n"
     "6 JMPZ TMP ~0, ->9 => UNUSED\n"
     "7 ECHO CONST 'two', UNUSED => UNUSED\n"
     "8 JMP ->9, UNUSED => UNUSED ext=50\n"
     "9 FREE TMP ~1, UNUSED => UNUSED\n"
     "10 RETURN CONST 1, UNUSED => UNUSED\n"},
    {"an interned string is copied, not enlarged, when a constant joins onto it",
     "<?php $v = 'v'; $y = $v . 'a' . 'b'; $x = 'a'; echo $x, $y;", nullptr,
     "0 ASSIGN CV !0($v), CONST 'v' => VAR $0 (unused)\n"
     "1 CONCAT CV !0($v), CONST 'a' => TMP ~1\n"
     "2 CONCAT TMP ~1, CONST 'b' => TMP ~2\n"
     "3 ASSIGN CV !1($y), TMP ~2 => VAR $3 (unused)\n"
     "4 ASSIGN CV !2($x), CONST 'a' => VAR $4 (unused)\n"
     "5 ECHO CV !2($x), UNUSED => UNUSED\n"
     "6 ECHO CV !1($y), UNUSED => UNUSED\n"
     "7 RETURN CONST 1, UNUSED => UNUSED\n",
     "0 ASSIGN CV !0($v), CONST 'v' => VAR $0 (unused)\n"
     "1 CONCAT CV !0($v), CONST 'ab' => TMP ~0\n"
     "2 ASSIGN CV !1($y), TMP ~0 => VAR $1 (unused)\n"
     "3 ASSIGN CV !2($x), CONST 'a' => VAR $0 (unused)\n"
     "4 ECHO CV !2($x), UNUSED => UNUSED\n"
     "5 ECHO CV !1($y), UNUSED => UNUSED\n"
     "6 RETURN CONST 1, UNUSED => UNUSED\n"},
    {"a function's calls of itself, nested and in another case, become DO_FCALL",
     "<?php function Ack($m, $n) {\n"
     "  if ($m == 0) return $n + 1;\n"
     "  if ($n == 0) return ack($m - 1, 1);\n"
     "  return ACK($m - 1, Ack($m, $n - 1));\n"
     "}\n"
     "echo Ack(2, 3), \"\\n\";",
     "ack",
     "0 RECV ARG 1, UNUSED => CV !0($m)\n"
     "1 RECV ARG 2, UNUSED => CV !1($n)\n"
     "2 IS_EQUAL CV !0($m), CONST 0 => TMP ~0\n"
     "3 JMPZ TMP ~0, ->7 => UNUSED\n"
     "4 ADD CV !1($n), CONST 1 => TMP ~1\n"
     "5 RETURN TMP ~1, UNUSED => UNUSED\n"
     "6 JMP ->7, UNUSED => UNUSED\n"
     "7 IS_EQUAL CV !1($n), CONST 0 => TMP ~2\n"
     "8 JMPZ TMP ~2, ->16 => UNUSED\n"
     "9 INIT_FCALL_BY_NAME UNUSED, CONST 'ack' => UNUSED\n"
     "10 SUB CV !0($m), CONST 1 => TMP ~3\n"
     "11 SEND_VAL TMP ~3, ARG 1 => UNUSED ext=61\n"
     "12 SEND_VAL CONST 1, ARG 2 => UNUSED ext=61\n"
     "13 DO_FCALL_BY_NAME UNUSED, UNUSED => VAR $4 ext=2\n"
     "14 RETURN VAR $4, UNUSED => UNUSED ext=1\n"
     "15 JMP ->16, UNUSED => UNUSED\n"
     "16 INIT_FCALL_BY_NAME UNUSED, CONST 'ACK' => UNUSED\n"
     "17 SUB CV !0($m), CONST 1 => TMP ~5\n"
     "18 SEND_VAL TMP ~5, ARG 1 => UNUSED ext=61\n"
     "19 INIT_FCALL_BY_NAME UNUSED, CONST 'Ack' => UNUSED\n"
     "20 SEND_VAR CV !0($m), ARG 1 => UNUSED ext=61\n"
     "21 SUB CV !1($n), CONST 1 => TMP ~6\n"
     "22 SEND_VAL TMP ~6, ARG 2 => UNUSED ext=61\n"
     "23 DO_FCALL_BY_NAME UNUSED, UNUSED => VAR $7 ext=2\n"
     "24 SEND_VAR_NO_REF VAR $7, ARG 2 => UNUSED ext=4\n"
     "25 DO_FCALL_BY_NAME UNUSED, UNUSED => VAR $8 ext=2\n"
     "26 RETURN VAR $8, UNUSED => UNUSED ext=1\n"
     "27 RETURN CONST null, UNUSED => UNUSED\n",
     "0 RECV ARG 1, UNUSED => CV !0($m)\n"
     "1 RECV ARG 2, UNUSED => CV !1($n)\n"
     "2 IS_EQUAL CV !0($m), CONST 0 => TMP ~0\n"
     "3 JMPZ TMP ~0, ->6 => UNUSED\n"
     "4 ADD CV !1($n), CONST 1 => TMP ~0\n"
     "5 RETURN TMP ~0, UNUSED => UNUSED\n"
     "6 IS_EQUAL CV !1($n), CONST 0 => TMP ~0\n"
     "7 JMPZ TMP ~0, ->13 => UNUSED\n"
     "8 SUB CV !0($m), CONST 1 => TMP ~0\n"
     "9 SEND_VAL TMP ~0, ARG 1 => UNUSED ext=60\n"
     "10 SEND_VAL CONST 1, ARG 2 => UNUSED ext=60\n"
     "11 DO_FCALL CONST 'ack', UNUSED => VAR $0 ext=2\n"
     "12 RETURN VAR $0, UNUSED => UNUSED ext=1\n"
     "13 SUB CV !0($m), CONST 1 => TMP ~0\n"
     "14 SEND_VAL TMP ~0, ARG 1 => UNUSED ext=60\n"
     "15 SEND_VAR CV !0($m), ARG 1 => UNUSED ext=60\n"
     "16 SUB CV !1($n), CONST 1 => TMP ~0\n"
     "17 SEND_VAL TMP ~0, ARG 2 => UNUSED ext=60\n"
     "18 DO_FCALL CONST 'ack', UNUSED => VAR $0 ext=2\n"
     "19 SEND_VAR VAR $0, ARG 2 => UNUSED ext=60\n"
     "20 DO_FCALL CONST 'ack', UNUSED => VAR $0 ext=2\n"
     "21 RETURN VAR $0, UNUSED => UNUSED ext=1\n"
     "22 RETURN CONST null, UNUSED => UNUSED\n"},
    {"arguments of a call of itself: fetched for the call, with side effects read in order",
     "<?php function f($s, $n) {\n"
     "  static $calls = 0;\n"
     "  if ($n == 0) {\n"
     "    print_r(func_get_args());\n"
     "    $t = debug_backtrace();\n"
     "    echo count($t), ' ', $t[1]['function'], ' ', count($t[1]['args']), \"\\n\";\n"
     "    return $s;\n"
     "  }\n"
     "  $a = array($n => 'a' . $n, 'k' => array('z' => $n)); $o = new stdClass; $o->p = $n;\n"
     "  return f($a[$n] . $o->p, $n - 1, $o->p, ++$calls, strlen($a[$n]), $calls++,\n"
     "           $a['k']['z'], $a[$n], $$s, $calls, $o->q);\n"
     "}\n"
     "$x = 'v'; $v = 1; echo f('x', 3), \"\\n\";",
     "f",
     "0 RECV ARG 1, UNUSED => CV !0($s)\n"
     "1 RECV ARG 2, UNUSED => CV !1($n)\n"
     "2 FETCH_W CONST 'calls', UNUSED => VAR $0 ext=536870912\n"
     "3 ASSIGN_REF CV !2($calls), VAR $0 => UNUSED (unused)\n"
     "4 IS_EQUAL CV !1($n), CONST 0 => TMP ~1\n"
     "5 JMPZ TMP ~1, ->32 => UNUSED\n"
     "6 INIT_FCALL_BY_NAME UNUSED, CONST 'print_r' => UNUSED\n"
     "7 INIT_FCALL_BY_NAME UNUSED, CONST 'func_get_args' => UNUSED\n"
     "8 DO_FCALL_BY_NAME UNUSED, UNUSED => VAR $2\n"
     "9 SEND_VAR_NO_REF VAR $2, ARG 1 => UNUSED ext=4\n"
     "10 DO_FCALL_BY_NAME UNUSED, UNUSED => VAR $3 (unused) ext=1\n"
     "11 INIT_FCALL_BY_NAME UNUSED, CONST 'debug_backtrace' => UNUSED\n"
     "12 DO_FCALL_BY_NAME UNUSED, UNUSED => VAR $4\n"
     "13 ASSIGN CV !3($t), VAR $4 => VAR $5 (unused)\n"
     "14 INIT_FCALL_BY_NAME UNUSED, CONST 'count' => UNUSED\n"
     "15 SEND_VAR CV !3($t), ARG 1 => UNUSED ext=61\n"
     "16 DO_FCALL_BY_NAME UNUSED, UNUSED => VAR $6 ext=1\n"
     "17 ECHO VAR $6, UNUSED => UNUSED\n"
     "18 ECHO CONST ' ', UNUSED => UNUSED\n"
     "19 FETCH_DIM_R CV !3($t), CONST 1 => VAR $7\n"
     "20 FETCH_DIM_R VAR $7, CONST 'function' => VAR $8\n"
     "21 ECHO VAR $8, UNUSED => UNUSED\n"
     "22 ECHO CONST ' ', UNUSED => UNUSED\n"
     "23 INIT_FCALL_BY_NAME UNUSED, CONST 'count' => UNUSED\n"
     "24 FETCH_DIM_FUNC_ARG CV !3($t), CONST 1 => VAR $9 ext=1\n"
     "25 FETCH_DIM_FUNC_ARG VAR $9, CONST 'args' => VAR $10 ext=1\n"
     "26 SEND_VAR VAR $10, ARG 1 => UNUSED ext=61\n"
     "27 DO_FCALL_BY_NAME UNUSED, UNUSED => VAR $11 ext=1\n"
     "28 ECHO VAR $11, UNUSED => UNUSED\n"
     "29 ECHO CONST '\\n', UNUSED => UNUSED\n"
     "30 RETURN CV !0($s), UNUSED => UNUSED\n"
     "31 JMP ->32, UNUSED => UNUSED\n"
     "32 CONCAT CONST 'a', CV !1($n) => TMP ~12\n"
     "33 INIT_ARRAY TMP ~12, CV !1($n) => TMP ~13\n"
     "34 INIT_ARRAY CV !1($n), CONST 'z' => TMP ~14\n"
     "35 ADD_ARRAY_ELEMENT TMP ~14, CONST 'k' => TMP ~13\n"
     "36 ASSIGN CV !4($a), TMP ~13 => VAR $15 (unused)\n"
     "37 FETCH_CLASS UNUSED, CONST 'stdClass' => VAR $16 ext=4\n"
     "38 NEW VAR $16, ->40 => VAR $17\n"
     "39 DO_FCALL_BY_NAME UNUSED, UNUSED => VAR $18 (unused)\n"
     "40 ASSIGN CV !5($o), VAR $17 => VAR $19 (unused)\n"
     "41 ASSIGN_OBJ CV !5($o), CONST 'p' => VAR $20 (unused)\n"
     "42 OP_DATA CV !1($n), UNUSED => UNUSED\n"
     "43 INIT_FCALL_BY_NAME UNUSED, CONST 'f' => UNUSED\n"
     "44 FETCH_DIM_R CV !4($a), CV !1($n) => VAR $21\n"
     "45 FETCH_OBJ_R CV !5($o), CONST 'p' => VAR $22\n"
     "46 CONCAT VAR $21, VAR $22 => TMP ~23\n"
     "47 SEND_VAL TMP ~23, ARG 1 => UNUSED ext=61\n"
     "48 SUB CV !1($n), CONST 1 => TMP ~24\n"
     "49 SEND_VAL TMP ~24, ARG 2 => UNUSED ext=61\n"
     "50 FETCH_OBJ_FUNC_ARG CV !5($o), CONST 'p' => VAR $25 ext=3\n"
     "51 SEND_VAR VAR $25, ARG 3 => UNUSED ext=61\n"
     "52 PRE_INC CV !2($calls), UNUSED => VAR $26\n"
     "53 SEND_VAR_NO_REF VAR $26, ARG 4 => UNUSED\n"
     "54 INIT_FCALL_BY_NAME UNUSED, CONST 'strlen' => UNUSED\n"
     "55 FETCH_DIM_FUNC_ARG CV !4($a), CV !1($n) => VAR $27 ext=1\n"
     "56 SEND_VAR VAR $27, ARG 1 => UNUSED ext=61\n"
     "57 DO_FCALL_BY_NAME UNUSED, UNUSED => VAR $28 ext=1\n"
     "58 SEND_VAR_NO_REF VAR $28, ARG 5 => UNUSED ext=4\n"
     "59 POST_INC CV !2($calls), UNUSED => TMP ~29\n"
     "60 SEND_VAL TMP ~29, ARG 6 => UNUSED ext=61\n"
     "61 FETCH_DIM_FUNC_ARG CV !4($a), CONST 'k' => VAR $30 ext=7\n"
     "62 FETCH_DIM_FUNC_ARG VAR $30, CONST 'z' => VAR $31 ext=7\n"
     "63 SEND_VAR VAR $31, ARG 7 => UNUSED ext=61\n"
     "64 FETCH_DIM_FUNC_ARG CV !4($a), CV !1($n) => VAR $32 ext=8\n"
     "65 SEND_VAR VAR $32, ARG 8 => UNUSED ext=61\n"
     "66 FETCH_FUNC_ARG CV !0($s), UNUSED => VAR $33 ext=268435465\n"
     "67 SEND_VAR VAR $33, ARG 9 => UNUSED ext=61\n"
     "68 SEND_VAR CV !2($calls), ARG 10 => UNUSED ext=61\n"
     "69 FETCH_OBJ_FUNC_ARG CV !5($o), CONST 'q' => VAR $34 ext=11\n"
     "70 SEND_VAR VAR $34, ARG 11 => UNUSED ext=61\n"
     "71 DO_FCALL_BY_NAME UNUSED, UNUSED => VAR $35 ext=11\n"
     "72 RETURN VAR $35, UNUSED => UNUSED ext=1\n"
     "73 RETURN CONST null, UNUSED => UNUSED\n",
     "0 RECV ARG 1, UNUSED => CV !0($s)\n"
     "1 RECV ARG 2, UNUSED => CV !1($n)\n"
     "2 FETCH_W CONST 'calls', UNUSED => VAR $0 ext=536870912\n"
     "3 ASSIGN_REF CV !2($calls), VAR $0 => UNUSED (unused)\n"
     "4 IS_EQUAL CV !1($n), CONST 0 => TMP ~0\n"
     "5 JMPZ TMP ~0, ->31 => UNUSED\n"
     "6 INIT_FCALL_BY_NAME UNUSED, CONST 'print_r' => UNUSED\n"
     "7 INIT_FCALL_BY_NAME UNUSED, CONST 'func_get_args' => UNUSED\n"
     "8 DO_FCALL_BY_NAME UNUSED, UNUSED => VAR $0\n"
     "9 SEND_VAR_NO_REF VAR $0, ARG 1 => UNUSED ext=4\n"
     "10 DO_FCALL_BY_NAME UNUSED, UNUSED => VAR $0 (unused) ext=1\n"
     "11 INIT_FCALL_BY_NAME UNUSED, CONST 'debug_backtrace' => UNUSED\n"
     "12 DO_FCALL_BY_NAME UNUSED, UNUSED => VAR $0\n"
     "13 ASSIGN CV !3($t), VAR $0 => VAR $1 (unused)\n"
     "14 INIT_FCALL_BY_NAME UNUSED, CONST 'count' => UNUSED\n"
     "15 SEND_VAR CV !3($t), ARG 1 => UNUSED ext=61\n"
     "16 DO_FCALL_BY_NAME UNUSED, UNUSED => VAR $0 ext=1\n"
     "17 ECHO VAR $0, UNUSED => UNUSED\n"
     "18 ECHO CONST ' ', UNUSED => UNUSED\n"
     "19 FETCH_DIM_R CV !3($t), CONST 1 => VAR $1\n"
     "20 FETCH_DIM_R VAR $1, CONST 'function' => VAR $0\n"
     "21 ECHO VAR $0, UNUSED => UNUSED\n"
     "22 ECHO CONST ' ', UNUSED => UNUSED\n"
     "23 INIT_FCALL_BY_NAME UNUSED, CONST 'count' => UNUSED\n"
     "24 FETCH_DIM_FUNC_ARG CV !3($t), CONST 1 => VAR $1 ext=1\n"
     "25 FETCH_DIM_FUNC_ARG VAR $1, CONST 'args' => VAR $0 ext=1\n"
     "26 SEND_VAR VAR $0, ARG 1 => UNUSED ext=61\n"
     "27 DO_FCALL_BY_NAME UNUSED, UNUSED => VAR $0 ext=1\n"
     "28 ECHO VAR $0, UNUSED => UNUSED\n"
     "29 ECHO CONST '\\n', UNUSED => UNUSED\n"
     "30 RETURN CV !0($s), UNUSED => UNUSED\n"
     "31 CONCAT CONST 'a', CV !1($n) => TMP ~1\n"
     "32 INIT_ARRAY TMP ~1, CV !1($n) => TMP ~0\n"
     "33 INIT_ARRAY CV !1($n), CONST 'z' => TMP ~1\n"
     "34 ADD_ARRAY_ELEMENT TMP ~1, CONST 'k' => TMP ~0\n"
     "35 ASSIGN CV !4($a), TMP ~0 => VAR $1 (unused)\n"
     "36 FETCH_CLASS UNUSED, CONST 'stdClass' => VAR $0 ext=4\n"
     "37 NEW VAR $0, ->39 => VAR $2\n"
     "38 DO_FCALL_BY_NAME UNUSED, UNUSED => VAR $0 (unused)\n"
     "39 ASSIGN CV !5($o), VAR $2 => VAR $0 (unused)\n"
     "40 ASSIGN_OBJ CV !5($o), CONST 'p' => VAR $0 (unused)\n"
     "41 OP_DATA CV !1($n), UNUSED => UNUSED\n"
     "42 FETCH_DIM_R CV !4($a), CV !1($n) => VAR $1\n"
     "43 FETCH_OBJ_R CV !5($o), CONST 'p' => VAR $3\n"
     "44 CONCAT VAR $1, VAR $3 => TMP ~0\n"
     "45 SEND_VAL TMP ~0, ARG 1 => UNUSED ext=60\n"
     "46 SUB CV !1($n), CONST 1 => TMP ~0\n"
     "47 SEND_VAL TMP ~0, ARG 2 => UNUSED ext=60\n"
     "48 FETCH_OBJ_R CV !5($o), CONST 'p' => VAR $0\n"
     "49 SEND_VAR VAR $0, ARG 3 => UNUSED ext=60\n"
     "50 PRE_INC CV !2($calls), UNUSED => VAR $0\n"
     "51 SEND_VAR VAR $0, ARG 4 => UNUSED ext=60\n"
     "52 INIT_FCALL_BY_NAME UNUSED, CONST 'strlen' => UNUSED\n"
     "53 FETCH_DIM_FUNC_ARG CV !4($a), CV !1($n) => VAR $0 ext=1\n"
     "54 SEND_VAR VAR $0, ARG 1 => UNUSED ext=61\n"
     "55 DO_FCALL_BY_NAME UNUSED, UNUSED => VAR $0 ext=1\n"
     "56 SEND_VAR VAR $0, ARG 5 => UNUSED ext=60\n"
     "57 POST_INC CV !2($calls), UNUSED => TMP ~0\n"
     "58 SEND_VAL TMP ~0, ARG 6 => UNUSED ext=60\n"
     "59 FETCH_DIM_R CV !4($a), CONST 'k' => VAR $1\n"
     "60 FETCH_DIM_R VAR $1, CONST 'z' => VAR $0\n"
     "61 SEND_VAR VAR $0, ARG 7 => UNUSED ext=60\n"
     "62 FETCH_DIM_R CV !4($a), CV !1($n) => VAR $0\n"
     "63 SEND_VAR VAR $0, ARG 8 => UNUSED ext=60\n"
     "64 FETCH_R CV !0($s), UNUSED => VAR $0 ext=268435456\n"
     "65 SEND_VAR VAR $0, ARG 9 => UNUSED ext=60\n"
     "66 SEND_VAR CV !2($calls), ARG 10 => UNUSED ext=60\n"
     "67 FETCH_OBJ_R CV !5($o), CONST 'q' => VAR $0\n"
     "68 SEND_VAR VAR $0, ARG 11 => UNUSED ext=60\n"
     "69 DO_FCALL CONST 'f', UNUSED => VAR $0 ext=11\n"
     "70 RETURN VAR $0, UNUSED => UNUSED ext=1\n"
     "71 RETURN CONST null, UNUSED => UNUSED\n"},
    {"no call of itself changes where an argument may go by reference",
     "<?php function g(&$a, $n) { $a[] = $n; if ($n) g($a, $n - 1); }\n"
     "function &h($n) { static $s = array(); $s[] = $n; if ($n) h($n - 1); return $s; }\n"
     "$x = array(); g($x, 3); $y = &h(2); echo implode(',', $x), ' ', implode(',', $y), \"\\n\";",
     "g",
     "0 RECV ARG 1, UNUSED => CV !0($a)\n"
     "1 RECV ARG 2, UNUSED => CV !1($n)\n"
     "2 ASSIGN_DIM CV !0($a), UNUSED => VAR $0 (unused)\n"
     "3 OP_DATA CV !1($n), VAR $1 => UNUSED\n"
     "4 JMPZ CV !1($n), ->11 => UNUSED\n"
     "5 INIT_FCALL_BY_NAME UNUSED, CONST 'g' => UNUSED\n"
     "6 SEND_VAR CV !0($a), ARG 1 => UNUSED ext=61\n"
     "7 SUB CV !1($n), CONST 1 => TMP ~2\n"
     "8 SEND_VAL TMP ~2, ARG 2 => UNUSED ext=61\n"
     "9 DO_FCALL_BY_NAME UNUSED, UNUSED => VAR $3 (unused) ext=2\n"
     "10 JMP ->11, UNUSED => UNUSED\n"
     "11 RETURN CONST null, UNUSED => UNUSED\n",
     "0 RECV ARG 1, UNUSED => CV !0($a)\n"
     "1 RECV ARG 2, UNUSED => CV !1($n)\n"
     "2 ASSIGN_DIM CV !0($a), UNUSED => VAR $1 (unused)\n"
     "3 OP_DATA CV !1($n), VAR $0 => UNUSED\n"
     "4 JMPZ CV !1($n), ->11 => UNUSED\n"
     "5 INIT_FCALL_BY_NAME UNUSED, CONST 'g' => UNUSED\n"
     "6 SEND_VAR CV !0($a), ARG 1 => UNUSED ext=61\n"
     "7 SUB CV !1($n), CONST 1 => TMP ~0\n"
     "8 SEND_VAL TMP ~0, ARG 2 => UNUSED ext=61\n"
     "9 DO_FCALL_BY_NAME UNUSED, UNUSED => VAR $0 (unused) ext=2\n"
     "10 JMP ->11, UNUSED => UNUSED\n"
     "11 RETURN CONST null, UNUSED => UNUSED\n"},
    {"no call of itself changes how a function's result by reference is returned",
     "<?php function &h($n) { static $s = array(); $s[] = $n; if ($n) h($n - 1); return $s; }\n"
     "$y = &h(2); echo implode(',', $y), \"\\n\";",
     "h",
     "0 RECV ARG 1, UNUSED => CV !0($n)\n"
     "1 FETCH_W CONST 's', UNUSED => VAR $0 ext=536870912\n"
     "2 ASSIGN_REF CV !1($s), VAR $0 => UNUSED (unused)\n"
     "3 ASSIGN_DIM CV !1($s), UNUSED => VAR $1 (unused)\n"
     "4 OP_DATA CV !0($n), VAR $2 => UNUSED\n"
     "5 JMPZ CV !0($n), ->11 => UNUSED\n"
     "6 INIT_FCALL_BY_NAME UNUSED, CONST 'h' => UNUSED\n"
     "7 SUB CV !0($n), CONST 1 => TMP ~3\n"
     "8 SEND_VAL TMP ~3, ARG 1 => UNUSED ext=61\n"
     "9 DO_FCALL_BY_NAME UNUSED, UNUSED => VAR $4 (unused) ext=1\n"
     "10 JMP ->11, UNUSED => UNUSED\n"
     "11 RETURN_BY_REF CV !1($s), UNUSED => UNUSED\n"
     "12 RETURN_BY_REF CONST null, UNUSED => UNUSED\n",
     "0 RECV ARG 1, UNUSED => CV !0($n)\n"
     "1 FETCH_W CONST 's', UNUSED => VAR $1 ext=536870912\n"
     "2 ASSIGN_REF CV !1($s), VAR $1 => UNUSED (unused)\n"
     "3 ASSIGN_DIM CV !1($s), UNUSED => VAR $1 (unused)\n"
     "4 OP_DATA CV !0($n), VAR $0 => UNUSED\n"
     "5 JMPZ CV !0($n), ->11 => UNUSED\n"
     "6 INIT_FCALL_BY_NAME UNUSED, CONST 'h' => UNUSED\n"
     "7 SUB CV !0($n), CONST 1 => TMP ~0\n"
     "8 SEND_VAL TMP ~0, ARG 1 => UNUSED ext=61\n"
     "9 DO_FCALL_BY_NAME UNUSED, UNUSED => VAR $0 (unused) ext=1\n"
     "10 JMP ->11, UNUSED => UNUSED\n"
     "11 RETURN_BY_REF CV !1($s), UNUSED => UNUSED\n"
     "12 RETURN_BY_REF CONST null, UNUSED => UNUSED\n"},
    {"a method's and a closure's calls of a function of their own name stay calls by name",
     "<?php class A { static function f($n) { return $n ? f($n - 1) . 'm' : ''; } }\n"
     "function f($n) { return $n ? f($n - 1) . $n : ''; }\n"
     "$c = function ($n) { return $n ? f($n - 1) : 'c'; };\n"
     "echo f(3), ' ', A::f(2), ' ', $c(2), \"\\n\";",
     "a::f",
     "0 RECV ARG 1, UNUSED => CV !0($n)\n"
     "1 JMPZ CV !0($n), ->9 => UNUSED\n"
     "2 INIT_FCALL_BY_NAME UNUSED, CONST 'f' => UNUSED\n"
     "3 SUB CV !0($n), CONST 1 => TMP ~0\n"
     "4 SEND_VAL TMP ~0, ARG 1 => UNUSED ext=61\n"
     "5 DO_FCALL_BY_NAME UNUSED, UNUSED => VAR $1 ext=1\n"
     "6 CONCAT VAR $1, CONST 'm' => TMP ~2\n"
     "7 QM_ASSIGN TMP ~2, UNUSED => TMP ~3\n"
     "8 JMP ->10, UNUSED => UNUSED\n"
     "9 QM_ASSIGN CONST '', UNUSED => TMP ~3\n"
     "10 RETURN TMP ~3, UNUSED => UNUSED\n"
     "11 RETURN CONST null, UNUSED => UNUSED\n",
     "0 RECV ARG 1, UNUSED => CV !0($n)\n"
     "1 JMPZ CV !0($n), ->8 => UNUSED\n"
     "2 INIT_FCALL_BY_NAME UNUSED, CONST 'f' => UNUSED\n"
     "3 SUB CV !0($n), CONST 1 => TMP ~0\n"
     "4 SEND_VAL TMP ~0, ARG 1 => UNUSED ext=61\n"
     "5 DO_FCALL_BY_NAME UNUSED, UNUSED => VAR $0 ext=1\n"
     "6 CONCAT VAR $0, CONST 'm' => TMP ~1\n"
     "7 JMP ->9, UNUSED => UNUSED\n"
     "8 QM_ASSIGN CONST '', UNUSED => TMP ~1\n"
     "9 RETURN TMP ~1, UNUSED => UNUSED\n"
     "10 RETURN CONST null, UNUSED => UNUSED\n"},
    {"a call of itself by its full name from a namespace becomes DO_FCALL, not by its short one",
     "<?php namespace N;\n"
     "function f2($n) { return $n ? \\N\\f2($n - 1) . $n : ''; }\n"
     "function f($n) { return $n ? f($n - 1) . $n : ''; }\n"
     "echo f2(3), ' ', f(3), \"\\n\";",
     "n\\f2",
     "0 RECV ARG 1, UNUSED => CV !0($n)\n"
     "1 JMPZ CV !0($n), ->9 => UNUSED\n"
     "2 INIT_FCALL_BY_NAME UNUSED, CONST 'N\\\\f2' => UNUSED\n"
     "3 SUB CV !0($n), CONST 1 => TMP ~0\n"
     "4 SEND_VAL TMP ~0, ARG 1 => UNUSED ext=61\n"
     "5 DO_FCALL_BY_NAME UNUSED, UNUSED => VAR $1 ext=1\n"
     "6 CONCAT VAR $1, CV !0($n) => TMP ~2\n"
     "7 QM_ASSIGN TMP ~2, UNUSED => TMP ~3\n"
     "8 JMP ->10, UNUSED => UNUSED\n"
     "9 QM_ASSIGN CONST '', UNUSED => TMP ~3\n"
     "10 RETURN TMP ~3, UNUSED => UNUSED\n"
     "11 RETURN CONST null, UNUSED => UNUSED\n",
     "0 RECV ARG 1, UNUSED => CV !0($n)\n"
     "1 JMPZ CV !0($n), ->7 => UNUSED\n"
     "2 SUB CV !0($n), CONST 1 => TMP ~0\n"
     "3 SEND_VAL TMP ~0, ARG 1 => UNUSED ext=60\n"
     "4 DO_FCALL CONST 'n\\\\f2', UNUSED => VAR $0 ext=1\n"
     "5 CONCAT VAR $0, CV !0($n) => TMP ~1\n"
     "6 JMP ->8, UNUSED => UNUSED\n"
     "7 QM_ASSIGN CONST '', UNUSED => TMP ~1\n"
     "8 RETURN TMP ~1, UNUSED => UNUSED\n"
     "9 RETURN CONST null, UNUSED => UNUSED\n"},
};

// A listing that differs is a non-fatal failure, so the same case still goes on to its runs and
// shows whether the output changed as well. A source that does not compile, or blocks that cannot
// be built, end that case at once, since nothing is left to list.
TEST_F(Block, SourceCases) {
    // A fatal assertion inside check_source_case returns from that function and not from this
    // loop, so the cases after a failing one are still checked. The trace set there names the case
    // in the failure message.
    for (const auto &c : kSourceCases) qbb::check_source_case(c);
}

using qbo::C;
using qbo::CV;
using qbo::N;
using qbo::TMP;
using qbo::U;
using qbo::VAR;

// Marks a VAR result as never read.
static void unused(qbo::HandOps &h, uint32_t opline) { h.ops[opline].result_type |= EXT_TYPE_UNUSED; }

// $a = 'x', the start of most string-building cases.
static uint32_t set_a(qbo::HandOps &h) {
    // Registering $a first makes it !0 in the listings of the cases that start here. A case that
    // needs another variable registers it after this call, as the one with $undefined does, and
    // gets !1.
    uint32_t a = h.cv("a");
    // VAR 9 lies above the temporaries that the callers number themselves, 0 to 4, so this result
    // shares no slot with them. One-block listings show it as $9 because nothing renumbers there;
    // the JMPZ case goes through block_pass and shows $0. The unread mark matters for the run of
    // the code as built, which has no pre-pass to set it: an ASSIGN without the mark keeps a
    // reference for a reader that does not exist.
    unused(h, h.op(ZEND_ASSIGN, CV(a), C(h.lit_string("x")), VAR(9)));
    return a;
}

// check_hand_case calls each builder twice, once for the untouched run and once for the pass, so a
// builder must give the same code each time and may capture nothing, being stored as a plain
// function pointer. Cases marked true go through one_block, which does not renumber: temporaries
// keep the numbers written here. The one marked false contains a jump and needs real blocks. There
// is no listing before the pass, because the builder itself spells that out.
const qbb::HandCase kHandCases[] = {
    {"INIT_STRING is a copy of '', which the following ADD_STRING joins",
     [](qbo::HandOps &h) {
         // Traced: the empty string and 'ab' join into the constant 'ab'; that constant goes into
         // ADD_VAR as its first operand, which makes it CONCAT 'ab', $a; the character after the
         // variable has no constant next to it and stays. Both runs print "abxc".
         uint32_t a = set_a(h);
         // Takes no operands and starts TMP 0 as an empty string. The oplines after it name TMP 0
         // both as first operand and as result, which is how a string is built up in place.
         h.op(ZEND_INIT_STRING, U(), U(), TMP(0));
         // The piece that the empty string vanishes into: '' followed by 'ab' is 'ab', so the
         // first two oplines of the chain leave nothing behind but a constant.
         h.op(ZEND_ADD_STRING, TMP(0), C(h.lit_string("ab")), TMP(0));
         // In the result this opline is the CONCAT. It can take the constant as first operand
         // because CONCAT accepts one there, while the chain it came from had to start with a
         // temporary.
         h.op(ZEND_ADD_VAR, TMP(0), CV(a), TMP(0));
         // ADD_CHAR takes the character as an integer, so 'c' is stored as the literal 99, which
         // is what the listing prints. It stays an ADD_CHAR since the piece before it is a
         // variable and not a constant.
         h.op(ZEND_ADD_CHAR, TMP(0), C(h.lit_long('c')), TMP(0));
         // Reads the finished string once and frees it, so the chain needs no FREE. This is also
         // what makes a wrong join visible in the comparison of the two runs.
         h.op(ZEND_ECHO, TMP(0));
         // A hand-built op_array needs its own RETURN, or execution would run past the last
         // opline. Compiled sources get theirs from PHP's compiler, with 1 as the value instead of
         // null.
         h.op(ZEND_RETURN, C(h.lit_null()));
     },
     true,
     "0 ASSIGN CV !0($a), CONST 'x' => VAR $9 (unused)\n"
     "1 CONCAT CONST 'ab', CV !0($a) => TMP ~0\n"
     "2 ADD_CHAR TMP ~0, CONST 99 => TMP ~0\n"
     "3 ECHO TMP ~0, UNUSED => UNUSED\n"
     "4 RETURN CONST null, UNUSED => UNUSED\n"},
    {"a character after '' . $a: $a . 'c'",
     [](qbo::HandOps &h) {
         // Here the variable follows the empty string directly. '' . $a does nothing but turn $a
         // into a string, and a CONCAT with 'c' does that conversion anyway, so three oplines
         // shrink to one. The output is "xc" in both runs.
         uint32_t a = set_a(h);
         // This opline leaves no trace in the result: neither an INIT_STRING nor a constant ''
         // remains, unlike in the case further down where $a is assigned in between.
         h.op(ZEND_INIT_STRING, U(), U(), TMP(0));
         // Its variable is moved on to the next piece as first operand. That is allowed because
         // nothing between here and the ADD_CHAR writes $a.
         h.op(ZEND_ADD_VAR, TMP(0), CV(a), TMP(0));
         // The literal is the number 99, but the CONCAT that replaces this opline shows 'c': the
         // code has to become a one-character string first, as CONCAT would otherwise append the
         // digits "99".
         h.op(ZEND_ADD_CHAR, TMP(0), C(h.lit_long('c')), TMP(0));
         h.op(ZEND_ECHO, TMP(0));
         h.op(ZEND_RETURN, C(h.lit_null()));
     },
     true,
     "0 ASSIGN CV !0($a), CONST 'x' => VAR $9 (unused)\n"
     "1 CONCAT CV !0($a), CONST 'c' => TMP ~0\n"
     "2 ECHO TMP ~0, UNUSED => UNUSED\n"
     "3 RETURN CONST null, UNUSED => UNUSED\n"},
    {"a string after '' . $a: $a . 'yz'",
     [](qbo::HandOps &h) {
         // Same route as with the single character, but the piece is already a string and passes
         // into the CONCAT as it stands. With $a = 'x' both runs print "xyz".
         uint32_t a = set_a(h);
         h.op(ZEND_INIT_STRING, U(), U(), TMP(0));
         // After the empty string is dropped this is a mere string conversion of $a, which the
         // following opline can take over by reading $a itself.
         h.op(ZEND_ADD_VAR, TMP(0), CV(a), TMP(0));
         // Becomes the CONCAT and keeps its result number, so the ECHO that reads TMP 0 needs no
         // change.
         h.op(ZEND_ADD_STRING, TMP(0), C(h.lit_string("yz")), TMP(0));
         h.op(ZEND_ECHO, TMP(0));
         h.op(ZEND_RETURN, C(h.lit_null()));
     },
     true,
     "0 ASSIGN CV !0($a), CONST 'x' => VAR $9 (unused)\n"
     "1 CONCAT CV !0($a), CONST 'yz' => TMP ~0\n"
     "2 ECHO TMP ~0, UNUSED => UNUSED\n"
     "3 RETURN CONST null, UNUSED => UNUSED\n"},
    {"'' . $a is kept when $a changes before the next piece",
     [](qbo::HandOps &h) {
         // The counterpart of the case before. Moving the read of $a down to the ADD_STRING would
         // make it see the new value: the output would be "changedyzchanged" instead of
         // "xyzchanged". The pass therefore has to notice the write to $a and leave the conversion
         // where it is.
         uint32_t a = set_a(h);
         // Part of the rewrite still applies: the empty string goes into the next opline as a
         // constant, giving CONCAT '', $a. That is correct regardless of the assignment, since the
         // read of $a does not move.
         h.op(ZEND_INIT_STRING, U(), U(), TMP(0));
         // Takes the value 'x' into TMP 0 at this point. From here on the temporary, and not the
         // variable, holds the text that has to be printed.
         h.op(ZEND_ADD_VAR, TMP(0), CV(a), TMP(0));
         // The write that blocks the rewrite. It uses VAR 1, a number the chain does not touch, so
         // what keeps the CONCAT in place is the change of $a alone and not a clash of
         // temporaries.
         unused(h, h.op(ZEND_ASSIGN, CV(a), C(h.lit_string("changed")), VAR(1)));
         // Stays an ADD_STRING onto TMP 0. Its operand is the temporary filled before the
         // assignment, which keeps the old value.
         h.op(ZEND_ADD_STRING, TMP(0), C(h.lit_string("yz")), TMP(0));
         h.op(ZEND_ECHO, TMP(0));
         // Prints the variable as well, so the runs also show that the assignment itself took
         // place and was not dropped or moved.
         h.op(ZEND_ECHO, CV(a));
         h.op(ZEND_RETURN, C(h.lit_null()));
     },
     true,
     "0 ASSIGN CV !0($a), CONST 'x' => VAR $9 (unused)\n"
     "1 CONCAT CONST '', CV !0($a) => TMP ~0\n"
     "2 ASSIGN CV !0($a), CONST 'changed' => VAR $1 (unused)\n"
     "3 ADD_STRING TMP ~0, CONST 'yz' => TMP ~0\n"
     "4 ECHO TMP ~0, UNUSED => UNUSED\n"
     "5 ECHO CV !0($a), UNUSED => UNUSED\n"
     "6 RETURN CONST null, UNUSED => UNUSED\n"},
    {"two characters in a row: one string of both",
     [](qbo::HandOps &h) {
         // Two neighbouring constant characters need one append instead of two. The codes 97 and
         // 98 become the string 'ab', so the opcode has to change from ADD_CHAR to ADD_STRING.
         // Both runs print "abx".
         uint32_t a = set_a(h);
         // An UNUSED first operand starts a new string, so no INIT_STRING is needed. The joined
         // opline has to keep that operand UNUSED: there is no earlier string for it to append to.
         h.op(ZEND_ADD_CHAR, U(), C(h.lit_long('a')), TMP(0));
         // The second character merges with the first although its operand is a temporary, because
         // the opline that wrote that temporary holds nothing but a constant.
         h.op(ZEND_ADD_CHAR, TMP(0), C(h.lit_long('b')), TMP(0));
         // Ends the run of constants. The string before it stays an ADD_STRING with an UNUSED
         // operand here; it is not moved into this opline as it is when the chain begins with
         // INIT_STRING.
         h.op(ZEND_ADD_VAR, TMP(0), CV(a), TMP(0));
         h.op(ZEND_ECHO, TMP(0));
         h.op(ZEND_RETURN, C(h.lit_null()));
     },
     true,
     "0 ASSIGN CV !0($a), CONST 'x' => VAR $9 (unused)\n"
     "1 ADD_STRING UNUSED, CONST 'ab' => TMP ~0\n"
     "2 ADD_VAR TMP ~0, CV !0($a) => TMP ~0\n"
     "3 ECHO TMP ~0, UNUSED => UNUSED\n"
     "4 RETURN CONST null, UNUSED => UNUSED\n"},
    {"a character after a constant string joins it",
     [](qbo::HandOps &h) {
         // The mixed form of the previous join: a string of two characters and the code 99 give
         // 'abc'. The result remains an ADD_STRING, so only the literal grows. Both runs print
         // "abcx".
         uint32_t a = set_a(h);
         // Starts the string, which is why the merged opline keeps its UNUSED first operand.
         h.op(ZEND_ADD_STRING, U(), C(h.lit_string("ab")), TMP(0));
         // Has to be converted from a code to a character when it joins: appending the literal as
         // a number would give 'ab99'.
         h.op(ZEND_ADD_CHAR, TMP(0), C(h.lit_long('c')), TMP(0));
         // Keeps the chain from being constant as a whole, so the listing shows the join of the
         // two pieces by itself and not a fold of the entire string into the ECHO.
         h.op(ZEND_ADD_VAR, TMP(0), CV(a), TMP(0));
         h.op(ZEND_ECHO, TMP(0));
         h.op(ZEND_RETURN, C(h.lit_null()));
     },
     true,
     "0 ASSIGN CV !0($a), CONST 'x' => VAR $9 (unused)\n"
     "1 ADD_STRING UNUSED, CONST 'abc' => TMP ~0\n"
     "2 ADD_VAR TMP ~0, CV !0($a) => TMP ~0\n"
     "3 ECHO TMP ~0, UNUSED => UNUSED\n"
     "4 RETURN CONST null, UNUSED => UNUSED\n"},
    {"a concatenation onto a lone character is an ADD_STRING, CONCAT needs an op1",
     [](qbo::HandOps &h) {
         // Folding the character into the CONCAT leaves nothing for its first operand. The opcode
         // therefore has to become ADD_STRING, the one that accepts UNUSED there and starts a
         // string. 'a' and 'bc' give "abc".
         h.op(ZEND_ADD_CHAR, U(), C(h.lit_long('a')), TMP(0));
         // Writes TMP 1 and not TMP 0, as PHP's compiler does for a concatenation. The merged
         // opline takes over this result number, because the ECHO reads TMP 1; keeping the number
         // of the first piece would leave TMP 1 unwritten.
         h.op(ZEND_CONCAT, TMP(0), C(h.lit_string("bc")), TMP(1));
         h.op(ZEND_ECHO, TMP(1));
         h.op(ZEND_RETURN, C(h.lit_null()));
     },
     true,
     "0 ADD_STRING UNUSED, CONST 'abc' => TMP ~1\n"
     "1 ECHO TMP ~1, UNUSED => UNUSED\n"
     "2 RETURN CONST null, UNUSED => UNUSED\n"},
    {"a concatenation onto a lone constant string likewise",
     [](qbo::HandOps &h) {
         // Differs from the case above in the first piece, which is a string already, so no
         // character code has to be converted. The two constants give 'abcd'.
         h.op(ZEND_ADD_STRING, U(), C(h.lit_string("ab")), TMP(0));
         // The merged opline has the operands of the ADD_STRING before it and the result of this
         // one: UNUSED on the left, 'abcd' on the right, TMP 1 as the target.
         h.op(ZEND_CONCAT, TMP(0), C(h.lit_string("cd")), TMP(1));
         h.op(ZEND_ECHO, TMP(1));
         h.op(ZEND_RETURN, C(h.lit_null()));
     },
     true,
     "0 ADD_STRING UNUSED, CONST 'abcd' => TMP ~1\n"
     "1 ECHO TMP ~1, UNUSED => UNUSED\n"
     "2 RETURN CONST null, UNUSED => UNUSED\n"},
    {"a freed BOOL of a temporary frees the temporary; of a variable it stays for its notice",
     [](qbo::HandOps &h) {
         // Two variables for two reasons to keep something. $a gives a temporary that owns a
         // string and must be freed by someone; $undefined is left without a value, so that
         // reading it raises a notice. The names in one declaration are registered from left to
         // right, which makes them !0 and !1.
         uint32_t a = set_a(h), u = h.cv("undefined");
         // Allocates the string 'xy' in TMP 0. In the code as built the BOOL that reads it also
         // frees it.
         h.op(ZEND_CONCAT, CV(a), C(h.lit_string("y")), TMP(0));
         // Dropping this opline takes away the reader that released TMP 0. Its boolean is of no
         // interest, but the string still has to be freed, so the pass cannot remove BOOL and FREE
         // together.
         h.op(ZEND_BOOL, TMP(0), U(), TMP(1));
         // Survives with a different operand: it frees TMP 0 in place of TMP 1. Without it the
         // string 'xy' would leak.
         h.op(ZEND_FREE, TMP(1));
         // Reading the variable is what prints the notice about it, and that text is part of the
         // output that the two runs compare. Removing the pair would lose it, so both this opline
         // and its FREE remain.
         h.op(ZEND_BOOL, CV(u), U(), TMP(2));
         h.op(ZEND_FREE, TMP(2));
         // Gives the case output that does not depend on whether notices are displayed;
         // check_hand_case rejects a case that prints nothing.
         h.op(ZEND_ECHO, C(h.lit_string("done")));
         h.op(ZEND_RETURN, C(h.lit_null()));
     },
     true,
     "0 ASSIGN CV !0($a), CONST 'x' => VAR $9 (unused)\n"
     "1 CONCAT CV !0($a), CONST 'y' => TMP ~0\n"
     "2 FREE TMP ~0, UNUSED => UNUSED\n"
     "3 BOOL CV !1($undefined), UNUSED => TMP ~2\n"
     "4 FREE TMP ~2, UNUSED => UNUSED\n"
     "5 ECHO CONST 'done', UNUSED => UNUSED\n"
     "6 RETURN CONST null, UNUSED => UNUSED\n"},
    {"a test of BOOL x tests x, unless x changes in between",
     [](qbo::HandOps &h) {
         // Holds both halves of the rule in one block. In the first half a BOOL reads a BOOL of $a
         // and can read $a directly. In the second half an assignment stands between them and the
         // pair must stay. 'x' is true, so each half prints "1" and the output is "11".
         uint32_t a = set_a(h);
         // Goes away once the next BOOL reads $a itself: the temporary has no other reader.
         h.op(ZEND_BOOL, CV(a), U(), TMP(0));
         // Stays a BOOL although its operand changes, since the ECHO needs the boolean and not the
         // string: echoing $a would print "x" instead of "1".
         h.op(ZEND_BOOL, TMP(0), U(), TMP(1));
         h.op(ZEND_ECHO, TMP(1));
         // Must remain where it is, because it records that $a was true before the assignment.
         h.op(ZEND_BOOL, CV(a), U(), TMP(2));
         // Turns $a into a false value, so a wrong forward is visible in the output: the second
         // ECHO would print nothing and the result would be "1" instead of "11".
         unused(h, h.op(ZEND_ASSIGN, CV(a), C(h.lit_long(0)), VAR(3)));
         // Applied to a value that is a boolean already, so it changes nothing at run time. It
         // still may not be redirected to $a, which holds 0 by now.
         h.op(ZEND_BOOL, TMP(2), U(), TMP(4));
         h.op(ZEND_ECHO, TMP(4));
         h.op(ZEND_RETURN, C(h.lit_null()));
     },
     true,
     "0 ASSIGN CV !0($a), CONST 'x' => VAR $9 (unused)\n"
     "1 BOOL CV !0($a), UNUSED => TMP ~1\n"
     "2 ECHO TMP ~1, UNUSED => UNUSED\n"
     "3 BOOL CV !0($a), UNUSED => TMP ~2\n"
     "4 ASSIGN CV !0($a), CONST 0 => VAR $3 (unused)\n"
     "5 BOOL TMP ~2, UNUSED => TMP ~4\n"
     "6 ECHO TMP ~4, UNUSED => UNUSED\n"
     "7 RETURN CONST null, UNUSED => UNUSED\n"},
    {"JMPZ of BOOL x is JMPZ x",
     [](qbo::HandOps &h) {
         // Goes through the block builder because of the jump. JMPZ tests its operand for truth by
         // itself, so the BOOL in front adds nothing and the listing shows JMPZ reading $a. 'x' is
         // true, so "yes" is printed.
         uint32_t a = set_a(h);
         // Its disappearance moves all later oplines up by one, which the expected listing shows
         // in the numbers and in the jump target.
         h.op(ZEND_BOOL, CV(a), U(), TMP(0));
         // The target is given as an opline number: 4 is the RETURN as built. After the BOOL is
         // gone the RETURN is opline 3, and emission has to write the target anew, hence ->3.
         h.op(ZEND_JMPZ, TMP(0), N(4));
         // Is skipped when the test goes the wrong way, so a rewrite that turned the condition
         // round would print nothing.
         h.op(ZEND_ECHO, C(h.lit_string("yes")));
         h.op(ZEND_RETURN, C(h.lit_null()));
     },
     false,
     "0 ASSIGN CV !0($a), CONST 'x' => VAR $0 (unused)\n"
     "1 JMPZ CV !0($a), ->3 => UNUSED\n"
     "2 ECHO CONST 'yes', UNUSED => UNUSED\n"
     "3 RETURN CONST null, UNUSED => UNUSED\n"},
    {"a copy of a temporary onto itself goes; a copy of a string being built stays",
     [](qbo::HandOps &h) {
         // Shows one copy that can go and one that cannot. In the first group TMP 0 is copied to
         // itself; in the second, TMP 1 is a string under construction. The output is "x" followed
         // by "abx".
         uint32_t a = set_a(h);
         // The copy of the variable stays: it fills TMP 0, which the ECHO reads.
         h.op(ZEND_QM_ASSIGN, CV(a), U(), TMP(0));
         // Source and target are the same temporary, so removing the opline leaves TMP 0 with the
         // value it had. The ECHO after it then reads the result of the first copy.
         h.op(ZEND_QM_ASSIGN, TMP(0), U(), TMP(0));
         h.op(ZEND_ECHO, TMP(0));
         // TMP 1 is written twice, here and by the ADD_VAR, and the ADD_VAR reads it as well. That
         // separates it from a temporary with one definition, such as the CONCAT result in the
         // source cases, which simply gets the number of the copy.
         h.op(ZEND_ADD_STRING, U(), C(h.lit_string("ab")), TMP(1));
         // The chain keeps the same number for operand and result. In the expected listing it
         // still does, so the pass has not given the last link a different target.
         h.op(ZEND_ADD_VAR, TMP(1), CV(a), TMP(1));
         // The copy that stays: the ECHO reads TMP 2, and with the chain unchanged this opline is
         // what writes it.
         h.op(ZEND_QM_ASSIGN, TMP(1), U(), TMP(2));
         h.op(ZEND_ECHO, TMP(2));
         h.op(ZEND_RETURN, C(h.lit_null()));
     },
     true,
     "0 ASSIGN CV !0($a), CONST 'x' => VAR $9 (unused)\n"
     "1 QM_ASSIGN CV !0($a), UNUSED => TMP ~0\n"
     "2 ECHO TMP ~0, UNUSED => UNUSED\n"
     "3 ADD_STRING UNUSED, CONST 'ab' => TMP ~1\n"
     "4 ADD_VAR TMP ~1, CV !0($a) => TMP ~1\n"
     "5 QM_ASSIGN TMP ~1, UNUSED => TMP ~2\n"
     "6 ECHO TMP ~2, UNUSED => UNUSED\n"
     "7 RETURN CONST null, UNUSED => UNUSED\n"},
    {"a call by name without arguments is DO_FCALL of the lower-case name",
     [](qbo::HandOps &h) {
         // The literal that INIT_FCALL_BY_NAME names. The engine does not look this one up but the
         // literal right behind it, the name in lower case, so the two must be added one after the
         // other with nothing between them.
         uint32_t name = h.lit_string("phpversion");
         // The lower-case name for the lookup. Both literals read the same here because the
         // function is already written in lower case. prepare_literals fills in the hash that the
         // lookup uses.
         h.lit_string("phpversion");
         // Looks the function up and prepares the call. It becomes needless when the call turns
         // into DO_FCALL, which does its own lookup by the name in its first operand.
         h.op(ZEND_INIT_FCALL_BY_NAME, U(), C(name));
         // Carries the function's name as first operand, where compiled code has UNUSED, and that
         // name is what the DO_FCALL shows. The argument count is left out and is 0, so the
         // listing has no ext, and there are no SEND oplines whose mark would have to change from
         // 61 to 60.
         h.op(ZEND_DO_FCALL_BY_NAME, C(h.lit_string("phpversion")), U(), VAR(0));
         h.op(ZEND_ECHO, VAR(0));
         h.op(ZEND_RETURN, C(h.lit_null()));
     },
     true,
     "0 DO_FCALL CONST 'phpversion', UNUSED => VAR $0\n"
     "1 ECHO VAR $0, UNUSED => UNUSED\n"
     "2 RETURN CONST null, UNUSED => UNUSED\n"},
    {"a call by a name in mixed case stays a call by name: DO_FCALL looks names up as written",
     [](qbo::HandOps &h) {
         // Calls the same function as the case before under a mixed-case spelling. Functions are
         // stored under lower-case names and DO_FCALL uses its operand unchanged, so DO_FCALL
         // 'PhpVersion' would end in a call to an undefined function. The code must come out of
         // the pass as it went in.
         uint32_t name = h.lit_string("PhpVersion");
         // Still in lower case, since this is the key that INIT_FCALL_BY_NAME looks up. It is what
         // lets the code as built find the function in spite of its spelling.
         h.lit_string("phpversion");
         h.op(ZEND_INIT_FCALL_BY_NAME, U(), C(name));
         // Differs from the previous case in this literal's spelling, which is the one that would
         // end up in DO_FCALL. A pass that skipped the comparison of cases would be caught by the
         // listing and by the run.
         h.op(ZEND_DO_FCALL_BY_NAME, C(h.lit_string("PhpVersion")), U(), VAR(0));
         h.op(ZEND_ECHO, VAR(0));
         h.op(ZEND_RETURN, C(h.lit_null()));
     },
     true,
     "0 INIT_FCALL_BY_NAME UNUSED, CONST 'PhpVersion' => UNUSED\n"
     "1 DO_FCALL_BY_NAME CONST 'PhpVersion', UNUSED => VAR $0\n"
     "2 ECHO VAR $0, UNUSED => UNUSED\n"
     "3 RETURN CONST null, UNUSED => UNUSED\n"},
    {"more temporaries than the definition table holds on the stack",
     [](qbo::HandOps &h) {
         // The table that records definitions is indexed by temporary number and not by opline, so
         // three oplines are enough to ask for a large one: a TMP 9000 means at least 9001
         // entries. The fold must still work: the ECHO has to find the ADD through entry 9000 and
         // print 3. The two literals may be added in either order, as C++ leaves the order of
         // arguments open, but each operand carries the number of its own.
         h.op(ZEND_ADD, C(h.lit_long(1)), C(h.lit_long(2)), TMP(9000));
         // The single reader of TMP 9000. It accepts a constant, so the sum moves in and the ADD
         // disappears.
         h.op(ZEND_ECHO, TMP(9000));
         h.op(ZEND_RETURN, C(h.lit_null()));
     },
     true,
     "0 ECHO CONST 3, UNUSED => UNUSED\n"
     "1 RETURN CONST null, UNUSED => UNUSED\n"},
    {"more temporaries than the pre-pass's maps hold on the stack",
     [](qbo::HandOps &h) {
         // The maps of the pre-pass follow the highest temporary number too, here 40000. This
         // opline has a reader and must survive the pre-pass so that the block pass can fold it to
         // 42.
         h.op(ZEND_MUL, C(h.lit_long(6)), C(h.lit_long(7)), TMP(40000));
         h.op(ZEND_ECHO, TMP(40000));
         // Written but not read, next to a number that is read. If the maps confused 39999 with
         // 40000, either this ADD would stay or the MUL would be removed. The listing shows
         // neither: the ADD is gone and the ECHO prints 42.
         h.op(ZEND_ADD, C(h.lit_long(1)), C(h.lit_long(2)), TMP(39999));
         h.op(ZEND_RETURN, C(h.lit_null()));
     },
     true,
     "0 ECHO CONST 42, UNUSED => UNUSED\n"
     "1 RETURN CONST null, UNUSED => UNUSED\n"},
};

// Compares each case with itself: the expected output is what the same oplines print before the
// pass, so the table holds no output text. A mistake in a builder that breaks both runs alike is
// caught by the checks for an unknown opcode and for empty output.
TEST_F(Block, HandBuiltCases) {
    // An ASSERT_TRUE that fails for blocks that cannot be built leaves check_hand_case and not
    // this loop, so the remaining cases still run.
    for (const auto &c : kHandCases) qbb::check_hand_case(c);
}

// The temporaries pre-pass on its own: which temporaries cross blocks (one character per
// temporary), and what it does to results that nothing reads.
struct ScanCase {
    // Used as the trace text and as the heading of a dumped listing, so it should tell the cases
    // apart.
    const char *what;
    // Called a second time when the case also runs, because running converts an op_array to the
    // engine's form and the scan changes its oplines; one copy cannot serve both.
    void (*build)(qbo::HandOps &);
    // Indexed by temporary number, TMP and VAR together. The length is op->T, one more than the
    // highest number used, and not the count of temporaries that occur: with VAR 5 as the highest,
    // "100000" has six places, and the one for number 4 stands for nothing in the code.
    const char *crossing;
    // The oplines right after the scan, with no emission following. An opline that was removed
    // therefore shows as NOP and the others keep their numbers, so the jump targets still fit.
    const char *after;
    bool runs;   // the code as built is valid and runs the same after the scan
};

// The order is name, builder, map, listing, and whether to run. Temporaries keep the numbers given
// in the builders, since nothing renumbers them after a scan, so the places in the map can be read
// off the oplines directly.
const ScanCase kScanCases[] = {
    {"a value read in the next block crosses; unread results go or are marked",
     [](qbo::HandOps &h) {
         // Opline numbers matter here, as the jumps use them. The jumps at 3 and 5 cut the code
         // into blocks starting at 0, 4, 5 and 6. TMP 0 is written in the first and read in the
         // second; TMP 1, TMP 2 and VAR 3 have no reader. With $a = 1 both runs print "11".
         uint32_t a = h.cv("a"), b = h.cv("b");
         unused(h, h.op(ZEND_ASSIGN, CV(a), C(h.lit_long(1)), VAR(5)));
         // The value that crosses, and the reason for the single '1' in the map: its reader is
         // opline 4, behind the conditional jump.
         h.op(ZEND_QM_ASSIGN, CV(a), U(), TMP(0));
         // Its sum goes unread, so the opline turns into a NOP. $a is 1 at this point, so leaving
         // the addition out changes no output.
         h.op(ZEND_ADD, CV(a), C(h.lit_long(2)), TMP(1));
         // Ends the first block. The value 1 is true, so execution falls through to opline 4 and
         // TMP 0 does get read.
         h.op(ZEND_JMPZ, CV(a), N(5));
         h.op(ZEND_ECHO, TMP(0));
         // JMPZ_EX jumps like JMPZ and also stores the truth of $a in TMP 2. As nothing reads that
         // value, the plain JMPZ is enough. The jump itself has to stay, so this opline cannot
         // become a NOP as the ADD does.
         h.op(ZEND_JMPZ_EX, CV(a), N(6), TMP(2));
         // The assignment is needed for its effect on $b, which the next opline prints. Only its
         // result is superfluous, so the opline stays and VAR 3 gets the unread mark that the
         // builder left out on purpose.
         h.op(ZEND_ASSIGN, CV(b), CV(a), VAR(3));
         h.op(ZEND_ECHO, CV(b));
         h.op(ZEND_RETURN, C(h.lit_null()));
     },
     "100000",
     "0 ASSIGN CV !0($a), CONST 1 => VAR $5 (unused)\n"
     "1 QM_ASSIGN CV !0($a), UNUSED => TMP ~0\n"
     "2 NOP UNUSED, UNUSED => UNUSED\n"
     "3 JMPZ CV !0($a), ->5 => UNUSED\n"
     "4 ECHO TMP ~0, UNUSED => UNUSED\n"
     "5 JMPZ CV !0($a), ->6 => UNUSED\n"
     "6 ASSIGN CV !1($b), CV !0($a) => VAR $3 (unused)\n"
     "7 ECHO CV !1($b), UNUSED => UNUSED\n"
     "8 RETURN CONST null, UNUSED => UNUSED\n", true},
    {"an array element added in another block reads its array there; a call's result read in its block does not cross",
     [](qbo::HandOps &h) {
         // The array [1] starts in one block and gets its second element in the next, so TMP 0
         // crosses. VAR 1 is written and read within the second block and does not, hence "10".
         // The call counts two elements and the output is 2.
         h.op(ZEND_INIT_ARRAY, C(h.lit_long(1)), U(), TMP(0));
         // Jumps to the very next opline. At run time it does nothing; its purpose is to end the
         // block between the two halves of the array.
         h.op(ZEND_JMP, N(2));
         // Names its array as the result alone, with no operand for it, yet it adds to what is
         // already there. The scan has to count this result as a read; otherwise INIT_ARRAY would
         // look unread and the array would be lost.
         h.op(ZEND_ADD_ARRAY_ELEMENT, C(h.lit_long(2)), U(), TMP(0));
         // The argument number stands in the second operand. The extended value ZEND_DO_FCALL is
         // the 60 of the listing and tells the engine that the function was known when compiling;
         // calls by name carry 61 there.
         h.op(ZEND_SEND_VAL, TMP(0), U(1), U(), ZEND_DO_FCALL);
         // The last argument is the number of arguments sent, 1, which has to match the SEND_VAL
         // before it.
         h.op(ZEND_DO_FCALL, C(h.lit_string("count")), U(), VAR(1), 1);
         h.op(ZEND_ECHO, VAR(1));
         h.op(ZEND_RETURN, C(h.lit_null()));
     },
     "10",
     "0 INIT_ARRAY CONST 1, UNUSED => TMP ~0\n"
     "1 JMP ->2, UNUSED => UNUSED\n"
     "2 ADD_ARRAY_ELEMENT CONST 2, UNUSED => TMP ~0\n"
     "3 SEND_VAL TMP ~0, ARG 1 => UNUSED ext=60\n"
     "4 DO_FCALL CONST 'count', UNUSED => VAR $1 ext=1\n"
     "5 ECHO VAR $1, UNUSED => UNUSED\n"
     "6 RETURN CONST null, UNUSED => UNUSED\n", true},
    {"an array chain built and read in one block does not cross, nor a call's result read after the call",
     [](qbo::HandOps &h) {
         // The same array without the jump: definition, added element and read lie in one block,
         // so TMP 0 does not cross. Together with the previous case this shows that the block
         // border makes the difference and not the repeated writing of TMP 0.
         h.op(ZEND_INIT_ARRAY, C(h.lit_long(1)), U(), TMP(0));
         // Both a read and a write of TMP 0. Looking from the end of the block, it must not stop
         // the search for the INIT_ARRAY, which still has to count as needed.
         h.op(ZEND_ADD_ARRAY_ELEMENT, C(h.lit_long(2)), U(), TMP(0));
         h.op(ZEND_SEND_VAL, TMP(0), U(1), U(), ZEND_DO_FCALL);
         h.op(ZEND_DO_FCALL, C(h.lit_string("count")), U(), VAR(1), 1);
         // Reads the call's result in the block that made it, so VAR 1 neither crosses nor gets
         // the unread mark.
         h.op(ZEND_ECHO, VAR(1));
         // A sum of constants without a reader becomes a NOP. The scan does not fold it first:
         // there is no trace of a 3 in the listing. The call before it stays untouched.
         h.op(ZEND_ADD, C(h.lit_long(1)), C(h.lit_long(2)), TMP(2));
         h.op(ZEND_RETURN, C(h.lit_null()));
     },
     "000",
     "0 INIT_ARRAY CONST 1, UNUSED => TMP ~0\n"
     "1 ADD_ARRAY_ELEMENT CONST 2, UNUSED => TMP ~0\n"
     "2 SEND_VAL TMP ~0, ARG 1 => UNUSED ext=60\n"
     "3 DO_FCALL CONST 'count', UNUSED => VAR $1 ext=1\n"
     "4 ECHO VAR $1, UNUSED => UNUSED\n"
     "5 NOP UNUSED, UNUSED => UNUSED\n"
     "6 RETURN CONST null, UNUSED => UNUSED\n", true},
    {"by opcode: a call's unread result is marked, a post-increment's left, a BOOL goes",
     [](qbo::HandOps &h) {
         // What happens to an unread result depends on the opcode. The block holds four of them,
         // VAR 0, TMP 1, TMP 2 and VAR 3, and each is treated differently. VAR 7 is the highest
         // number, so the map has eight places, all '0' since there is one block.
         uint32_t i = h.cv("i"), arr = h.cv("arr");
         unused(h, h.op(ZEND_ASSIGN, CV(i), C(h.lit_long(1)), VAR(5)));
         // TMP 6 is read by the assignment that follows, so this opline is left as it is. The
         // array exists to give UNSET_DIM something to work on.
         h.op(ZEND_INIT_ARRAY, C(h.lit_long(1)), U(), TMP(6));
         unused(h, h.op(ZEND_ASSIGN, CV(arr), TMP(6), VAR(7)));
         h.op(ZEND_SEND_VAL, C(h.lit_string("xy")), U(1), U(), ZEND_DO_FCALL);
         // A call can have effects, so it stays even though its length goes unread. Its VAR gets
         // the unread mark, which makes the engine release the returned value itself.
         h.op(ZEND_DO_FCALL, C(h.lit_string("strlen")), U(), VAR(0), 1);
         // Must stay, as it changes $i: the ECHO below prints 2. Its old value in TMP 1 is left
         // without a mark. Turning it into a pre-increment is a rule of the block pass, where a
         // FREE follows the increment.
         h.op(ZEND_POST_INC, CV(i), U(), TMP(1));
         // Computes a truth value and changes nothing, and $i is defined, so it can go without a
         // visible effect.
         h.op(ZEND_BOOL, CV(i), U(), TMP(2));
         // UNSET_DIM gives no value at all. The result that the builder puts on it is therefore
         // not marked as unread but cleared, and the listing shows UNUSED.
         h.op(ZEND_UNSET_DIM, CV(arr), C(h.lit_long(0)), VAR(3));
         // Shows that the increment survived the scan: 1 would mean that it was removed together
         // with its unread result.
         h.op(ZEND_ECHO, CV(i));
         h.op(ZEND_RETURN, C(h.lit_null()));
     },
     "00000000",
     "0 ASSIGN CV !0($i), CONST 1 => VAR $5 (unused)\n"
     "1 INIT_ARRAY CONST 1, UNUSED => TMP ~6\n"
     "2 ASSIGN CV !1($arr), TMP ~6 => VAR $7 (unused)\n"
     "3 SEND_VAL CONST 'xy', ARG 1 => UNUSED ext=60\n"
     "4 DO_FCALL CONST 'strlen', UNUSED => VAR $0 (unused) ext=1\n"
     "5 POST_INC CV !0($i), UNUSED => TMP ~1\n"
     "6 NOP UNUSED, UNUSED => UNUSED\n"
     "7 UNSET_DIM CV !1($arr), CONST 0 => UNUSED\n"
     "8 ECHO CV !0($i), UNUSED => UNUSED\n"
     "9 RETURN CONST null, UNUSED => UNUSED\n", true},
    {"a VAR marked unread that is read after all loses the mark",
     [](qbo::HandOps &h) {
         // The opposite direction: a mark that is wrong has to be taken off. As built, the ASSIGN
         // is told not to provide its result, so the ECHO would read a slot that was not filled.
         // That is why the case is marked false and only its map and listing are checked.
         uint32_t a = h.cv("a");
         // After the scan the same opline has VAR 0 without the mark. This is needed when a
         // rewrite gives a new reader to a result that had none, as in the source cases where a
         // later read of a static member becomes a read of the ASSIGN result.
         unused(h, h.op(ZEND_ASSIGN, CV(a), C(h.lit_long(5)), VAR(0)));
         // The reader that the mark denies. It lies in the same block, so VAR 0 is needed but does
         // not cross, and the map is "0".
         h.op(ZEND_ECHO, VAR(0));
         h.op(ZEND_RETURN, C(h.lit_null()));
     },
     "0",
     "0 ASSIGN CV !0($a), CONST 5 => VAR $0\n"
     "1 ECHO VAR $0, UNUSED => UNUSED\n"
     "2 RETURN CONST null, UNUSED => UNUSED\n", false},
};

// Calls the scan directly, without the block pass after it, so the listing shows what the scan
// alone did. The path for a case is: run an untouched copy if the code is valid, build again, cut
// blocks, scan, compare map and listing, then run the scanned code and compare the output.
TEST_F(Block, TemporariesPrePass) {
    for (const auto &c : kScanCases) {
        // Lives until the end of this round of the loop, so a failure names its own case and not
        // an earlier one.
        SCOPED_TRACE(c.what);
        // Comes before anything is built, so that both copies are made and run inside a request
        // that holds nothing from the previous case.
        qbt::new_request();
        std::string expected;
        // The expected output has to come from a copy that the scan has not touched. It is skipped
        // for code that is invalid as built, where expected stays empty and is not used.
        if (c.runs) {
            zend_op_array *plain = qbb::build(c.build);
            // Has to be the last use of this copy apart from freeing it: run_op_array calls
            // pass_two, which rewrites the operands into the form the engine executes, and neither
            // the listing nor the block builder works from that form here.
            expected = qbb::run_op_array(plain);
            qbt::free_op_array(plain);
            // Separates the two runs, so that the second does not start with variables or settings
            // that the first left behind.
            qbt::new_request();
        }
        // A second, identical copy. It passes through prepare_literals as the first did, so any
        // difference in output is due to the scan.
        zend_op_array *op = qbb::build(c.build);
        // Must be taken now, because the scan changes the oplines in place. It is used for the
        // dump alone; no expectation is tied to it.
        std::string before = qbb::listing(op);
        // In the worst case each opline begins a block of its own, so one entry per opline is
        // provided, plus one more, the same size as in block_pass.
        std::vector<qb_block> blocks(op->last + 1);
        // Clears the entries before the builder sees them, as block_pass and one_block do, so that
        // links and flags start as null and zero.
        memset(blocks.data(), 0, sizeof(qb_block) * blocks.size());
        // Without blocks there is nothing to scan. Unlike in the two table loops above, this
        // assertion stands in the test body itself, so a failure ends the whole test and the cases
        // after it are not reached.
        ASSERT_TRUE(qb_build_blocks(op, blocks.data()));
        // Filled with 7 and not with zeros so that the scan has to write every entry: one it
        // failed to reset would show up as '1' where the tables expect '0'. This covers numbers
        // that no opline uses, such as 4 in the first case. The size is exactly op->T, so the map
        // string has one character per number.
        std::vector<char> temporaries(op->T, 7);
        // Gets the first block and follows the rest from there. Predecessor lists and the marking
        // of oplines, which block_pass sets up beforehand, are not prepared here, so the cases
        // also show that the scan does without them.
        qb_scan_temporaries(&blocks[0], op, temporaries.data());
        std::string crossing;
        // Any value other than zero counts as crossing; the tables do not depend on which one the
        // scan stores.
        for (char t : temporaries) crossing += t ? '1' : '0';
        qbb::dump(c.what, before, qbb::listing(op));
        // Compared as text, so a failure prints both maps side by side and the position of the
        // differing character is the number of the temporary.
        EXPECT_EQ(crossing, c.crossing);
        // Has to come before the run below, which converts the operands of this same op_array.
        EXPECT_EQ(qbb::listing(op), c.after);
        // Runs the scanned code without emitting it anew. That works because removed oplines are
        // NOPs in their old places: in the first case the target 5 still means the second
        // conditional jump.
        if (c.runs) EXPECT_EQ(qbb::run_op_array(op), expected);
        // Freed while the request in which it was built is still open; the new request after it
        // then starts the next case with nothing left over.
        qbt::free_op_array(op);
        qbt::new_request();
    }
}

}  // namespace
