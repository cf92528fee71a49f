// The opcode table: every row as the operand kinds of PHP 5.4's opcodes make it, the
// numbers PHP leaves unassigned, the end of the table, and what the block builder does
// to operand types from it.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "optimizer_fixture.h"

namespace {

// The rows grouped by value, opcodes by PHP's own constants (so the table is also checked
// against PHP's numbering); every opcode 0..158 is in exactly one group.
struct RowGroup {
    // Bits 16 to 19 are the result field, 8 to 15 ext, 4 to 7 op1 and 0 to 3 op2. ZEND_CATCH with
    // 0x0F0160 thus reads as result F, ext 01, op1 6, op2 0.
    qb_op_info value;
    std::vector<unsigned> opcodes;
};
// 116 to 131 and 151 are written as plain numbers because PHP has no constants for them; they
// share the row of ZEND_NOP, with every field at its highest value. An opcode moved to another row
// must be taken out of its old group, or the duplicate check below fails.
const RowGroup kGroups[] = {
    {0x0FFFFF, {ZEND_NOP, ZEND_EXT_NOP, ZEND_RAISE_ABSTRACT_ERROR, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128, 129, 130, 131, 151}},
    {0x02FF00, {ZEND_ADD, ZEND_SUB, ZEND_MUL, ZEND_DIV, ZEND_MOD, ZEND_SL, ZEND_SR, ZEND_CONCAT, ZEND_BW_OR, ZEND_BW_AND, ZEND_BW_XOR, ZEND_BOOL_NOT, ZEND_BOOL_XOR, ZEND_IS_IDENTICAL, ZEND_IS_NOT_IDENTICAL, ZEND_IS_EQUAL, ZEND_IS_NOT_EQUAL, ZEND_IS_SMALLER, ZEND_IS_SMALLER_OR_EQUAL, ZEND_CASE, ZEND_ADD_CHAR, ZEND_ADD_STRING, ZEND_ADD_VAR, ZEND_FETCH_CONSTANT, ZEND_POST_INC_OBJ, ZEND_POST_DEC_OBJ, ZEND_JMP_SET_VAR}},
    {0x02FF0F, {ZEND_BW_NOT, ZEND_QM_ASSIGN, ZEND_PRINT, ZEND_BOOL, ZEND_QM_ASSIGN_VAR}},
    {0x02050F, {ZEND_CAST}},
    {0x030F00, {ZEND_ASSIGN_ADD, ZEND_ASSIGN_SUB, ZEND_ASSIGN_MUL, ZEND_ASSIGN_DIV, ZEND_ASSIGN_MOD, ZEND_ASSIGN_SL, ZEND_ASSIGN_SR, ZEND_ASSIGN_CONCAT, ZEND_ASSIGN_BW_OR, ZEND_ASSIGN_BW_AND, ZEND_ASSIGN_BW_XOR}},
    {0x03FF7F, {ZEND_PRE_INC, ZEND_PRE_DEC}},
    {0x02FF7F, {ZEND_POST_INC, ZEND_POST_DEC}},
    {0x03FF70, {ZEND_ASSIGN, ZEND_FETCH_DIM_W, ZEND_FETCH_DIM_RW, ZEND_FETCH_DIM_IS, ZEND_FETCH_DIM_UNSET}},
    {0x03FF78, {ZEND_ASSIGN_REF}},
    {0x0FFF0F, {ZEND_ECHO, ZEND_RETURN, ZEND_EXIT, ZEND_TICKS, ZEND_DECLARE_LAMBDA_FUNCTION, ZEND_BIND_TRAITS}},
    {0x0FFF5F, {ZEND_JMP}},
    {0x0FFF06, {ZEND_JMPZ, ZEND_JMPNZ}},
    {0x0F0101, {ZEND_JMPZNZ}},
    {0x02FF06, {ZEND_JMPZ_EX, ZEND_JMPNZ_EX, ZEND_JMP_SET}},
    {0x0F0D0F, {ZEND_SWITCH_FREE}},
    {0x0FFF30, {ZEND_BRK}},
    {0x0FFF40, {ZEND_CONT}},
    {0x02FFFF, {ZEND_INIT_STRING, ZEND_BEGIN_SILENCE}},
    {0x0FFF8F, {ZEND_END_SILENCE, ZEND_FREE}},
    {0x0F0600, {ZEND_INIT_FCALL_BY_NAME}},
    {0x03020F, {ZEND_DO_FCALL, ZEND_DO_FCALL_BY_NAME}},
    {0x03FF2F, {ZEND_RECV}},
    {0x03FF20, {ZEND_RECV_INIT}},
    {0x0F0404, {ZEND_SEND_VAL}},
    {0x0F0474, {ZEND_SEND_VAR, ZEND_SEND_REF}},
    {0x03FF6F, {ZEND_NEW}},
    {0x0F0000, {ZEND_INIT_NS_FCALL_BY_NAME, ZEND_UNSET_DIM, ZEND_UNSET_OBJ}},
    {0x020D00, {ZEND_INIT_ARRAY, ZEND_ADD_ARRAY_ELEMENT}},
    {0x03FF03, {ZEND_INCLUDE_OR_EVAL}},
    {0x0FFF02, {ZEND_UNSET_VAR}},
    {0x030D01, {ZEND_FE_RESET}},
    {0x021001, {ZEND_FE_FETCH}},
    {0x031100, {ZEND_FETCH_R, ZEND_FETCH_W, ZEND_FETCH_RW, ZEND_FETCH_IS, ZEND_FETCH_UNSET}},
    {0x030770, {ZEND_FETCH_DIM_R}},
    {0x03FF00, {ZEND_FETCH_OBJ_R, ZEND_FETCH_OBJ_W, ZEND_FETCH_OBJ_RW, ZEND_FETCH_OBJ_IS, ZEND_FETCH_OBJ_UNSET, ZEND_INIT_METHOD_CALL, ZEND_PRE_INC_OBJ, ZEND_PRE_DEC_OBJ, ZEND_ASSIGN_OBJ, ZEND_ASSIGN_DIM}},
    {0x030300, {ZEND_FETCH_FUNC_ARG, ZEND_FETCH_OBJ_FUNC_ARG}},
    {0x030370, {ZEND_FETCH_DIM_FUNC_ARG}},
    {0x030700, {ZEND_FETCH_DIM_TMP_VAR}},
    {0x0F0050, {ZEND_GOTO}},
    {0x000000, {ZEND_EXT_STMT, ZEND_EXT_FCALL_BEGIN, ZEND_EXT_FCALL_END}},
    {0x0F0974, {ZEND_SEND_VAR_NO_REF}},
    {0x0F0160, {ZEND_CATCH}},
    {0x0FFF01, {ZEND_THROW}},
    {0x010A00, {ZEND_FETCH_CLASS}},
    {0x03FF0F, {ZEND_CLONE}},
    {0x0F000F, {ZEND_RETURN_BY_REF}},
    {0x0FFF00, {ZEND_INIT_STATIC_METHOD_CALL, ZEND_DECLARE_FUNCTION}},
    {0x020C00, {ZEND_ISSET_ISEMPTY_VAR, ZEND_ISSET_ISEMPTY_DIM_OBJ, ZEND_ISSET_ISEMPTY_PROP_OBJ}},
    {0x00FF00, {ZEND_SEPARATE, ZEND_OP_DATA}},
    {0x02FF07, {ZEND_INSTANCEOF}},
    {0x01FF00, {ZEND_DECLARE_CLASS}},
    {0x010E00, {ZEND_DECLARE_INHERITED_CLASS}},
    {0x0F0800, {ZEND_DECLARE_CONST}},
    {0x0F0B60, {ZEND_ADD_INTERFACE}},
    {0x040E00, {ZEND_DECLARE_INHERITED_CLASS_DELAYED}},
    {0x0FFF6F, {ZEND_VERIFY_ABSTRACT_CLASS}},
    {0x0000FF, {ZEND_HANDLE_EXCEPTION, ZEND_USER_OPCODE}},
    {0x0F0A00, {ZEND_ADD_TRAIT}},
};

TEST(Optable, EveryRowAsGrouped) {
    std::set<unsigned> seen;
    for (const auto &g : kGroups) {
        for (unsigned op : g.opcodes) {
            // insert() reports false for a number that is already there, which catches an opcode
            // listed twice even when both groups hold the same value.
            EXPECT_TRUE(seen.insert(op).second) << "opcode " << op << " in two groups";
            const qb_op_info *row = qb_op_info_get(op);
            // Stops the test on a missing row, since the next lines read through the pointer.
            ASSERT_NE(row, nullptr) << op;
            // Unassigned numbers have no name, so the message prints a question mark instead of
            // passing a null pointer to the stream.
            EXPECT_EQ(*row, g.value) << "opcode " << op << " (" << (qb_opcode_name(op) ? qb_opcode_name(op) : "?") << ")";
            // The four fields fill 20 bits, so anything above bit 19 belongs to none of them.
            EXPECT_EQ(*row >> 20, 0u) << op;
        }
    }
    // 159 different unsigned numbers of which the largest is 158 can only be 0 to 158, so these
    // two checks together prove that the groups leave no gap.
    EXPECT_EQ(seen.size(), 159u);
    EXPECT_EQ(*seen.rbegin(), 158u);
}

TEST(Optable, FieldsDecode) {
    struct Case { unsigned opcode, op1, op2, ext, result; };
    // Rows whose fields differ from one another, so that swapped or too narrow fields show up.
    // ZEND_SEND_VAR_NO_REF is 0x0F0974: op1 is 7 and op2 is 4, not the reverse. ZEND_FE_FETCH is
    // 0x021001: its ext of 0x10 would read as 0 if only four bits were taken.
    const Case cases[] = {
        {ZEND_JMPZNZ, 0x0, 0x1, 0x01, 0xF},
        {ZEND_SEND_VAR_NO_REF, 0x7, 0x4, 0x09, 0xF},
        {ZEND_FE_FETCH, 0x0, 0x1, 0x10, 0x2},
        {ZEND_DECLARE_INHERITED_CLASS_DELAYED, 0x0, 0x0, 0x0E, 0x4},
        {ZEND_CATCH, 0x6, 0x0, 0x01, 0xF},
        {ZEND_UNSET_VAR, 0x0, 0x2, 0xFF, 0xF},
        {ZEND_HANDLE_EXCEPTION, 0xF, 0xF, 0x00, 0x0},
    };
    for (const auto &c : cases) {
        qb_op_info row = *qb_op_info_get(c.opcode);
        EXPECT_EQ(qb_op_info_op1(row), c.op1) << c.opcode;
        EXPECT_EQ(qb_op_info_op2(row), c.op2) << c.opcode;
        EXPECT_EQ(qb_op_info_ext(row), c.ext) << c.opcode;
        EXPECT_EQ(qb_op_info_result(row), c.result) << c.opcode;
    }
}

TEST(Optable, UnassignedNumbersUseNothingAndTheTableEndsAt158) {
    for (unsigned op = 116; op <= 131; op++) EXPECT_EQ(*qb_op_info_get(op), 0x0FFFFFu) << op;
    EXPECT_EQ(*qb_op_info_get(151), 0x0FFFFFu);
    EXPECT_NE(qb_op_info_get(158), nullptr);
    // 159 is the first number past the table and 255 the largest a one-byte opcode can hold. 256
    // would wrap to row 0 if the argument were narrowed to a byte, and 0xffffffff would pass an
    // upper bound check made on a signed int, where it is -1.
    for (unsigned op : {159u, 160u, 255u, 256u, 0x7fffffffu, 0xffffffffu})
        EXPECT_EQ(qb_op_info_get(op), nullptr) << op;
}

TEST(Optable, NamesFollowPhp) {
    struct Case { unsigned opcode; const char *name; };
    // Names come without PHP's ZEND_ prefix. A null name means that the lookup must return null,
    // both for the gaps inside the table and for 159 just past it.
    const Case cases[] = {
        {ZEND_NOP, "NOP"}, {ZEND_JMPZNZ, "JMPZNZ"}, {ZEND_OP_DATA, "OP_DATA"},
        {ZEND_JMP_SET_VAR, "JMP_SET_VAR"}, {ZEND_FETCH_DIM_TMP_VAR, "FETCH_DIM_TMP_VAR"},
        {116, nullptr}, {131, nullptr}, {151, nullptr}, {159, nullptr},
    };
    for (const auto &c : cases) {
        const char *got = qb_opcode_name(c.opcode);
        if (!c.name) EXPECT_EQ(got, nullptr) << c.opcode;
        else EXPECT_STREQ(got, c.name) << c.opcode;
    }
    // Every assigned number has a name, every unassigned one has none.
    for (unsigned op = 0; op < 159; op++)
        EXPECT_EQ(qb_opcode_name(op) == nullptr, (op >= 116 && op <= 131) || op == 151) << op;
}

// What the block builder does to the operand types of one opline from its row.
struct NormalizeCase {
    // Printed when a check fails, as several cases share an opcode.
    const char *what;
    zend_uchar opcode;
    // Matters to the result only for ZEND_UNSET_VAR; in every case it must come out unchanged.
    ulong ext;
    zend_uchar op1, op2, result;            // types before
    zend_uchar want1, want2, want_result;   // types after
};
// X is a flag added to a result type, as in IS_VAR | X, for a result that PHP produces but nothing
// reads; it is not a type of its own.
const zend_uchar U8 = IS_UNUSED, X = EXT_TYPE_UNUSED;
// A field of F turns the operand into IS_UNUSED and a field of 0 leaves it alone: ZEND_BW_NOT is
// 0x02FF0F, so op2 is cleared while op1 stays a CV. Result field 1 and op2 field 7 make the type
// IS_VAR, as for ZEND_FETCH_CLASS and ZEND_INSTANCEOF. ZEND_UNSET_VAR turns a temporary op2 into
// IS_VAR only when ext equals ZEND_FETCH_STATIC_MEMBER exactly; one more bit, or a constant op2,
// leaves it as it was. Opcodes without a row keep all three types.
const NormalizeCase kNormalize[] = {
    {"NOP uses nothing", ZEND_NOP, 0, IS_CV, IS_CV, IS_TMP_VAR, U8, U8, U8},
    {"unassigned 120", 120, 0, IS_TMP_VAR, IS_CONST, IS_VAR | X, U8, U8, U8},
    {"unassigned 151", 151, 0, IS_CONST, IS_TMP_VAR, IS_TMP_VAR, U8, U8, U8},
    {"159 has no row", 159, 0, IS_TMP_VAR, IS_CV, IS_VAR, IS_TMP_VAR, IS_CV, IS_VAR},
    {"200 has no row", 200, 0, IS_CONST, IS_CONST, IS_TMP_VAR, IS_CONST, IS_CONST, IS_TMP_VAR},
    {"UNSET_VAR of a static member of a fetched class", ZEND_UNSET_VAR, ZEND_FETCH_STATIC_MEMBER, IS_CONST, IS_TMP_VAR, IS_VAR, IS_CONST, IS_VAR, U8},
    {"UNSET_VAR of a static member of a named class", ZEND_UNSET_VAR, ZEND_FETCH_STATIC_MEMBER, IS_CONST, IS_CONST, IS_VAR, IS_CONST, IS_CONST, U8},
    {"UNSET_VAR of a static member, ext one bit off", ZEND_UNSET_VAR, ZEND_FETCH_STATIC_MEMBER | 1, IS_CONST, IS_TMP_VAR, IS_VAR, IS_CONST, IS_TMP_VAR, U8},
    {"UNSET_VAR of a local", ZEND_UNSET_VAR, ZEND_FETCH_LOCAL, IS_CONST, IS_CONST, IS_VAR, IS_CONST, IS_CONST, U8},
    {"UNSET_VAR of a global", ZEND_UNSET_VAR, ZEND_FETCH_GLOBAL, IS_CV, IS_UNUSED, IS_VAR, IS_CV, IS_UNUSED, U8},
    {"UNSET_DIM drops its result", ZEND_UNSET_DIM, 0, IS_CV, IS_CONST, IS_VAR, IS_CV, IS_CONST, U8},
    {"HANDLE_EXCEPTION keeps its result", ZEND_HANDLE_EXCEPTION, 0, IS_TMP_VAR, IS_CV, IS_VAR | X, U8, U8, IS_VAR | X},
    {"USER_OPCODE keeps its result", ZEND_USER_OPCODE, 0, IS_CONST, IS_CONST, IS_TMP_VAR, U8, U8, IS_TMP_VAR},
    {"FETCH_CLASS yields a class", ZEND_FETCH_CLASS, 4, IS_UNUSED, IS_CONST, IS_TMP_VAR, IS_UNUSED, IS_CONST, IS_VAR},
    {"DECLARE_CLASS yields a class", ZEND_DECLARE_CLASS, 0, IS_CONST, IS_CONST, IS_TMP_VAR, IS_CONST, IS_CONST, IS_VAR},
    {"INSTANCEOF names a class", ZEND_INSTANCEOF, 0, IS_CV, IS_CONST, IS_TMP_VAR, IS_CV, IS_VAR, IS_TMP_VAR},
    {"ECHO has no result", ZEND_ECHO, 0, IS_CONST, IS_CV, IS_VAR | X, IS_CONST, U8, U8},
    {"ASSIGN keeps an unused result", ZEND_ASSIGN, 0, IS_CV, IS_CONST, IS_VAR | X, IS_CV, IS_CONST, IS_VAR | X},
    {"BW_NOT has no op2", ZEND_BW_NOT, 0, IS_CV, IS_CV, IS_TMP_VAR, IS_CV, U8, IS_TMP_VAR},
    {"RECV keeps its argument number", ZEND_RECV, 0, IS_UNUSED, IS_CONST, IS_CV, IS_UNUSED, U8, IS_CV},
    {"SEPARATE is not described", ZEND_SEPARATE, 0, IS_VAR, IS_UNUSED, IS_VAR, IS_VAR, IS_UNUSED, IS_VAR},
    {"OP_DATA is not described", ZEND_OP_DATA, 0, IS_CONST, IS_UNUSED, IS_TMP_VAR, IS_CONST, IS_UNUSED, IS_TMP_VAR},
    {"BEGIN_SILENCE has no operands", ZEND_BEGIN_SILENCE, 0, IS_CV, IS_CV, IS_TMP_VAR, U8, U8, IS_TMP_VAR},
};

TEST(Optable, BlockBuilderNormalizesFromTheRow) {
    // The op_arrays are built with PHP's own allocator, so the engine has to run first.
    ASSERT_TRUE(qbo::start());
    for (const auto &c : kNormalize) {
        qbo::HandOps h;
        uint32_t one = h.lit_long(1);
        // Gives CV number 0 a variable to refer to, because the cases that use IS_CV carry the
        // value 0.
        h.cv("a");
        // A constant operand needs the index of a real literal; the other types use 0, meaning the
        // first temporary, the first CV or an empty payload.
        qbo::Operand op1{c.op1, c.op1 == IS_CONST ? one : 0}, op2{c.op2, c.op2 == IS_CONST ? one : 0};
        qbo::Operand res{c.result, 0};
        // The opline under test comes first, so n is 0 and it opens the entry block.
        uint32_t n = h.op(c.opcode, op1, op2, res, c.ext);
        // Ends the op_array with a return, so control does not run off its last opline.
        h.op(ZEND_RETURN, qbo::C(one));
        // From here the op_array owns the oplines and literals, and the test has to free it.
        zend_op_array *a = h.finish();
        // One entry more than there are oplines, the same size that Graph in the fixture gives the
        // builder.
        std::vector<qb_block> blocks(a->last + 1);
        EXPECT_EQ(qb_build_blocks(a, blocks.data()), 1) << c.what;
        // Read from the op_array and not from h.ops: finish() copied the oplines, and the builder
        // changes the copy in place.
        const zend_op &o = a->opcodes[n];
        EXPECT_EQ(o.op1_type, c.want1) << c.what;
        EXPECT_EQ(o.op2_type, c.want2) << c.what;
        EXPECT_EQ(o.result_type, c.want_result) << c.what;
        // Only the operand types may change; an opline whose operands are all cleared still keeps
        // its opcode and ext.
        EXPECT_EQ(o.opcode, c.opcode) << c.what;
        EXPECT_EQ(o.extended_value, c.ext) << c.what;
        // Last in the loop, because o refers to an opline inside this op_array.
        qbt::free_op_array(a);
    }
}

}  // namespace
