// A printer of op_arrays for tests and developers: one line per opline with its number,
// opcode, operands and their kinds, extended value and source line.
//
// It reads both forms an op_array has in its life: the numbered form that the optimizer
// works on (constants as literal indexes, jumps as opline numbers) and the finished form
// that PHP's pass_two leaves (constants and the jumps that pass_two converts as
// addresses), told apart by ZEND_ACC_DONE_PASS_TWO. Either way the listing shows numbers,
// so the listings of one function before and after optimization can be compared.
#include <cstdio>
#include <string>

#include "optimizer/optimizer.h"

// Position in the table is the opcode number, so a new entry must go at its exact index or every
// later name shifts. The bound is written out: an extra entry fails to compile, but a missing one
// leaves a null pointer at the end, which qb_opcode_name would dereference.
static const char *const qb_opcode_names[159] = {
    "NOP",
    "ADD",
    "SUB",
    "MUL",
    "DIV",
    "MOD",
    "SL",
    "SR",
    "CONCAT",
    "BW_OR",
    "BW_AND",
    "BW_XOR",
    "BW_NOT",
    "BOOL_NOT",
    "BOOL_XOR",
    "IS_IDENTICAL",
    "IS_NOT_IDENTICAL",
    "IS_EQUAL",
    "IS_NOT_EQUAL",
    "IS_SMALLER",
    "IS_SMALLER_OR_EQUAL",
    "CAST",
    "QM_ASSIGN",
    "ASSIGN_ADD",
    "ASSIGN_SUB",
    "ASSIGN_MUL",
    "ASSIGN_DIV",
    "ASSIGN_MOD",
    "ASSIGN_SL",
    "ASSIGN_SR",
    "ASSIGN_CONCAT",
    "ASSIGN_BW_OR",
    "ASSIGN_BW_AND",
    "ASSIGN_BW_XOR",
    "PRE_INC",
    "PRE_DEC",
    "POST_INC",
    "POST_DEC",
    "ASSIGN",
    "ASSIGN_REF",
    "ECHO",
    "PRINT",
    "JMP",
    "JMPZ",
    "JMPNZ",
    "JMPZNZ",
    "JMPZ_EX",
    "JMPNZ_EX",
    "CASE",
    "SWITCH_FREE",
    "BRK",
    "CONT",
    "BOOL",
    "INIT_STRING",
    "ADD_CHAR",
    "ADD_STRING",
    "ADD_VAR",
    "BEGIN_SILENCE",
    "END_SILENCE",
    "INIT_FCALL_BY_NAME",
    "DO_FCALL",
    "DO_FCALL_BY_NAME",
    "RETURN",
    "RECV",
    "RECV_INIT",
    "SEND_VAL",
    "SEND_VAR",
    "SEND_REF",
    "NEW",
    "INIT_NS_FCALL_BY_NAME",
    "FREE",
    "INIT_ARRAY",
    "ADD_ARRAY_ELEMENT",
    "INCLUDE_OR_EVAL",
    "UNSET_VAR",
    "UNSET_DIM",
    "UNSET_OBJ",
    "FE_RESET",
    "FE_FETCH",
    "EXIT",
    "FETCH_R",
    "FETCH_DIM_R",
    "FETCH_OBJ_R",
    "FETCH_W",
    "FETCH_DIM_W",
    "FETCH_OBJ_W",
    "FETCH_RW",
    "FETCH_DIM_RW",
    "FETCH_OBJ_RW",
    "FETCH_IS",
    "FETCH_DIM_IS",
    "FETCH_OBJ_IS",
    "FETCH_FUNC_ARG",
    "FETCH_DIM_FUNC_ARG",
    "FETCH_OBJ_FUNC_ARG",
    "FETCH_UNSET",
    "FETCH_DIM_UNSET",
    "FETCH_OBJ_UNSET",
    "FETCH_DIM_TMP_VAR",
    "FETCH_CONSTANT",
    "GOTO",
    "EXT_STMT",
    "EXT_FCALL_BEGIN",
    "EXT_FCALL_END",
    "EXT_NOP",
    "TICKS",
    "SEND_VAR_NO_REF",
    "CATCH",
    "THROW",
    "FETCH_CLASS",
    "CLONE",
    "RETURN_BY_REF",
    "INIT_METHOD_CALL",
    "INIT_STATIC_METHOD_CALL",
    "ISSET_ISEMPTY_VAR",
    "ISSET_ISEMPTY_DIM_OBJ",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "PRE_INC_OBJ",
    "PRE_DEC_OBJ",
    "POST_INC_OBJ",
    "POST_DEC_OBJ",
    "ASSIGN_OBJ",
    "OP_DATA",
    "INSTANCEOF",
    "DECLARE_CLASS",
    "DECLARE_INHERITED_CLASS",
    "DECLARE_FUNCTION",
    "RAISE_ABSTRACT_ERROR",
    "DECLARE_CONST",
    "ADD_INTERFACE",
    "DECLARE_INHERITED_CLASS_DELAYED",
    "VERIFY_ABSTRACT_CLASS",
    "ASSIGN_DIM",
    "ISSET_ISEMPTY_PROP_OBJ",
    "HANDLE_EXCEPTION",
    "USER_OPCODE",
    "",
    "JMP_SET",
    "DECLARE_LAMBDA_FUNCTION",
    "ADD_TRAIT",
    "BIND_TRAITS",
    "SEPARATE",
    "QM_ASSIGN_VAR",
    "JMP_SET_VAR",
};

// Gives null both for a number past the table and for an entry with no text. The bound test has to
// come first because the next step indexes the table. qb_listing turns the null into a number, so
// opcode 200 is printed as OPCODE_200.
const char *qb_opcode_name(unsigned opcode) {
    if (opcode >= sizeof qb_opcode_names / sizeof qb_opcode_names[0]) return nullptr;
    const char *name = qb_opcode_names[opcode];
    return *name ? name : nullptr;
}

// Decides how the operand unions are read: an address taken as an index, or the reverse, would
// give a meaningless number or a wild pointer.
static bool qb_finished(const zend_op_array *op_array) {
    return (op_array->fn_flags & ZEND_ACC_DONE_PASS_TWO) != 0;
}

static void qb_append_zval(std::string &out, const zval *z) {
    char buf[64];
    // The mask drops the flag bits that PHP can set beside IS_CONSTANT, so a flagged constant
    // still reaches its own case. Only strings and constants leave the switch by break; both keep
    // their text in the string fields, and the quoting code below serves them together.
    switch (Z_TYPE_P(z) & IS_CONSTANT_TYPE_MASK) {
        case IS_NULL: out += "null"; return;
        case IS_BOOL: out += Z_LVAL_P(z) ? "true" : "false"; return;
        case IS_LONG: snprintf(buf, sizeof buf, "%ld", Z_LVAL_P(z)); out += buf; return;
        // Seventeen significant digits tell any two different doubles apart, so a folded constant
        // that is off in its last bit shows up in a comparison; 0.1 prints as 0.10000000000000001.
        case IS_DOUBLE: snprintf(buf, sizeof buf, "%.17g", Z_DVAL_P(z)); out += buf; return;
        case IS_ARRAY: snprintf(buf, sizeof buf, "array(%d)", zend_hash_num_elements(Z_ARRVAL_P(z))); out += buf; return;
        case IS_CONSTANT_ARRAY: out += "constant-array"; return;
        case IS_STRING:
        case IS_CONSTANT:
            break;
        default: snprintf(buf, sizeof buf, "type(%d)", Z_TYPE_P(z)); out += buf; return;
    }
    if ((Z_TYPE_P(z) & IS_CONSTANT_TYPE_MASK) == IS_CONSTANT) out += "constant ";
    out += '\'';
    // The loop runs by stored length, since PHP strings may contain zero bytes; one of those
    // prints as \x00 and the rest of the string still follows.
    for (int i = 0; i < Z_STRLEN_P(z); i++) {
        // Without the unsigned cast, a byte such as 0xe9 would be negative where char is signed
        // and would print as \xffffffe9 instead of \xe9.
        unsigned char c = (unsigned char)Z_STRVAL_P(z)[i];
        // Newline is tested before the control range, which would otherwise print it as \x0a.
        // Escaping it also keeps each opline on one line of the listing.
        if (c == '\n') out += "\\n";
        else if (c == '\'' || c == '\\') { out += '\\'; out += (char)c; }
        else if (c < 0x20 || c >= 0x7f) { snprintf(buf, sizeof buf, "\\x%02x", c); out += buf; }
        else out += (char)c;
    }
    out += '\'';
}

static void qb_append_target(std::string &out, long n) {
    char buf[24];
    snprintf(buf, sizeof buf, "->%ld", n);
    out += buf;
}

// The operand kinds that PHP's operand types name.
static void qb_append_operand(std::string &out, const zend_op_array *op_array, zend_uchar type,
                              const znode_op *node) {
    char buf[48];
    switch (type) {
        case IS_CONST: {
            const zval *z;
            // A finished op_array holds the literal's address in the operand. In the numbered form
            // the operand is an index and is checked against last_literal first, so a bad index 12
            // is listed as "CONST L12?" rather than read out of bounds.
            if (qb_finished(op_array)) {
                z = node->zv;
            } else if (node->constant < (zend_uint)op_array->last_literal) {
                z = &op_array->literals[node->constant].constant;
            } else {
                snprintf(buf, sizeof buf, "CONST L%u?", node->constant);
                out += buf;
                return;
            }
            out += "CONST ";
            qb_append_zval(out, z);
            return;
        }
        // Temporaries are addressed by byte offset, so dividing by the slot size recovers the slot
        // number: an offset of three slots prints as ~3. The next case divides the same way, while
        // a CV operand is already an index into vars.
        case IS_TMP_VAR: snprintf(buf, sizeof buf, "TMP ~%u", node->var / (zend_uint)sizeof(temp_variable)); break;
        case IS_VAR: snprintf(buf, sizeof buf, "VAR $%u", node->var / (zend_uint)sizeof(temp_variable)); break;
        case IS_CV:
            // The name is looked up only for an index inside vars; otherwise the number stands
            // alone. snprintf cuts a long name to fit the buffer.
            if (node->var < (zend_uint)op_array->last_var)
                snprintf(buf, sizeof buf, "CV !%u($%s)", node->var, op_array->vars[node->var].name);
            else
                snprintf(buf, sizeof buf, "CV !%u", node->var);
            break;
        case IS_UNUSED: snprintf(buf, sizeof buf, "UNUSED"); break;
        default: snprintf(buf, sizeof buf, "TYPE%u", type); break;
    }
    out += buf;
}

// Jump operands as opline numbers, whichever form the op_array is in.
static long qb_jump_number(const zend_op_array *op_array, const znode_op *node, bool converted) {
    // Both conditions are needed: the caller knows whether pass_two converts this operand, and the
    // flag tells whether it has run. Pointer subtraction counts whole oplines, so the address of
    // opcodes[7] gives 7.
    if (converted && qb_finished(op_array)) return (long)(node->jmp_addr - op_array->opcodes);
    // Going through int makes an unset target stored as all ones show as -1 instead of a huge
    // positive number.
    return (long)(int)node->opline_num;
}

std::string qb_listing(const zend_op_array *op_array) {
    std::string out;
    char buf[64];
    for (zend_uint i = 0; i < op_array->last; i++) {
        const zend_op *op = &op_array->opcodes[i];
        const char *name = qb_opcode_name(op->opcode);
        snprintf(buf, sizeof buf, "%4u ", i);
        out += buf;
        if (name) out += name;
        else { snprintf(buf, sizeof buf, "OPCODE_%u", op->opcode); out += buf; }

        std::string op1, op2, result;
        // The opcodes singled out here store a target, loop index or argument number in op1, so
        // op1_type does not describe it and must not choose the format.
        switch (op->opcode) {
            case ZEND_JMP: case ZEND_GOTO:
                qb_append_target(op1, qb_jump_number(op_array, &op->op1, true));
                break;
            case ZEND_BRK: case ZEND_CONT:
                snprintf(buf, sizeof buf, "loop %d", (int)op->op1.opline_num);
                op1 = buf;
                break;
            case ZEND_RECV: case ZEND_RECV_INIT:
                snprintf(buf, sizeof buf, "ARG %u", op->op1.num);
                op1 = buf;
                break;
            default:
                qb_append_operand(op1, op_array, op->op1_type, &op->op1);
        }
        switch (op->opcode) {
            case ZEND_JMPZ: case ZEND_JMPNZ: case ZEND_JMPZ_EX: case ZEND_JMPNZ_EX:
            case ZEND_JMP_SET: case ZEND_JMP_SET_VAR:
                qb_append_target(op2, qb_jump_number(op_array, &op->op2, true));
                break;
            // pass_two leaves these targets as opline numbers even in a finished op_array. Passing
            // true would treat a small number as an address and subtract opcodes from it.
            case ZEND_JMPZNZ: case ZEND_NEW: case ZEND_FE_RESET: case ZEND_FE_FETCH:
                qb_append_target(op2, qb_jump_number(op_array, &op->op2, false));
                break;
            case ZEND_SEND_VAL: case ZEND_SEND_VAR: case ZEND_SEND_REF: case ZEND_SEND_VAR_NO_REF:
                snprintf(buf, sizeof buf, "ARG %u", op->op2.num);
                op2 = buf;
                break;
            default:
                qb_append_operand(op2, op_array, op->op2_type, &op->op2);
        }
        // The result here is an opline number linking to another opline, not a variable, so it
        // bypasses the typed printer.
        if (op->opcode == ZEND_DECLARE_INHERITED_CLASS_DELAYED) {
            qb_append_target(result, (long)(int)op->result.opline_num);
        } else {
            // The unused bit is combined with the operand kind. Left in, it would match no case
            // and print as TYPE with a number; masked off, a discarded result in slot 3 reads "VAR
            // $3 (unused)".
            qb_append_operand(result, op_array, op->result_type & ~EXT_TYPE_UNUSED, &op->result);
            if (op->result_type & EXT_TYPE_UNUSED) result += " (unused)";
        }
        out += ' ' + op1 + ", " + op2 + " => " + result;

        // For these two, extended_value is a second target: where JMPZNZ goes on a true condition,
        // and where CATCH goes when the class does not match. It stays a number in both forms, so
        // no conversion is needed.
        if (op->opcode == ZEND_JMPZNZ || op->opcode == ZEND_CATCH) {
            out += " ext=";
            qb_append_target(out, (long)op->extended_value);
        } else {
            snprintf(buf, sizeof buf, " ext=%lu", op->extended_value);
            out += buf;
        }
        snprintf(buf, sizeof buf, " line %u\n", op->lineno);
        out += buf;
    }
    return out;
}
