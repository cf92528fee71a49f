// Compile-time evaluation of calls: which instructions always give a number or a
// boolean, how constants, module functions and loaded extensions are found, which tests
// of function_exists() and its kind are answered at compile time, and that code with the
// answers built in prints what PHP's own prints. The engine runs with exec() disabled, as
// a server's disable_functions would have it.
#include "block_fixture.h"

extern "C" {
#include "zend_constants.h"
}

namespace {

using qbo::C;
using qbo::CV;
using qbo::TMP;
using qbo::U;
using qbo::VAR;

// The fixture holds no state of its own. Constants, declared functions and the request live in the
// engine, which the tests share, so a test that needs a clean start calls qbt::new_request()
// before it registers or compiles anything.
class Calls : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite. The exec cases further down depend on this ini
    // text: with exec enabled, function_exists('exec') would be true and their expected results
    // would no longer hold.
    static void SetUpTestSuite() {
        ASSERT_TRUE(qbo::start(
            "display_errors=1\nerror_reporting=-1\nhtml_errors=0\ndisable_functions=exec\n"));
    }
};

// One opline and what qb_has_numeric_result says of it.
struct NumericCase {
    // Printed when the check fails, since the table's entries have no other name.
    const char *what;
    // Must emit the opline under test last, because the test looks only at the final one. A plain
    // function pointer is enough, as the lambdas in the table capture nothing.
    void (*build)(qbo::HandOps &);
    // Booleans count as numeric here. False means only that some operand could make the result
    // something else, such as a string or an array.
    bool numeric;
};

// Emits the send as opline 0 and the call as opline 1, an index that callers rely on. The send's
// extended value ZEND_DO_FCALL ties it to a call bound by name at compile time, and the call's
// extended value 1 is its argument count. The name goes in exactly as given, so "Strlen" stays
// capitalized.
static void call(qbo::HandOps &h, const char *name) {
    h.op(ZEND_SEND_VAL, C(h.lit_string("abc")), U(1), U(), ZEND_DO_FCALL);
    h.op(ZEND_DO_FCALL, C(h.lit_string(name)), U(), VAR(0), 1);
}

// Each false entry has an operand that gives a non-number: two arrays add up to an array, two
// strings joined by a bitwise or give a string, and a post-decrement returns the old value,
// whatever it was. A constant 1 in a sum rules out the array case, since array plus integer is a
// fatal error and gives no result at all.
const NumericCase kNumericCases[] = {
    {"a difference", [](qbo::HandOps &h) { h.op(ZEND_SUB, CV(h.cv("a")), CV(h.cv("b")), TMP(0)); }, true},
    {"a sum of two variables, which may be arrays",
     [](qbo::HandOps &h) { h.op(ZEND_ADD, CV(h.cv("a")), CV(h.cv("b")), TMP(0)); }, false},
    {"a sum with a constant",
     [](qbo::HandOps &h) { h.op(ZEND_ADD, CV(h.cv("a")), C(h.lit_long(1)), TMP(0)); }, true},
    {"a concatenation", [](qbo::HandOps &h) { h.op(ZEND_CONCAT, CV(h.cv("a")), CV(h.cv("b")), TMP(0)); }, false},
    {"a bitwise or, which may be of strings",
     [](qbo::HandOps &h) { h.op(ZEND_BW_OR, CV(h.cv("a")), CV(h.cv("b")), TMP(0)); }, false},
    {"a boolean not", [](qbo::HandOps &h) { h.op(ZEND_BOOL_NOT, CV(h.cv("a")), U(), TMP(0)); }, true},
    {"a comparison", [](qbo::HandOps &h) { h.op(ZEND_IS_SMALLER, CV(h.cv("a")), CV(h.cv("b")), TMP(0)); }, true},
    {"an exclusive or", [](qbo::HandOps &h) { h.op(ZEND_BOOL_XOR, CV(h.cv("a")), CV(h.cv("b")), TMP(0)); }, true},
    {"a compound addition of a constant",
     [](qbo::HandOps &h) { h.op(ZEND_ASSIGN_ADD, CV(h.cv("a")), C(h.lit_long(1)), VAR(0)); }, true},
    {"a compound addition of a variable",
     [](qbo::HandOps &h) { h.op(ZEND_ASSIGN_ADD, CV(h.cv("a")), CV(h.cv("b")), VAR(0)); }, false},
    {"a compound multiplication",
     [](qbo::HandOps &h) { h.op(ZEND_ASSIGN_MUL, CV(h.cv("a")), CV(h.cv("b")), VAR(0)); }, true},
    {"a compound concatenation",
     [](qbo::HandOps &h) { h.op(ZEND_ASSIGN_CONCAT, CV(h.cv("a")), CV(h.cv("b")), VAR(0)); }, false},
    {"a pre-increment, which gives 'b' for 'a'",
     [](qbo::HandOps &h) { h.op(ZEND_PRE_INC, CV(h.cv("a")), U(), VAR(0)); }, false},
    {"a post-decrement", [](qbo::HandOps &h) { h.op(ZEND_POST_DEC, CV(h.cv("a")), U(), TMP(0)); }, false},
    {"a BOOL", [](qbo::HandOps &h) { h.op(ZEND_BOOL, CV(h.cv("a")), U(), TMP(0)); }, true},
    {"a cast to integer", [](qbo::HandOps &h) { h.op(ZEND_CAST, CV(h.cv("a")), U(), TMP(0), IS_LONG); }, true},
    {"a cast to float", [](qbo::HandOps &h) { h.op(ZEND_CAST, CV(h.cv("a")), U(), TMP(0), IS_DOUBLE); }, true},
    {"a cast to boolean", [](qbo::HandOps &h) { h.op(ZEND_CAST, CV(h.cv("a")), U(), TMP(0), IS_BOOL); }, true},
    {"a cast to string", [](qbo::HandOps &h) { h.op(ZEND_CAST, CV(h.cv("a")), U(), TMP(0), IS_STRING); }, false},
    {"a cast to array", [](qbo::HandOps &h) { h.op(ZEND_CAST, CV(h.cv("a")), U(), TMP(0), IS_ARRAY); }, false},
    {"a call of strlen", [](qbo::HandOps &h) { call(h, "strlen"); }, true},
    {"a call of count", [](qbo::HandOps &h) { call(h, "count"); }, true},
    {"a call of system, which returns the command's last line",
     [](qbo::HandOps &h) { call(h, "system"); }, false},
    {"a call of str_repeat", [](qbo::HandOps &h) { call(h, "str_repeat"); }, false},
    {"a call of a name that is not the lower-case one",
     [](qbo::HandOps &h) { call(h, "Strlen"); }, false},
};

TEST_F(Calls, NumericResults) {
    qbt::new_request();
    for (const auto &c : kNumericCases) {
        zend_op_array *op = qbb::build(c.build);
        // For the call entries this is the DO_FCALL and not its send, so the answer has to come
        // from the function name in the call's first operand.
        const zend_op *last = &op->opcodes[op->last - 1];
        EXPECT_EQ(qb_has_numeric_result(last, op), c.numeric) << c.what;
        qbt::free_op_array(op);
    }
}

// A user function may carry the name of an internal one that a build of PHP lacks, and
// then returns what it likes. Compiled for the cache, into tables of their own, such a
// declaration compiles even where the internal one exists (it clashes only when moved
// into PHP's tables); while it is there, calls of that name are not taken as numeric.
TEST_F(Calls, UserFunctionUnderTheNameOfAnInternalOne) {
    // The same op array is asked three times, before, during and after the declaration of a user
    // ftok. Only the function tables change in between, so the answers true, false, true show that
    // each one follows the tables as they stand at that moment.
    qbt::new_request();
    zend_op_array *op = qbb::build([](qbo::HandOps &h) { call(h, "ftok"); });
    EXPECT_TRUE(qb_has_numeric_result(&op->opcodes[1], op));
    {
        // The inner block bounds the life of the declaration: when compiled is destroyed at its
        // end, the user function is gone and the last check expects true again.
        qbo::Compiled compiled;
        ASSERT_TRUE(compiled.compile("<?php function ftok($p, $s) { return 'text'; }", false));
        // Makes sure the declaration really reached the tables; without it, a failure of the next
        // check could not be told from a function that was never declared.
        ASSERT_NE(compiled.function("ftok"), nullptr);
        EXPECT_FALSE(qb_has_numeric_result(&op->opcodes[1], op));
    }
    EXPECT_TRUE(qb_has_numeric_result(&op->opcodes[1], op));
    qbt::free_op_array(op);
}

struct ConstantCase {
    const char *name;
    // Length without the closing zero byte, and the only limit on how much of the name is read:
    // "E_ALLOW" with 5 looks up E_ALL.
    uint32_t len;
    bool found;
    // Whether the constant outlives the request. It is checked only for entries that are found, so
    // the false beside a missing name carries no meaning.
    bool persistent;
};

const ConstantCase kConstantCases[] = {
    {"E_ALL", 5, true, true},
    {"e_all", 5, false, false},          // case-sensitive: only as registered
    {"TRUE", 4, true, true},             // case-insensitive: any case
    {"TrUe", 4, true, true},
    {"PHP_VERSION", 11, true, true},
    {"E_ALLOW", 5, true, true},          // the name need not end where its length does
    {"QB_USER", 7, true, false},         // registered by this request
    {"qb_user", 7, false, false},
    {"qb_ci", 5, true, false},           // registered without CONST_CS
    {"Qb_Ci", 5, true, false},
    {"NO_SUCH_CONSTANT", 16, false, false},
};

TEST_F(Calls, FindConstant) {
    qbt::new_request();
    // The engine's registration takes a length that includes the closing zero, hence sizeof, which
    // gives 8 for "QB_USER", while the lookup below takes 7. Leaving out CONST_PERSISTENT makes
    // this a constant of the current request.
    zend_register_long_constant("QB_USER", sizeof("QB_USER"), 1, CONST_CS, 0 TSRMLS_CC);
    zend_register_long_constant("QB_CI", sizeof("QB_CI"), 2, 0, 0 TSRMLS_CC);
    for (const auto &c : kConstantCases) {
        zend_constant *found = nullptr;
        EXPECT_EQ(qb_find_constant(c.len, c.name, &found), c.found) << c.name;
        // EXPECT_EQ does not end the test on a mismatch, so the pointer is checked as well before
        // the flags are read through it.
        if (!c.found || !found) continue;
        EXPECT_EQ((found->flags & CONST_PERSISTENT) != 0, c.persistent) << c.name;
    }
    zend_constant *e_all;
    // ASSERT and not EXPECT: e_all is not initialized, and must not be read if the lookup fails.
    ASSERT_TRUE(qb_find_constant(5, "E_ALL", &e_all));
    EXPECT_EQ(Z_LVAL(e_all->value), E_ALL);
}

TEST_F(Calls, ModuleFunctionsAndExtensions) {
    // "strle" shows that a whole name has to match and not just its beginning. qb_user_function is
    // declared below before the table is used, so its false comes from its being a user function
    // and not from its absence.
    struct { const char *name; bool listed; } functions[] = {
        {"strlen", true}, {"STRLEN", true}, {"StrLen", true}, {"strle", false},
        {"var_dump", true}, {"exec", true},   // listed by its module, disabled or not
        {"qb_no_such_function", false}, {"qb_user_function", false},
    };
    qbt::new_request();
    qbo::Compiled compiled;
    ASSERT_TRUE(compiled.compile("<?php function qb_user_function() {}", false));
    for (const auto &f : functions)
        EXPECT_EQ(qb_is_module_function(f.name, strlen(f.name)), f.listed) << f.name;
    // A name too long for the stack buffer is lowered on the heap; a name need not end
    // where its length does.
    std::string long_name(300, 'x');
    EXPECT_FALSE(qb_is_module_function(long_name.c_str(), (uint32_t)long_name.size()));
    // The string is 306 characters long but is passed with length 6, so only "strlen" may be
    // compared; reading up to the closing zero would find no such function.
    std::string padded = "strlen" + long_name;
    EXPECT_TRUE(qb_is_module_function(padded.c_str(), 6));
    compiled.close();

    // The match is exact: "core" is refused although Core is loaded. A false therefore does not
    // prove that an extension is missing, and a caller may not turn it into a compile-time false.
    struct { const char *name; bool loaded; } extensions[] = {
        {"Core", true}, {"core", false}, {"standard", true}, {"Standard", false},
        {"date", true}, {"qb_no_such_extension", false},
    };
    for (const auto &e : extensions) EXPECT_EQ(qb_is_loaded_extension(e.name), e.loaded) << e.name;
}

// SEND_VAL of `arg` and DO_FCALL of `function` with `args` arguments, and whether the
// call is known to answer true.
struct EvaluateCase {
    const char *what;
    const char *function;
    const char *arg;
    // Goes into the call's extended value only. One send is emitted whatever the count, so the
    // entry with 2 tests the refusal of the count itself.
    int args;
    // Extended value of the send, naming the kind of call it belongs to.
    ulong send_ext;
    // False covers both a call that would answer false and one whose answer is not known yet; in
    // either case the call is left for run time.
    bool answered;
};

// Answers are given only for what start-up has settled. A user function or a constant of this
// request exists while the table runs, yet may be missing when the compiled code runs later. For
// exec, being listed by its module, as ModuleFunctionsAndExtensions expects, is not enough: the
// call must stay unanswered because the function is disabled.
const EvaluateCase kEvaluateCases[] = {
    {"a function of a module", "function_exists", "strlen", 1, ZEND_DO_FCALL, true},
    {"the same in capitals, compared in lower case", "function_exists", "STRLEN", 1, ZEND_DO_FCALL, true},
    {"an unknown function", "function_exists", "qb_no_such_function", 1, ZEND_DO_FCALL, false},
    {"a user function", "function_exists", "qb_user_function", 1, ZEND_DO_FCALL, false},
    {"a function that disable_functions switched off", "function_exists", "exec", 1, ZEND_DO_FCALL, false},
    {"a callable function of a module", "is_callable", "strlen", 1, ZEND_DO_FCALL, true},
    {"a module by its exact name", "extension_loaded", "Core", 1, ZEND_DO_FCALL, true},
    {"a module by another case of its name", "extension_loaded", "core", 1, ZEND_DO_FCALL, false},
    {"a constant of start-up", "defined", "E_ALL", 1, ZEND_DO_FCALL, true},
    {"a case-insensitive constant of start-up", "defined", "True", 1, ZEND_DO_FCALL, true},
    {"a constant of this request", "defined", "QB_USER", 1, ZEND_DO_FCALL, false},
    {"an unknown constant", "defined", "QB_NO_SUCH_CONSTANT", 1, ZEND_DO_FCALL, false},
    {"a name as written, not as PHP resolves it", "Function_Exists", "strlen", 1, ZEND_DO_FCALL, false},
    {"any other function", "strlen", "strlen", 1, ZEND_DO_FCALL, false},
    {"two arguments", "function_exists", "strlen", 2, ZEND_DO_FCALL, false},
    {"a send that belongs to a call by name", "function_exists", "strlen", 1, ZEND_DO_FCALL_BY_NAME, false},
};

TEST_F(Calls, EvaluateCall) {
    qbt::new_request();
    // Registered so that the QB_USER entry meets a constant that does exist and is refused for not
    // being persistent, unlike QB_NO_SUCH_CONSTANT, which is not there at all.
    zend_register_long_constant("QB_USER", sizeof("QB_USER"), 1, CONST_CS, 0 TSRMLS_CC);
    qbo::Compiled compiled;
    ASSERT_TRUE(compiled.compile("<?php function qb_user_function() {}", false));
    for (const auto &c : kEvaluateCases) {
        qbo::HandOps h;
        h.op(ZEND_SEND_VAL, C(h.lit_string(c.arg)), U(1), U(), c.send_ext);
        h.op(ZEND_DO_FCALL, C(h.lit_string(c.function)), U(), VAR(0), c.args);
        zend_op_array *op = h.finish();
        EXPECT_EQ(qb_evaluate_call(&op->opcodes[1], op), c.answered) << c.what;
        qbt::free_op_array(op);
    }
    compiled.close();

    // The argument must be a constant string, sent just before the call.
    qbo::HandOps h;
    uint32_t x = h.cv("x");
    // Three calls share this array. Opline 1 follows the send of an integer, opline 3 the send of
    // a variable, and opline 4 follows another call with no send of its own, although its count
    // claims one argument.
    h.op(ZEND_SEND_VAL, C(h.lit_long(5)), U(1), U(), ZEND_DO_FCALL);
    h.op(ZEND_DO_FCALL, C(h.lit_string("function_exists")), U(), VAR(0), 1);
    h.op(ZEND_SEND_VAR, CV(x), U(1), U(), ZEND_DO_FCALL);
    h.op(ZEND_DO_FCALL, C(h.lit_string("function_exists")), U(), VAR(1), 1);
    h.op(ZEND_DO_FCALL, C(h.lit_string("function_exists")), U(), VAR(2), 1);
    zend_op_array *op = h.finish();
    for (int i : {1, 3, 4}) EXPECT_FALSE(qb_evaluate_call(&op->opcodes[i], op)) << "opline " << i;
    qbt::free_op_array(op);
    // A zero byte ends no name that PHP would find: "strlen\0x" is no function.
    qbo::HandOps z;
    zval arg;
    // The length 8 is six letters, the zero byte and the x. Code that compared the argument as a C
    // string would stop at the zero, see "strlen" and wrongly answer true. The last 1 makes the
    // zval own a copy of the text.
    ZVAL_STRINGL(&arg, "strlen\0x", 8, 1);
    // Pushed before any other literal, so it has index 0, which the send below names as C(0).
    z.literals.push_back(arg);
    z.op(ZEND_SEND_VAL, C(0), U(1), U(), ZEND_DO_FCALL);
    z.op(ZEND_DO_FCALL, C(z.lit_string("function_exists")), U(), VAR(0), 1);
    op = z.finish();
    EXPECT_FALSE(qb_evaluate_call(&op->opcodes[1], op));
    qbt::free_op_array(op);
}

// A test of a call, with the call's block merged into the test's as the jump pass
// merges them: `function(arg)` printed through var_dump(!...) or var_dump((bool)...).
template <zend_uchar Test>
static void test_of(qbo::HandOps &h, const char *function, const char *arg) {
    h.op(ZEND_SEND_VAL, C(h.lit_string(arg)), U(1), U(), ZEND_DO_FCALL);
    h.op(ZEND_DO_FCALL, C(h.lit_string(function)), U(), VAR(0), 1);
    // Test is ZEND_BOOL or ZEND_BOOL_NOT. When the call is answered, the send, the call and this
    // opline all go, and var_dump's send takes the constant: true for BOOL, false for BOOL_NOT.
    h.op(Test, VAR(0), U(), TMP(1));
    h.op(ZEND_SEND_VAL, TMP(1), U(1), U(), ZEND_DO_FCALL);
    h.op(ZEND_DO_FCALL, C(h.lit_string("var_dump")), U(), VAR(2), 1);
    // Marks var_dump's result as one that nobody reads, which the dumps show as "(unused)".
    h.ops.back().result_type |= EXT_TYPE_UNUSED;
    h.op(ZEND_RETURN, C(h.lit_null()));
}

// `function(arg) == 0` printed through var_dump.
static void compared_with_zero(qbo::HandOps &h, const char *function, const char *arg) {
    h.op(ZEND_SEND_VAL, C(h.lit_string(arg)), U(1), U(), ZEND_DO_FCALL);
    h.op(ZEND_DO_FCALL, C(h.lit_string(function)), U(), VAR(0), 1);
    // Turning this into BOOL_NOT is right only if the call gives a number: strlen('abc') is 3, and
    // both 3 == 0 and !3 are false. The same opline after a call that may return a string has to
    // stay as it is.
    h.op(ZEND_IS_EQUAL, VAR(0), C(h.lit_long(0)), TMP(1));
    h.op(ZEND_SEND_VAL, TMP(1), U(1), U(), ZEND_DO_FCALL);
    h.op(ZEND_DO_FCALL, C(h.lit_string("var_dump")), U(), VAR(2), 1);
    h.ops.back().result_type |= EXT_TYPE_UNUSED;
    h.op(ZEND_RETURN, C(h.lit_null()));
}

// In the expected dumps, ext=60 on a send is ZEND_DO_FCALL and ext=1 on a call is its argument
// count. Temporaries keep the numbers they were built with, so var_dump's result is still $2 after
// $0 and ~1 have gone. The entries left to PHP keep all six oplines, which shows that an
// unanswered call is not folded to false.
const qbb::HandCase kRunCases[] = {
    {"function_exists('strlen') is true when compiling",
     [](qbo::HandOps &h) { test_of<ZEND_BOOL>(h, "function_exists", "strlen"); }, true,
     "0 SEND_VAL CONST true, ARG 1 => UNUSED ext=60\n"
     "1 DO_FCALL CONST 'var_dump', UNUSED => VAR $2 (unused) ext=1\n"
     "2 RETURN CONST null, UNUSED => UNUSED\n"},
    {"!defined('E_ALL') is false when compiling",
     [](qbo::HandOps &h) { test_of<ZEND_BOOL_NOT>(h, "defined", "E_ALL"); }, true,
     "0 SEND_VAL CONST false, ARG 1 => UNUSED ext=60\n"
     "1 DO_FCALL CONST 'var_dump', UNUSED => VAR $2 (unused) ext=1\n"
     "2 RETURN CONST null, UNUSED => UNUSED\n"},
    {"extension_loaded('standard') is true when compiling",
     [](qbo::HandOps &h) { test_of<ZEND_BOOL>(h, "extension_loaded", "standard"); }, true,
     "0 SEND_VAL CONST true, ARG 1 => UNUSED ext=60\n"
     "1 DO_FCALL CONST 'var_dump', UNUSED => VAR $2 (unused) ext=1\n"
     "2 RETURN CONST null, UNUSED => UNUSED\n"},
    {"function_exists('exec') is left to PHP, which says false for a disabled function",
     [](qbo::HandOps &h) { test_of<ZEND_BOOL>(h, "function_exists", "exec"); }, true,
     "0 SEND_VAL CONST 'exec', ARG 1 => UNUSED ext=60\n"
     "1 DO_FCALL CONST 'function_exists', UNUSED => VAR $0 ext=1\n"
     "2 BOOL VAR $0, UNUSED => TMP ~1\n"
     "3 SEND_VAL TMP ~1, ARG 1 => UNUSED ext=60\n"
     "4 DO_FCALL CONST 'var_dump', UNUSED => VAR $2 (unused) ext=1\n"
     "5 RETURN CONST null, UNUSED => UNUSED\n"},
    {"extension_loaded('core') is left to PHP, which ignores the case",
     [](qbo::HandOps &h) { test_of<ZEND_BOOL>(h, "extension_loaded", "core"); }, true,
     "0 SEND_VAL CONST 'core', ARG 1 => UNUSED ext=60\n"
     "1 DO_FCALL CONST 'extension_loaded', UNUSED => VAR $0 ext=1\n"
     "2 BOOL VAR $0, UNUSED => TMP ~1\n"
     "3 SEND_VAL TMP ~1, ARG 1 => UNUSED ext=60\n"
     "4 DO_FCALL CONST 'var_dump', UNUSED => VAR $2 (unused) ext=1\n"
     "5 RETURN CONST null, UNUSED => UNUSED\n"},
    {"strlen(...) == 0 is !strlen(...)",
     [](qbo::HandOps &h) { compared_with_zero(h, "strlen", "abc"); }, true,
     "0 SEND_VAL CONST 'abc', ARG 1 => UNUSED ext=60\n"
     "1 DO_FCALL CONST 'strlen', UNUSED => VAR $0 ext=1\n"
     "2 BOOL_NOT VAR $0, UNUSED => TMP ~1\n"
     "3 SEND_VAL TMP ~1, ARG 1 => UNUSED ext=60\n"
     "4 DO_FCALL CONST 'var_dump', UNUSED => VAR $2 (unused) ext=1\n"
     "5 RETURN CONST null, UNUSED => UNUSED\n"},
    {"system(...) == 0 stays: 'done' == 0 holds and !'done' does not",
     [](qbo::HandOps &h) { compared_with_zero(h, "system", "echo done"); }, true,
     "0 SEND_VAL CONST 'echo done', ARG 1 => UNUSED ext=60\n"
     "1 DO_FCALL CONST 'system', UNUSED => VAR $0 ext=1\n"
     "2 IS_EQUAL VAR $0, CONST 0 => TMP ~1\n"
     "3 SEND_VAL TMP ~1, ARG 1 => UNUSED ext=60\n"
     "4 DO_FCALL CONST 'var_dump', UNUSED => VAR $2 (unused) ext=1\n"
     "5 RETURN CONST null, UNUSED => UNUSED\n"},
};

TEST_F(Calls, AnsweredTestsPrintWhatPhpPrints) {
    for (const auto &c : kRunCases) qbb::check_hand_case(c);
}

// Through the whole optimizer, at the top of a script.
TEST_F(Calls, ScriptsPrintTheSame) {
    // The first script prints abcdfg: e is missing because exec is disabled, and g depends on a
    // define() that runs only after compilation. In the second, system prints done itself before
    // var_dump shows five times true; its comparison would turn false if it were rewritten as a
    // boolean not.
    const char *scripts[] = {
        "<?php if (function_exists('strlen')) echo 'a'; if (!function_exists('qb_none')) echo 'b';\n"
        "if (defined('E_ALL')) echo 'c'; if (extension_loaded('standard')) echo 'd';\n"
        "if (function_exists('exec')) echo 'e'; if (is_callable('STRLEN')) echo 'f';\n"
        "define('QB_MINE', 1); if (defined('QB_MINE')) echo 'g';",
        "<?php $s = ''; var_dump(strlen($s) == 0, Strlen('x') != 0, count(array()) == 0,\n"
        " system('echo done') == 0, strpos('abc', 'a') == 0);",
    };
    for (const char *s : scripts) {
        // The run with false serves as the reference. It is checked by expect_sane as well, since
        // two runs that failed in the same way would also compare equal.
        std::string off = qbo::run(s, false);
        EXPECT_EQ(qbo::run(s, true), off) << s;
        qbb::expect_sane(off, s);
    }
}

}  // namespace
