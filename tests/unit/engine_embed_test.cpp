// The embedded engine is the PHP we think it is, and the harness runs and compiles code
// with PHP's own compiler.
#include <gtest/gtest.h>

#include "engine.h"

namespace {

// The suite shares one engine: it is started once, before the first test, so each test runs in
// whatever state the ones before it left.
class EmbedEngine : public ::testing::Test {
  protected:
    // The tests depend on both arguments: display_errors puts the fatal error's message into the
    // output searched below, and Load::module has to bring in the extension that LoadsTheExtension
    // asks for.
    static void SetUpTestSuite() { ASSERT_TRUE(qbt::engine_start({"display_errors=1\n", qbt::Load::module})); }
};

TEST_F(EmbedEngine, ReportsVersionSapiAndWordSize) {
    // With 4-byte integers the largest is 2^31 - 1 = 2147483647.
    EXPECT_EQ(qbt::run_source("<?php echo PHP_VERSION, '|', PHP_SAPI, '|', PHP_INT_SIZE, '|', PHP_INT_MAX;"),
              "5.4.9|embed|4|2147483647");
    EXPECT_EQ(sizeof(void *), 4u);
}

TEST_F(EmbedEngine, LoadsTheExtension) {
    EXPECT_EQ(qbt::run_source("<?php var_dump(extension_loaded('Quillbramble'));"), "bool(true)\n");
}

TEST_F(EmbedEngine, RunsIncludesAndReportsFatalErrors) {
    std::string lib = qbt::scratch_file("lib.php", "<?php function twice($x) { return 2 * $x; }");
    EXPECT_EQ(qbt::run_source("<?php include '" + lib + "'; echo twice(21);"), "42");
    std::string out = qbt::run_source("<?php echo 'BEFORE'; undefined_function(); echo 'AFTER';");
    EXPECT_TRUE(qbt::last_run_bailed_out());
    // 'BEFORE' has six characters, so output echoed ahead of the error must be kept, in first
    // place.
    EXPECT_EQ(out.substr(0, 6), "BEFORE");
    EXPECT_NE(out.find("Call to undefined function undefined_function()"), std::string::npos) << out;
    EXPECT_EQ(out.find("AFTER"), std::string::npos) << out;
    // the engine goes on serving after a fatal error
    EXPECT_EQ(qbt::run_source("<?php echo 1 + 1;"), "2");
}

TEST_F(EmbedEngine, HandsOverTheCompiledOpArray) {
    zend_op_array *op = qbt::compile_source("<?php $a = 1; echo $a + 2;");
    ASSERT_NE(op, nullptr);
    // The bound guards the indexing below: last - 1 would wrap around on an empty op_array.
    ASSERT_GE(op->last, 3u);
    EXPECT_EQ(op->opcodes[0].opcode, ZEND_ASSIGN);
    EXPECT_EQ(op->opcodes[op->last - 1].opcode, ZEND_RETURN);
    EXPECT_EQ(op->last_var, 1);
    EXPECT_STREQ(op->vars[0].name, "a");
    // The caller owns the compiled op_array; the parse error below yields null, so it leaves
    // nothing to free.
    qbt::free_op_array(op);
    EXPECT_EQ(qbt::compile_source("<?php this is not php"), nullptr);
}

}  // namespace
