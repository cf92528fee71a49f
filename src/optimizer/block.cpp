// Block-local optimization: inside one basic block, where every definition of a
// temporary and every reader of it can be seen, constants are folded with PHP's own
// operator functions (so that a folded value is exactly what the engine would have
// computed), propagated into the instruction that reads them, string building is joined,
// boolean tests are simplified, results nobody reads are dropped, and the block is packed.
//
// Two operations: qb_scan_temporaries runs over the whole chain once per iteration and
// finds the temporaries whose value crosses a block boundary (those are never touched
// here, and emission keeps their slots apart); qb_optimize_block then walks one block
// forward, remembering for each temporary the opline of this block that defined it.
//
// Soundness comes first. The engine has specialised handlers per operand kind, and
// reads constant operands in some positions as names with a precomputed hash, a cache
// slot and companion literals; a constant is moved only into a position where it is read
// as a plain value. Nothing is converted to text at compile time whose text depends on
// the request that runs the code (a float prints by the `precision` setting). A value
// that an instruction reads is never moved later past another instruction that could
// change it.
#include <assert.h>
#include <cstring>

#include "optimizer/optimizer.h"

extern "C" {
#include "zend_operators.h"
#include "zend_string.h"
}

#define QB_SCRATCH_LIMIT 0x8000

// ---- operands ---------------------------------------------------------------------------

static inline bool qb_is_temp(zend_uchar type) { return type == IS_TMP_VAR || type == IS_VAR; }
static inline zend_uchar qb_result_kind(const zend_op *op) {
    return op->result_type & ~EXT_TYPE_UNUSED;
}

static inline int qb_result_temporary(const zend_op_array *op_array, const zend_op *op) {
    return qb_temporary(op_array, qb_result_kind(op), op->result);
}

static inline zval *qb_literal(zend_op_array *op_array, znode_op node) {
    return &op_array->literals[node.constant].constant;
}

static bool qb_is_const_of(zend_op_array *op_array, zend_uchar type, znode_op node,
                           zend_uchar ztype) {
    return type == IS_CONST && Z_TYPE_P(qb_literal(op_array, node)) == ztype;
}

static bool qb_is_const_bool(zend_op_array *op_array, zend_uchar type, znode_op node, long v) {
    return qb_is_const_of(op_array, type, node, IS_BOOL) && Z_LVAL_P(qb_literal(op_array, node)) == v;
}

static bool qb_is_empty_string(zend_op_array *op_array, zend_uchar type, znode_op node) {
    return qb_is_const_of(op_array, type, node, IS_STRING) &&
           Z_STRLEN_P(qb_literal(op_array, node)) == 0;
}

static inline bool qb_same_operand(zend_uchar t1, znode_op n1, zend_uchar t2, znode_op n2) {
    return t1 == t2 && n1.var == n2.var;
}

// Values that the engine's operators take as they are: no arrays, objects or unresolved
// constants.
static bool qb_is_scalar(const zval *z) {
    switch (Z_TYPE_P(z)) {
        case IS_NULL: case IS_LONG: case IS_DOUBLE: case IS_BOOL: case IS_STRING: return true;
        default: return false;
    }
}

// Values whose text is fixed at compile time. A float is printed by the `precision`
// setting of the request that prints it, which a script may change before it does.
static bool qb_has_fixed_text(const zval *z) {
    return qb_is_scalar(z) && Z_TYPE_P(z) != IS_DOUBLE;
}

// ---- literals ---------------------------------------------------------------------------

// Replaced values go back to the request heap; strings in the interned area are shared
// by every literal with the same text and are never freed.
static void qb_release_value(zval *z) { zval_dtor(z); }

static void qb_to_string(zval *z) {
    if (Z_TYPE_P(z) != IS_STRING) _convert_to_string(z ZEND_FILE_LINE_CC);
}

static void qb_append(zval *to, const char *text, int len) {
    int old = Z_STRLEN_P(to);
    int total = old + len;
    char *buf;
    if (IS_INTERNED(Z_STRVAL_P(to))) {
        buf = (char *)emalloc(total + 1);
        memcpy(buf, Z_STRVAL_P(to), old);
    } else {
        buf = (char *)erealloc(Z_STRVAL_P(to), total + 1);
    }
    memcpy(buf + old, text, len);
    buf[total] = '\0';
    Z_STRVAL_P(to) = buf;
    Z_STRLEN_P(to) = total;
}

// A literal of the op_array's own, made as PHP's compiler makes one (reference count 2
// and the reference flag, so that no handler ever separates or frees it in place; no
// hash, no cache slot). The table is reallocated to its exact new size and the
// compiler's record of that size follows, so that pass_two, which trims the table to
// `last_literal`, finds the two in agreement.
static zend_uint qb_add_literal(zend_op_array *op_array, const zval *value) {
    int n = op_array->last_literal;
    op_array->literals =
        (zend_literal *)erealloc(op_array->literals, sizeof(zend_literal) * (n + 1));
    zend_literal *l = &op_array->literals[n];
    l->constant = *value;
    Z_SET_REFCOUNT_P(&l->constant, 2);
    Z_SET_ISREF_P(&l->constant);
    l->hash_value = 0;
    l->cache_slot = (zend_uint)-1;
    op_array->last_literal = n + 1;
    CG(context).literals_size = n + 1;
    return (zend_uint)n;
}

// ---- the walk ---------------------------------------------------------------------------

unsigned long qb_block_changes;

struct qb_walk {
    zend_op_array *op_array;
    qb_block *block;
    char *temporaries;
    qb_defs *defs;
    zend_op *prev;            // last opline left as something other than a NOP
    zend_op *first_nop;       // first opline that its own visit left a NOP
    qb_fetch_tables *fetches; // fetch reuse, second iteration only
    qb_call_memo *calls;      // known calls answered no, or null
};

static inline zend_op *qb_def1(qb_walk *w, const zend_op *op) {
    return qb_definition(w->defs, w->op_array, op->op1_type, op->op1);
}
static inline zend_op *qb_def2(qb_walk *w, const zend_op *op) {
    return qb_definition(w->defs, w->op_array, op->op2_type, op->op2);
}

static void qb_forget(qb_walk *w, zend_uchar type, znode_op node) {
    int t = qb_temporary(w->op_array, type, node);
    if (t >= 0) w->defs->at[t] = nullptr;
}

// The value of op1 may be taken from its definition or the definition retargeted: it is
// read nowhere else (its map byte is clear) or the opline writes the same temporary back.
static bool qb_op1_may_be_taken(qb_walk *w, const zend_op *op) {
    if (op->op1_type != IS_TMP_VAR) return false;
    int t = qb_temporary(w->op_array, op->op1_type, op->op1);
    if (t < 0) return false;
    return !w->temporaries[t] ||
           (op->result_type == IS_TMP_VAR && op->result.var == op->op1.var);
}

// Only NOPs lie between `d` and `op` in the block: moving a read from d to op passes no
// instruction that could change the value or print something in between.
static bool qb_adjacent(const zend_op *d, const zend_op *op) {
    for (const zend_op *x = d + 1; x < op; x++)
        if (x->opcode != ZEND_NOP) return false;
    return true;
}

// A value read from an operand of kind `type` cannot change between two points of the
// block: a constant, or a temporary (owned by its single reader).
static inline bool qb_is_fixed_value(zend_uchar type) {
    return type == IS_CONST || type == IS_TMP_VAR;
}

// `d` takes over the result of `op`, which is about to become a NOP.
static void qb_take_result(qb_walk *w, zend_op *d, const zend_op *op) {
    qb_forget(w, qb_result_kind(d), d->result);
    d->result = op->result;
    d->result_type = op->result_type;
    int t = qb_result_temporary(w->op_array, d);
    if (t >= 0) w->defs->at[t] = d;
}

// ---- step 1: constants into their readers -----------------------------------------------

static bool qb_is_dimension_key(const zval *value) {
    return qb_is_scalar(value) && Z_TYPE_P(value) != IS_STRING;
}

// Whether operand `which` of `op` may hold the constant `value`. The engine must have a
// handler for a constant there, and must read it as a plain value: array keys and
// dimensions given as constant strings are looked up by the hash the compiler stored
// beside them, names of variables, properties, methods, functions and classes by their
// hash, cache slot and lower-case companion literal, so a computed constant may go there
// only when it is not a string. ADD_STRING and ADD_VAR have no handler for a constant
// op1, but the same visit turns them into forms that have (a joined constant, CONCAT).
static bool qb_takes_constant(zend_op_array *op_array, const zend_op *op, int which,
                              const zval *value) {
    switch (op->opcode) {
        case ZEND_ADD: case ZEND_SUB: case ZEND_MUL: case ZEND_DIV: case ZEND_MOD:
        case ZEND_SL: case ZEND_SR: case ZEND_CONCAT: case ZEND_BW_OR: case ZEND_BW_AND:
        case ZEND_BW_XOR: case ZEND_BW_NOT: case ZEND_BOOL_NOT: case ZEND_BOOL_XOR:
        case ZEND_IS_IDENTICAL: case ZEND_IS_NOT_IDENTICAL: case ZEND_IS_EQUAL:
        case ZEND_IS_NOT_EQUAL: case ZEND_IS_SMALLER: case ZEND_IS_SMALLER_OR_EQUAL:
            return true;
        case ZEND_CAST: case ZEND_QM_ASSIGN: case ZEND_ECHO: case ZEND_PRINT: case ZEND_JMPZ:
        case ZEND_JMPNZ: case ZEND_JMPZNZ: case ZEND_JMPZ_EX: case ZEND_JMPNZ_EX: case ZEND_BOOL:
        case ZEND_RETURN: case ZEND_SEND_VAL: case ZEND_INCLUDE_OR_EVAL: case ZEND_EXIT:
        case ZEND_THROW: case ZEND_RETURN_BY_REF: case ZEND_OP_DATA: case ZEND_JMP_SET:
        case ZEND_QM_ASSIGN_VAR: case ZEND_JMP_SET_VAR: case ZEND_ADD_VAR:
            return which == 1;
        case ZEND_CASE: case ZEND_ASSIGN:
            return which == 2;
        case ZEND_ASSIGN_ADD: case ZEND_ASSIGN_SUB: case ZEND_ASSIGN_MUL: case ZEND_ASSIGN_DIV:
        case ZEND_ASSIGN_MOD: case ZEND_ASSIGN_SL: case ZEND_ASSIGN_SR: case ZEND_ASSIGN_CONCAT:
        case ZEND_ASSIGN_BW_OR: case ZEND_ASSIGN_BW_AND: case ZEND_ASSIGN_BW_XOR:
            if (which != 2) return false;
            if (op->extended_value == 0) return true;
            return op->extended_value == ZEND_ASSIGN_DIM && qb_is_dimension_key(value);
        case ZEND_ADD_STRING:
            return which == 1 && qb_has_fixed_text(value) && op->op2_type == IS_CONST &&
                   qb_has_fixed_text(qb_literal(op_array, op->op2));
        case ZEND_INIT_ARRAY: case ZEND_ADD_ARRAY_ELEMENT:
            return which == 1 ? op->extended_value == 0 : qb_is_dimension_key(value);
        case ZEND_FE_RESET:
            return which == 1 && !(op->extended_value & ZEND_FE_RESET_VARIABLE);
        case ZEND_FETCH_DIM_R: case ZEND_FETCH_DIM_W: case ZEND_FETCH_DIM_RW:
        case ZEND_FETCH_DIM_IS: case ZEND_FETCH_DIM_FUNC_ARG: case ZEND_FETCH_DIM_UNSET:
        case ZEND_FETCH_DIM_TMP_VAR: case ZEND_ASSIGN_DIM: case ZEND_UNSET_DIM:
        case ZEND_ISSET_ISEMPTY_DIM_OBJ:
            return which == 2 && qb_is_dimension_key(value);
        default:
            return false;
    }
}

static QB_ALWAYS_INLINE void qb_propagate(qb_walk *w, zend_op *op, int which) {
    zend_uchar &type = which == 1 ? op->op1_type : op->op2_type;
    znode_op &node = which == 1 ? op->op1 : op->op2;
    if (type != IS_TMP_VAR) return;
    if (which == 1 && op->opcode == ZEND_CASE) return;   // every CASE of a switch reads it
    // Most definitions are something else than a constant's copy: the table's entry is
    // asked that first, and only then whether it is this block's definition of the value.
    int t = qb_temporary(w->op_array, type, node);
    if (t < 0) return;
    zend_op *d = w->defs->at[t];
    if (!d || d->opcode != ZEND_QM_ASSIGN || d->op1_type != IS_CONST) return;
    if (qb_definition(w->defs, w->op_array, type, node) != d) return;
    if (!qb_takes_constant(w->op_array, op, which, qb_literal(w->op_array, d->op1))) return;
    qb_forget(w, type, node);
    type = IS_CONST;
    node.constant = d->op1.constant;
    qb_make_nop(d);
}

// ---- step 2: comparisons with booleans --------------------------------------------------

static void qb_compare_with_bool(qb_walk *w, zend_op *op) {
    if (op->opcode != ZEND_IS_EQUAL && op->opcode != ZEND_IS_NOT_EQUAL) return;
    // Every form below compares with a constant.
    if (op->op1_type != IS_CONST && op->op2_type != IS_CONST) return;
    zend_op_array *a = w->op_array;
    bool equal = op->opcode == ZEND_IS_EQUAL;
    zend_uchar is_true = equal ? ZEND_BOOL : ZEND_BOOL_NOT;    // x == true, x != false
    zend_uchar is_false = equal ? ZEND_BOOL_NOT : ZEND_BOOL;   // x == false, x != true
    bool op2_moves = false;
    zend_uchar to;
    if (qb_is_const_bool(a, op->op1_type, op->op1, 0)) {
        to = is_false;
        op2_moves = true;
    } else if (qb_is_const_bool(a, op->op1_type, op->op1, 1)) {
        to = is_true;
        op2_moves = true;
    } else if (qb_is_const_bool(a, op->op2_type, op->op2, 0)) {
        to = is_false;
    } else if (qb_is_const_bool(a, op->op2_type, op->op2, 1)) {
        to = is_true;
    } else if (qb_is_const_of(a, op->op2_type, op->op2, IS_LONG) &&
               Z_LVAL_P(qb_literal(a, op->op2)) == 0 && qb_is_temp(op->op1_type)) {
        // x == 0 is !x exactly when x is a number, a boolean or null.
        zend_op *d = qb_def1(w, op);
        if (!d || !qb_has_numeric_result(d, a)) return;
        to = is_false;
    } else {
        return;
    }
    if (op2_moves) {
        op->op1_type = op->op2_type;
        op->op1 = op->op2;
    }
    op->opcode = to;
    op->op2_type = IS_UNUSED;
    qb_block_changes++;
}

// ---- step 4: the rules ------------------------------------------------------------------

// The opline now copies the constant in op1 into its result.
static void qb_become_qm_assign(zend_op *op) {
    op->opcode = ZEND_QM_ASSIGN;
    op->op1_type = IS_CONST;
    op->op2_type = IS_UNUSED;
    op->extended_value = 0;
}

// A folded value replaces the literal in place, marked as PHP's compiler marks every
// literal (two references and the reference flag): handlers then always copy it. With a
// single plain reference a handler may share the literal itself with a variable, and a
// later reference to that variable would turn the literal, and every value it yields
// afterwards, into a reference.
static void qb_store_folded(zval *literal, zval *value) {
    qb_release_value(literal);
    *literal = *value;
    Z_SET_REFCOUNT_P(literal, 2);
    Z_SET_ISREF_P(literal);
}

static bool qb_is_binary_foldable(zend_uchar opcode) {
    return (opcode >= ZEND_ADD && opcode <= ZEND_SR) ||
           (opcode >= ZEND_BW_OR && opcode <= ZEND_BW_XOR) ||
           (opcode >= ZEND_BOOL_XOR && opcode <= ZEND_IS_SMALLER_OR_EQUAL);
}

// A warning a fold would raise (division by zero) belongs to the run, not to the compile:
// the engine's operator runs with error reporting off, and a fold that fails leaves the
// opline as it is.
static int qb_fold_silence() {
    int saved = EG(error_reporting);
    EG(error_reporting) = 0;
    return saved;
}

// The folded value replaces op1's literal and the opline copies it into its result.
static bool qb_fold_finish(zend_op *op, zval *a, zval *result, int rc, int saved) {
    EG(error_reporting) = saved;
    if (rc == FAILURE) {
        zval_dtor(result);
        return true;
    }
    qb_store_folded(a, result);
    qb_become_qm_assign(op);
    return true;
}

// A division or modulo by zero warns ("Division by zero"). Folded, it would warn at
// compile time, where the message still reaches $php_errormsg (track_errors) and
// error_get_last() of the including code although error_reporting is 0 then: such an
// operation is left to the run, which warns where and when PHP does.
static bool qb_divides_by_zero(zend_uchar opcode, const zval *divisor) {
    if (opcode != ZEND_DIV && opcode != ZEND_MOD) return false;
    zval z = *divisor;
    zval_copy_ctor(&z);
    bool zero;
    if (opcode == ZEND_MOD) {
        convert_to_long(&z);
        zero = Z_LVAL(z) == 0;
    } else {
        convert_to_double(&z);
        zero = Z_DVAL(z) == 0;
    }
    zval_dtor(&z);
    return zero;
}

// 1. Binary operation on two constants.
static bool qb_fold_binary(qb_walk *w, zend_op *op) {
    if (!qb_is_binary_foldable(op->opcode) || op->op1_type != IS_CONST ||
        op->op2_type != IS_CONST || op->result_type != IS_TMP_VAR)
        return false;
    binary_op_type fn = get_binary_op(op->opcode);
    if (!fn) return true;
    zval *a = qb_literal(w->op_array, op->op1), *b = qb_literal(w->op_array, op->op2);
    if (!qb_is_scalar(a) || !qb_is_scalar(b)) return false;
    if (qb_divides_by_zero(op->opcode, b)) return true;   // the rest of the rule is skipped
    zval result;
    INIT_ZVAL(result);
    int saved = qb_fold_silence();
    int rc = fn(&result, a, b TSRMLS_CC);
    return qb_fold_finish(op, a, &result, rc, saved);
}

// 2. Unary operation on a constant. The engine's bitwise not takes numbers and strings
// only and ends the request on anything else, so other types are left to the run.
static bool qb_fold_unary(qb_walk *w, zend_op *op) {
    if ((op->opcode != ZEND_BW_NOT && op->opcode != ZEND_BOOL_NOT) ||
        op->op1_type != IS_CONST || op->result_type != IS_TMP_VAR)
        return false;
    unary_op_type fn = get_unary_op(op->opcode);
    if (!fn) return true;
    zval *a = qb_literal(w->op_array, op->op1);
    if (!qb_is_scalar(a)) return false;
    if (op->opcode == ZEND_BW_NOT && Z_TYPE_P(a) != IS_LONG && Z_TYPE_P(a) != IS_DOUBLE &&
        Z_TYPE_P(a) != IS_STRING)
        return false;
    zval result;
    INIT_ZVAL(result);
    int saved = qb_fold_silence();
    int rc = fn(&result, a TSRMLS_CC);
    return qb_fold_finish(op, a, &result, rc, saved);
}

// 3. BOOL of a constant.
static bool qb_fold_bool(qb_walk *w, zend_op *op) {
    if (op->opcode != ZEND_BOOL || op->op1_type != IS_CONST || op->result_type != IS_TMP_VAR)
        return false;
    zval *a = qb_literal(w->op_array, op->op1);
    if (!qb_is_scalar(a)) return false;
    zval result;
    INIT_ZVAL(result);
    ZVAL_BOOL(&result, zend_is_true(a));
    qb_store_folded(a, &result);
    qb_become_qm_assign(op);
    return true;
}

// 4. A cast of a constant to a scalar type.
static bool qb_fold_cast(qb_walk *w, zend_op *op) {
    if (op->opcode != ZEND_CAST || op->op1_type != IS_CONST || op->result_type != IS_TMP_VAR)
        return false;
    ulong to = op->extended_value;
    if (to == IS_ARRAY || to == IS_OBJECT || to == IS_RESOURCE) return false;
    zval *a = qb_literal(w->op_array, op->op1);
    if (!qb_is_scalar(a)) return false;
    if (to == IS_STRING && Z_TYPE_P(a) == IS_DOUBLE) return false;   // text of a float
    zval copy = *a;
    if (Z_TYPE(copy) > IS_BOOL) _zval_copy_ctor_func(&copy ZEND_FILE_LINE_CC);
    switch (to) {
        case IS_NULL: convert_to_null(&copy); break;
        case IS_LONG: convert_to_long(&copy); break;
        case IS_DOUBLE: convert_to_double(&copy); break;
        case IS_BOOL: convert_to_boolean(&copy); break;
        case IS_STRING: qb_to_string(&copy); break;
        default: break;
    }
    qb_release_value(a);
    *a = copy;
    qb_become_qm_assign(op);
    return true;
}

// 5. INIT_STRING: a copy of a constant empty string of the op_array's own.
static bool qb_fold_init_string(qb_walk *w, zend_op *op) {
    if (op->opcode != ZEND_INIT_STRING) return false;
    zval empty;
    INIT_ZVAL(empty);
    ZVAL_STRINGL(&empty, estrndup("", 0), 0, 0);
    op->op1.constant = qb_add_literal(w->op_array, &empty);
    qb_become_qm_assign(op);
    return true;
}

// 6. ADD_STRING onto a constant: the two texts joined into one constant.
static bool qb_fold_add_string(qb_walk *w, zend_op *op) {
    if (op->opcode != ZEND_ADD_STRING || op->op1_type != IS_CONST || op->op2_type != IS_CONST)
        return false;
    zval *a = qb_literal(w->op_array, op->op1), *b = qb_literal(w->op_array, op->op2);
    if (!qb_has_fixed_text(a) || !qb_has_fixed_text(b)) return false;
    qb_to_string(a);
    qb_to_string(b);
    qb_append(a, Z_STRVAL_P(b), Z_STRLEN_P(b));
    op->opcode = ZEND_QM_ASSIGN;
    op->op2_type = IS_UNUSED;
    return true;
}

// 7. ADD_VAR onto a constant is a concatenation.
static bool qb_add_var_to_concat(qb_walk *w, zend_op *op) {
    if (op->opcode != ZEND_ADD_VAR || op->op1_type != IS_CONST) return false;
    op->opcode = ZEND_CONCAT;
    return true;
}

// D is CONCAT of the empty string and something: the string building began with it.
static bool qb_is_empty_concat(qb_walk *w, const zend_op *d) {
    return d->opcode == ZEND_CONCAT && qb_is_empty_string(w->op_array, d->op1_type, d->op1);
}

// D's operand may be read at op instead: a fixed value, or nothing in between.
static bool qb_may_read_later(zend_uchar type, const zend_op *d, const zend_op *op) {
    return qb_is_fixed_value(type) || qb_adjacent(d, op);
}

// 8. ADD_CHAR onto "" . X: X . "c".
static bool qb_char_after_empty_concat(qb_walk *w, zend_op *op) {
    if (op->opcode != ZEND_ADD_CHAR || op->op1_type != IS_TMP_VAR) return false;
    zend_op *d = qb_def1(w, op);
    if (!d || !qb_is_empty_concat(w, d)) return false;
    if (!qb_is_const_of(w->op_array, op->op2_type, op->op2, IS_LONG)) return false;
    if (!qb_may_read_later(d->op2_type, d, op)) return false;
    zval *c = qb_literal(w->op_array, op->op2);
    char ch = (char)Z_LVAL_P(c);
    ZVAL_STRINGL(c, estrndup(&ch, 1), 1, 0);
    op->opcode = ZEND_CONCAT;
    op->op1_type = d->op2_type;
    op->op1 = d->op2;
    qb_forget(w, qb_result_kind(d), d->result);
    qb_make_nop(d);
    return true;
}

// 9. Anything appended to "" . X appends to X.
static bool qb_append_after_empty_concat(qb_walk *w, zend_op *op) {
    if ((op->opcode != ZEND_CONCAT && op->opcode != ZEND_ADD_STRING &&
         op->opcode != ZEND_ADD_VAR) ||
        op->op1_type != IS_TMP_VAR)
        return false;
    zend_op *d = qb_def1(w, op);
    if (!d || !qb_is_empty_concat(w, d)) return false;
    if (!qb_may_read_later(d->op2_type, d, op)) return false;
    op->op1_type = d->op2_type;
    op->op1 = d->op2;
    op->opcode = ZEND_CONCAT;
    qb_forget(w, qb_result_kind(d), d->result);
    qb_make_nop(d);
    return true;
}

// ADD_STRING, ADD_CHAR and ADD_VAR append to their result slot in place and ignore op1
// but for telling whether to start from the empty string; CONCAT needs an op1. So a
// string-building opline D that ends as `opcode` writing `result` is valid only as:
static bool qb_valid_builder(zend_uchar opcode, const zend_op *d, zend_uchar result_type,
                             znode_op result) {
    if (opcode == ZEND_ADD_STRING)
        return d->op1_type == IS_UNUSED ||
               (d->op1_type == IS_TMP_VAR && result_type == IS_TMP_VAR &&
                d->op1.var == result.var);
    return d->op1_type != IS_UNUSED;
}

// The opcode that D ends with after taking over op's result: joining ending, and an
// opline that starts from nothing can only be ADD_STRING. Zero when the result would not
// be valid.
static zend_uchar qb_merged_opcode(zend_uchar opcode, const zend_op *d, const zend_op *op) {
    if (qb_same_operand(d->op1_type, d->op1, op->result_type, op->result) ||
        d->op1_type == IS_UNUSED)
        opcode = ZEND_ADD_STRING;
    return qb_valid_builder(opcode, d, op->result_type, op->result) ? opcode : 0;
}

static bool qb_is_long_const(qb_walk *w, zend_uchar type, znode_op node) {
    return qb_is_const_of(w->op_array, type, node, IS_LONG);
}

// 10. Two characters appended one after the other: one string of both.
static bool qb_char_after_char(qb_walk *w, zend_op *op) {
    if (op->opcode != ZEND_ADD_CHAR || op->op1_type != IS_TMP_VAR) return false;
    zend_op *d = qb_def1(w, op);
    if (!d || d->opcode != ZEND_ADD_CHAR) return false;
    if (!qb_is_long_const(w, op->op2_type, op->op2) || !qb_is_long_const(w, d->op2_type, d->op2))
        return false;
    if (!qb_op1_may_be_taken(w, op)) return false;
    if (!qb_valid_builder(ZEND_ADD_STRING, d, op->result_type, op->result)) return false;
    zval *dc = qb_literal(w->op_array, d->op2);
    char two[2] = {(char)Z_LVAL_P(dc), (char)Z_LVAL_P(qb_literal(w->op_array, op->op2))};
    ZVAL_STRINGL(dc, estrndup(two, 2), 2, 0);
    d->opcode = ZEND_ADD_STRING;
    qb_take_result(w, d, op);
    qb_make_nop(op);
    return true;
}

// 11. A character appended to a string that ends in a constant: the constant grows.
static bool qb_char_after_string(qb_walk *w, zend_op *op) {
    if (op->opcode != ZEND_ADD_CHAR || op->op1_type != IS_TMP_VAR) return false;
    zend_op *d = qb_def1(w, op);
    if (!d || (d->opcode != ZEND_CONCAT && d->opcode != ZEND_ADD_STRING) ||
        d->op2_type != IS_CONST)
        return false;
    zval *text = qb_literal(w->op_array, d->op2);
    if (!qb_has_fixed_text(text) || !qb_is_long_const(w, op->op2_type, op->op2)) return false;
    if (!qb_op1_may_be_taken(w, op)) return false;
    zend_uchar opcode = qb_merged_opcode(d->opcode, d, op);
    if (!opcode) return false;
    char ch = (char)Z_LVAL_P(qb_literal(w->op_array, op->op2));
    qb_to_string(text);
    qb_append(text, &ch, 1);
    d->opcode = opcode;
    qb_take_result(w, d, op);
    qb_make_nop(op);
    return true;
}

// 12. A constant appended to a string that ends in a character: one constant of both.
static bool qb_string_after_char(qb_walk *w, zend_op *op) {
    if ((op->opcode != ZEND_CONCAT && op->opcode != ZEND_ADD_STRING) ||
        op->op2_type != IS_CONST || op->op1_type != IS_TMP_VAR)
        return false;
    zend_op *d = qb_def1(w, op);
    if (!d || d->opcode != ZEND_ADD_CHAR || !qb_is_long_const(w, d->op2_type, d->op2))
        return false;
    zval *text = qb_literal(w->op_array, op->op2);
    if (!qb_has_fixed_text(text) || !qb_op1_may_be_taken(w, op)) return false;
    zend_uchar opcode = qb_merged_opcode(op->opcode, d, op);
    if (!opcode) return false;
    qb_to_string(text);
    zval *dc = qb_literal(w->op_array, d->op2);
    int len = Z_STRLEN_P(text);
    char *buf = (char *)emalloc(len + 2);
    buf[0] = (char)Z_LVAL_P(dc);
    memcpy(buf + 1, Z_STRVAL_P(text), len);
    buf[len + 1] = '\0';
    ZVAL_STRINGL(dc, buf, len + 1, 0);
    d->opcode = opcode;
    qb_take_result(w, d, op);
    qb_make_nop(op);
    return true;
}

// 13. A constant appended to a string that ends in a constant: the first one grows.
static bool qb_string_after_string(qb_walk *w, zend_op *op) {
    if ((op->opcode != ZEND_CONCAT && op->opcode != ZEND_ADD_STRING) ||
        op->op2_type != IS_CONST || op->op1_type != IS_TMP_VAR)
        return false;
    zend_op *d = qb_def1(w, op);
    if (!d || (d->opcode != ZEND_CONCAT && d->opcode != ZEND_ADD_STRING) ||
        d->op2_type != IS_CONST)
        return false;
    zval *first = qb_literal(w->op_array, d->op2), *second = qb_literal(w->op_array, op->op2);
    if (!qb_has_fixed_text(first) || !qb_has_fixed_text(second) || !qb_op1_may_be_taken(w, op))
        return false;
    zend_uchar opcode =
        qb_merged_opcode(op->opcode == ZEND_CONCAT ? ZEND_CONCAT : d->opcode, d, op);
    if (!opcode) return false;
    qb_to_string(first);
    qb_to_string(second);
    qb_append(first, Z_STRVAL_P(second), Z_STRLEN_P(second));
    d->opcode = opcode;
    qb_take_result(w, d, op);
    qb_make_nop(op);
    return true;
}

// No instruction between `d` and `op` reads the temporary `var` (a list() assignment
// reads its value once for each element before it frees it).
static bool qb_unread_between(const zend_op *d, const zend_op *op, zend_uint var) {
    for (const zend_op *x = d + 1; x < op; x++) {
        if (x->opcode == ZEND_NOP) continue;
        if ((x->op1_type == IS_TMP_VAR && x->op1.var == var) || (x->op2_type == IS_TMP_VAR && x->op2.var == var))
            return false;
    }
    return true;
}

// 14. A result that is only freed.
static bool qb_free_unread(qb_walk *w, zend_op *op) {
    if (op->opcode != ZEND_FREE || op->op1_type != IS_TMP_VAR) return false;
    zend_op *d = qb_def1(w, op);
    if (!d || !qb_unread_between(d, op, op->op1.var)) return false;
    switch (d->opcode) {
        case ZEND_POST_INC:
        case ZEND_POST_DEC:
            d->opcode = d->opcode == ZEND_POST_INC ? ZEND_PRE_INC : ZEND_PRE_DEC;
            d->result_type = IS_VAR | EXT_TYPE_UNUSED;
            break;
        case ZEND_PRINT:
            d->opcode = ZEND_ECHO;
            d->result_type = IS_UNUSED;
            break;
        case ZEND_BOOL:
            // The BOOL is the only reader of its operand, so a temporary there must still
            // be released; a compiled variable is read for its notice when undefined.
            if (qb_is_temp(d->op1_type)) {
                d->opcode = ZEND_FREE;
                d->result_type = IS_UNUSED;
            } else if (d->op1_type == IS_CONST) {
                qb_make_nop(d);
            } else {
                return false;
            }
            break;
        default:
            return false;
    }
    qb_forget(w, op->op1_type, op->op1);
    qb_make_nop(op);
    return true;
}

// 15. BOOL of a comparison: the comparison is a boolean already.
static bool qb_bool_of_comparison(qb_walk *w, zend_op *op) {
    if (op->opcode != ZEND_BOOL || !qb_op1_may_be_taken(w, op)) return false;
    zend_op *d = qb_def1(w, op);
    if (!d || d->opcode < ZEND_IS_IDENTICAL || d->opcode > ZEND_IS_SMALLER_OR_EQUAL) return false;
    qb_take_result(w, d, op);
    qb_make_nop(op);
    return true;
}

static bool qb_is_bool_test(zend_uchar opcode, bool with_ex) {
    switch (opcode) {
        case ZEND_BOOL_NOT: case ZEND_BOOL: case ZEND_JMPZ: case ZEND_JMPNZ: return true;
        case ZEND_JMPZNZ: case ZEND_JMPZ_EX: case ZEND_JMPNZ_EX: return with_ex;
        default: return false;
    }
}

// 16. A test of BOOL x tests x.
static bool qb_test_of_bool(qb_walk *w, zend_op *op) {
    if (!qb_is_bool_test(op->opcode, true) || !qb_op1_may_be_taken(w, op)) return false;
    zend_op *d = qb_def1(w, op);
    if (!d || d->opcode != ZEND_BOOL || !qb_may_read_later(d->op1_type, d, op)) return false;
    qb_forget(w, op->op1_type, op->op1);
    op->op1_type = d->op1_type;
    op->op1 = d->op1;
    qb_make_nop(d);
    return true;
}

// 17. A test of !x is the opposite test of x.
static bool qb_test_of_not(qb_walk *w, zend_op *op) {
    if (!qb_is_bool_test(op->opcode, false) || !qb_op1_may_be_taken(w, op)) return false;
    zend_op *d = qb_def1(w, op);
    if (!d || d->opcode != ZEND_BOOL_NOT || !qb_may_read_later(d->op1_type, d, op)) return false;
    switch (op->opcode) {
        case ZEND_BOOL_NOT: op->opcode = ZEND_BOOL; break;
        case ZEND_BOOL: op->opcode = ZEND_BOOL_NOT; break;
        case ZEND_JMPZ: op->opcode = ZEND_JMPNZ; break;
        default: op->opcode = ZEND_JMPZ; break;
    }
    qb_forget(w, op->op1_type, op->op1);
    op->op1_type = d->op1_type;
    op->op1 = d->op1;
    qb_make_nop(d);
    return true;
}

// 18. A test of function_exists('f') and its kind, answered at compile time. The
// argument's literal is used by the removed SEND_VAL alone; it becomes the constant true.
static bool qb_test_of_known_call(qb_walk *w, zend_op *op) {
    if (!qb_is_bool_test(op->opcode, true) || op->op1_type != IS_VAR) return false;
    int t = qb_temporary(w->op_array, op->op1_type, op->op1);
    if (t < 0 || w->temporaries[t]) return false;
    zend_op *d = qb_def1(w, op);
    if (!d || d->opcode != ZEND_DO_FCALL || d <= w->block->start) return false;
    zend_op *send = d - 1;
    // The answer hangs on the two literals, when both operands are constants (else
    // qb_evaluate_call refuses at once).
    qb_call_memo *m = d->op1_type == IS_CONST && send->op1_type == IS_CONST ? w->calls : nullptr;
    if (m) {
        for (int i = 0; i < m->count; i++)
            if (m->name[i] == d->op1.constant && m->arg[i] == send->op1.constant) return false;
    }
    if (!qb_evaluate_call(d, w->op_array)) {
        if (m && m->count < qb_call_memo::SIZE) {
            m->name[m->count] = d->op1.constant;
            m->arg[m->count++] = send->op1.constant;
        }
        return false;
    }
    zend_literal *l = &w->op_array->literals[send->op1.constant];
    qb_release_value(&l->constant);
    ZVAL_BOOL(&l->constant, 1);
    l->hash_value = 0;
    l->cache_slot = (zend_uint)-1;
    op->op1_type = IS_CONST;
    op->op1.constant = send->op1.constant;
    w->defs->at[t] = nullptr;
    qb_make_nop(send);
    qb_make_nop(d);
    return true;
}

// Rules 9, 12 and 13 for CONCAT and ADD_STRING, and 8, 10 and 11 for ADD_CHAR, in their
// order, each called only when the definition of op1 is of the kind it joins: all of them
// take a TMP op1 and refuse anything else first, so the first to fire is the same.
static QB_ALWAYS_INLINE bool qb_joining_rules(qb_walk *w, zend_op *op) {
    if (op->op1_type != IS_TMP_VAR) return false;
    zend_op *d = qb_def1(w, op);
    if (!d) return false;
    if (op->opcode == ZEND_ADD_CHAR) {
        switch (d->opcode) {
            case ZEND_CONCAT: return qb_char_after_empty_concat(w, op) || qb_char_after_string(w, op);
            case ZEND_ADD_CHAR: return qb_char_after_char(w, op);
            case ZEND_ADD_STRING: return qb_char_after_string(w, op);
        }
        return false;
    }
    switch (d->opcode) {
        case ZEND_CONCAT: return qb_append_after_empty_concat(w, op) || qb_string_after_string(w, op);
        case ZEND_ADD_CHAR: return qb_string_after_char(w, op);
        case ZEND_ADD_STRING: return qb_string_after_string(w, op);
    }
    return false;
}

// Rules 16, 17 and 18 in their order, each called only when its definition may be there:
// 16 and 17 take a TMP whose definition is a BOOL or a BOOL_NOT, 18 a VAR; each refuses
// anything else first, so the first to fire is the same.
static QB_ALWAYS_INLINE bool qb_test_rules(qb_walk *w, zend_op *op, bool with_not) {
    if (op->op1_type == IS_VAR) return qb_test_of_known_call(w, op);
    if (op->op1_type != IS_TMP_VAR) return false;
    zend_op *d = qb_def1(w, op);
    if (!d) return false;
    if (d->opcode == ZEND_BOOL) return qb_test_of_bool(w, op);
    return with_not && d->opcode == ZEND_BOOL_NOT && qb_test_of_not(w, op);
}

// 19. A copy of a temporary onto itself.
static bool qb_self_copy(qb_walk *w, zend_op *op) {
    if (op->opcode != ZEND_QM_ASSIGN || op->op1_type != IS_TMP_VAR ||
        op->result_type != IS_TMP_VAR || op->op1.var != op->result.var)
        return false;
    qb_make_nop(op);
    return true;
}

// 20. A copy of a temporary: its definition writes the copy's result directly. The
// string and array builders are left, since they append to their own result slot.
static bool qb_copy_of_temporary(qb_walk *w, zend_op *op) {
    if (op->opcode != ZEND_QM_ASSIGN || op->op1_type != IS_TMP_VAR ||
        op->op1.var == op->result.var)
        return false;
    int t = qb_temporary(w->op_array, op->op1_type, op->op1);
    if (t < 0 || w->temporaries[t]) return false;
    zend_op *d = qb_def1(w, op);
    if (!d || d->result_type != IS_TMP_VAR) return false;
    switch (d->opcode) {
        case ZEND_ADD_ARRAY_ELEMENT: case ZEND_ADD_STRING: case ZEND_ADD_CHAR: case ZEND_ADD_VAR:
            return false;
    }
    qb_take_result(w, d, op);
    qb_make_nop(op);
    return true;
}

// The silenced region that `end` closes began in this block, and nothing in it runs
// code that could have set error_reporting on its way (a call, a constructor, an
// include). Only then is error_reporting still 0 where the next region begins, as the
// joined region needs: END_SILENCE leaves a level that is no longer 0 alone, and the
// next BEGIN_SILENCE would have silenced it again.
static bool qb_region_is_quiet(qb_walk *w, const zend_op *end) {
    for (const zend_op *x = end - 1; x >= w->block->start; x--) {
        switch (x->opcode) {
            case ZEND_DO_FCALL: case ZEND_DO_FCALL_BY_NAME: case ZEND_NEW:
            case ZEND_INCLUDE_OR_EVAL:
                return false;
        }
        if (x->opcode == ZEND_BEGIN_SILENCE && x->result_type == IS_TMP_VAR &&
            x->result.var == end->op1.var)
            return true;
    }
    return false;
}

// 21. Joins with the previous opline: silenced regions. Two echoes of constants are not
// joined into one: an output handler started with a chunk size (ob_start's second
// argument) is called when a write fills its buffer, so it sees each echo on its own, and
// one echo of both texts would change what it is given and how often it runs.
static bool qb_join_with_previous(qb_walk *w, zend_op *op) {
    zend_op *p = w->prev;
    if (!p) return false;
    zend_op *end = w->block->start + w->block->len;
    if (op->opcode == ZEND_BEGIN_SILENCE && p->opcode == ZEND_END_SILENCE) {
        if (!qb_region_is_quiet(w, p)) return false;
        for (zend_op *x = op + 1; x < end; x++) {
            if (x->opcode == ZEND_END_SILENCE && x->op1.var == op->result.var) {
                x->op1.var = p->op1.var;
                qb_make_nop(p);
                qb_make_nop(op);
                return true;
            }
        }
        return false;
    }
    if (op->opcode == ZEND_END_SILENCE && p->opcode == ZEND_BEGIN_SILENCE &&
        p->result.var == op->op1.var) {
        qb_forget(w, qb_result_kind(p), p->result);
        qb_make_nop(p);
        qb_make_nop(op);
        return true;
    }
    return false;
}

// 22. A call result sent by value to a function known at compile time.
static bool qb_send_result_by_value(qb_walk *w, zend_op *op) {
    if (op->opcode != ZEND_SEND_VAR_NO_REF ||
        (op->extended_value & (ZEND_ARG_COMPILE_TIME_BOUND | ZEND_ARG_SEND_BY_REF)) !=
            ZEND_ARG_COMPILE_TIME_BOUND)
        return false;
    op->opcode = ZEND_SEND_VAR;
    op->extended_value = ZEND_DO_FCALL;
    return true;
}

static bool qb_is_lower_case(const char *s, int len) {
    for (int i = 0; i < len; i++)
        if (s[i] >= 'A' && s[i] <= 'Z') return false;
    return true;
}

// 23. A call by name of a function named by a constant, with no arguments: one DO_FCALL.
// DO_FCALL looks its name up as written, by the literal's hash, and caches the function
// in the literal's slot, so the name must be the lower-case one and gets both.
static bool qb_call_by_known_name(qb_walk *w, zend_op *op) {
    zend_op *p = w->prev;
    if (!p || op->opcode != ZEND_DO_FCALL_BY_NAME || op->extended_value != 0 ||
        !qb_is_const_of(w->op_array, op->op1_type, op->op1, IS_STRING))
        return false;
    if (p->opcode != ZEND_INIT_FCALL_BY_NAME || p->op1_type != IS_UNUSED ||
        !qb_is_const_of(w->op_array, p->op2_type, p->op2, IS_STRING))
        return false;
    zend_literal *name = &w->op_array->literals[op->op1.constant];
    zend_literal *init = &w->op_array->literals[p->op2.constant];
    int len = Z_STRLEN(name->constant);
    if (len != Z_STRLEN(init->constant) ||
        memcmp(Z_STRVAL(name->constant), Z_STRVAL(init->constant), len) != 0)
        return false;
    if (!qb_is_lower_case(Z_STRVAL(name->constant), len)) return false;
    name->hash_value = zend_inline_hash_func(Z_STRVAL(name->constant), len + 1);
    if (name->cache_slot == (zend_uint)-1) {
        // The INIT_FCALL_BY_NAME goes, and its slot held the same function.
        name->cache_slot = init->cache_slot != (zend_uint)-1 ? init->cache_slot
                                                              : w->op_array->last_cache_slot++;
    }
    op->opcode = ZEND_DO_FCALL;
    qb_make_nop(p);
    return true;
}

// 24. A function's call of itself by name. While its body compiles the function is not
// yet in the table under its name, so PHP emits INIT_FCALL_BY_NAME, sends that ask the
// pending function at run time how each argument goes, and DO_FCALL_BY_NAME. When the
// body runs it is the function of that name (a function is never removed from the table
// nor redeclared), so the call becomes what PHP emits for a function known at compile
// time: one DO_FCALL by the lower-case name, sends for DO_FCALL, FUNC_ARG fetches as the
// R fetches they would have been. Only for a plain function (no method, no closure, not
// create_function's body, which runs under another name) that takes every argument by
// value and returns by value, and only when the call's INIT and DO lie in this block and
// every send and fetch between them at the call's own depth is one the compiler makes
// for a call by name.
static bool qb_opens_call(zend_uchar opcode) {
    switch (opcode) {
        case ZEND_INIT_FCALL_BY_NAME: case ZEND_INIT_NS_FCALL_BY_NAME:
        case ZEND_INIT_METHOD_CALL: case ZEND_INIT_STATIC_METHOD_CALL: case ZEND_NEW:
            return true;
    }
    return false;
}

static bool qb_is_plain_function(const zend_op_array *a) {
    if (!a->function_name || a->scope ||
        (a->fn_flags & (ZEND_ACC_CLOSURE | ZEND_ACC_RETURN_REFERENCE)))
        return false;
    if (strcmp(a->function_name, "__lambda_func") == 0) return false;
    for (zend_uint i = 0; i < a->num_args; i++)
        if (a->arg_info && a->arg_info[i].pass_by_reference) return false;
    return true;
}

// The literal is the function's own name in lower case (PHP's lower-casing: A-Z only).
static bool qb_names_this_function(const zend_op_array *a, const zval *lc) {
    if (Z_TYPE_P(lc) != IS_STRING) return false;
    const char *f = a->function_name, *s = Z_STRVAL_P(lc);
    int len = Z_STRLEN_P(lc);
    if ((int)strlen(f) != len) return false;
    for (int i = 0; i < len; i++) {
        char c = f[i] >= 'A' && f[i] <= 'Z' ? (char)(f[i] - 'A' + 'a') : f[i];
        if (c != s[i]) return false;
    }
    return true;
}

// What the oplines between the call's INIT and DO at the call's own depth are: true
// when every one is known, and with `rewrite` made what PHP emits for a known function.
static bool qb_self_call_arguments(zend_op *init, zend_op *call, bool rewrite) {
    int depth = 0;
    for (zend_op *x = init + 1; x < call; x++) {
        if (qb_opens_call(x->opcode)) {
            depth++;
            continue;
        }
        if (x->opcode == ZEND_DO_FCALL_BY_NAME) {
            depth--;
            continue;
        }
        if (depth) continue;
        switch (x->opcode) {
            case ZEND_SEND_VAL: case ZEND_SEND_VAR:
                // A send for DO_FCALL belongs to a known function's call in between.
                if (x->extended_value == ZEND_DO_FCALL) break;
                if (x->extended_value != ZEND_DO_FCALL_BY_NAME) return false;
                if (rewrite) x->extended_value = ZEND_DO_FCALL;
                break;
            case ZEND_SEND_VAR_NO_REF:
                if (x->extended_value & ZEND_ARG_COMPILE_TIME_BOUND) break;
                if (x->extended_value & ZEND_ARG_SEND_BY_REF) return false;
                // What rule 22 makes of the send PHP emits for a function known to take
                // the argument by value.
                if (rewrite) {
                    x->opcode = ZEND_SEND_VAR;
                    x->extended_value = ZEND_DO_FCALL;
                }
                break;
            case ZEND_SEND_REF:
                if (x->extended_value != ZEND_DO_FCALL) return false;
                break;
            case ZEND_FETCH_DIM_FUNC_ARG:
                // `f($a[])` is an error of the run here and of the compile for a known
                // function.
                if (x->op2_type == IS_UNUSED) return false;
                /* fall through */
            case ZEND_FETCH_OBJ_FUNC_ARG:
                if (x->extended_value & ~(zend_ulong)ZEND_FETCH_ARG_MASK) return false;
                /* fall through */
            case ZEND_FETCH_FUNC_ARG:
                // FUNC_ARG is the W fetch plus 9, R the W fetch less 3; the fetch type of
                // a variable fetched by name stays.
                if (rewrite) {
                    x->opcode -= 12;
                    x->extended_value &= ~(zend_ulong)ZEND_FETCH_ARG_MASK;
                }
                break;
            case ZEND_SEPARATE:
                // Made for a call result's element fetched for writing only.
                return false;
        }
    }
    return depth == 0;
}

static bool qb_self_call(qb_walk *w, zend_op *op) {
    zend_op_array *a = w->op_array;
    if (op->opcode != ZEND_DO_FCALL_BY_NAME || op->op1_type != IS_UNUSED ||
        !qb_is_plain_function(a))
        return false;
    // The call's INIT: the first opener back in this block not closed on the way.
    zend_op *init = nullptr;
    int depth = 0;
    for (zend_op *x = op - 1; x >= w->block->start; x--) {
        if (x->opcode == ZEND_DO_FCALL_BY_NAME) {
            depth++;
        } else if (qb_opens_call(x->opcode)) {
            if (depth == 0) {
                init = x;
                break;
            }
            depth--;
        }
    }
    if (!init || init->opcode != ZEND_INIT_FCALL_BY_NAME || init->op1_type != IS_UNUSED ||
        !qb_is_const_of(a, init->op2_type, init->op2, IS_STRING) ||
        init->op2.constant + 1 >= (zend_uint)a->last_literal)
        return false;
    // The compiler puts the lower-case name right after the name as written.
    zend_literal *lc = &a->literals[init->op2.constant + 1];
    if (!qb_names_this_function(a, &lc->constant) || !qb_self_call_arguments(init, op, false))
        return false;
    qb_self_call_arguments(init, op, true);
    lc->hash_value = zend_inline_hash_func(Z_STRVAL(lc->constant), Z_STRLEN(lc->constant) + 1);
    if (lc->cache_slot == (zend_uint)-1) {
        zend_uint slot = a->literals[init->op2.constant].cache_slot;
        lc->cache_slot = slot != (zend_uint)-1 ? slot : a->last_cache_slot++;
    }
    op->opcode = ZEND_DO_FCALL;
    op->op1_type = IS_CONST;
    op->op1.constant = init->op2.constant + 1;
    qb_make_nop(init);
    return true;
}

// The rules in their order, each tried only on the opcodes it can fire on: every rule
// begins by refusing any other opcode, and none changes the opline when it refuses, so
// the first rule that fires is the one a walk through all of them would have found.
// Most oplines have no rule at all, and this is the block pass's innermost step. True
// when a rule fired (a fold that gave up on a failing operation says so too).
static bool qb_apply_rules(qb_walk *w, zend_op *op) {
    switch (op->opcode) {
        case ZEND_ADD: case ZEND_SUB: case ZEND_MUL: case ZEND_DIV: case ZEND_MOD:
        case ZEND_SL: case ZEND_SR: case ZEND_BW_OR: case ZEND_BW_AND: case ZEND_BW_XOR:
        case ZEND_BOOL_XOR: case ZEND_IS_IDENTICAL: case ZEND_IS_NOT_IDENTICAL:
        case ZEND_IS_EQUAL: case ZEND_IS_NOT_EQUAL: case ZEND_IS_SMALLER:
        case ZEND_IS_SMALLER_OR_EQUAL:
            // The folds refuse any operand but a constant first.
            return op->op1_type == IS_CONST && op->op2_type == IS_CONST && qb_fold_binary(w, op);
        case ZEND_BW_NOT:
            return op->op1_type == IS_CONST && qb_fold_unary(w, op);
        case ZEND_BOOL_NOT:
            return (op->op1_type == IS_CONST && qb_fold_unary(w, op)) ||
                   qb_test_rules(w, op, true);
        case ZEND_BOOL:
            return (op->op1_type == IS_CONST && qb_fold_bool(w, op)) ||
                   qb_bool_of_comparison(w, op) || qb_test_rules(w, op, true);
        case ZEND_JMPZ: case ZEND_JMPNZ:
            return qb_test_rules(w, op, true);
        case ZEND_JMPZNZ: case ZEND_JMPZ_EX: case ZEND_JMPNZ_EX:
            return qb_test_rules(w, op, false);
        case ZEND_CAST:
            return op->op1_type == IS_CONST && qb_fold_cast(w, op);
        case ZEND_INIT_STRING:
            return qb_fold_init_string(w, op);
        case ZEND_ADD_STRING:
            return qb_fold_add_string(w, op) || qb_joining_rules(w, op);
        case ZEND_ADD_VAR:
            return qb_add_var_to_concat(w, op) || qb_append_after_empty_concat(w, op);
        case ZEND_CONCAT:
        case ZEND_ADD_CHAR:
            return qb_joining_rules(w, op);
        case ZEND_FREE:
            return qb_free_unread(w, op);
        case ZEND_QM_ASSIGN:
            return qb_self_copy(w, op) || qb_copy_of_temporary(w, op);
        case ZEND_ECHO:
            // An echo of the empty string goes before any rule could join it.
            if (qb_is_empty_string(w->op_array, op->op1_type, op->op1)) {
                qb_make_nop(op);
                return true;
            }
            return qb_join_with_previous(w, op);
        case ZEND_BEGIN_SILENCE: case ZEND_END_SILENCE:
            return qb_join_with_previous(w, op);
        case ZEND_SEND_VAR_NO_REF:
            return qb_send_result_by_value(w, op);
        case ZEND_DO_FCALL_BY_NAME:
            return qb_call_by_known_name(w, op) || qb_self_call(w, op);
    }
    return false;
}

// ---- step 5: $a = $a op x as $a op= x --------------------------------------------------

static bool qb_is_named_fetch(qb_walk *w, const zend_op *f, zend_uchar opcode) {
    return f && f->opcode == opcode && qb_is_const_of(w->op_array, f->op1_type, f->op1, IS_STRING);
}

static bool qb_same_string(const zval *a, const zval *b) {
    return Z_STRLEN_P(a) == Z_STRLEN_P(b) && memcmp(Z_STRVAL_P(a), Z_STRVAL_P(b), Z_STRLEN_P(a)) == 0;
}

// The two fetches name the same variable: the same name, the same kind of fetch and the
// same class (a static member of A and one of B share the name only).
static bool qb_same_variable(qb_walk *w, const zend_op *r, const zend_op *wr) {
    zend_op_array *a = w->op_array;
    if (r->extended_value != wr->extended_value ||
        !qb_same_string(qb_literal(a, r->op1), qb_literal(a, wr->op1)))
        return false;
    if (r->op2_type == IS_UNUSED && wr->op2_type == IS_UNUSED) return true;
    return qb_is_const_of(a, r->op2_type, r->op2, IS_STRING) &&
           qb_is_const_of(a, wr->op2_type, wr->op2, IS_STRING) &&
           qb_same_string(qb_literal(a, r->op2), qb_literal(a, wr->op2));
}

static void qb_compound_assignment(qb_walk *w, zend_op *op) {
    if (op->opcode != ZEND_ASSIGN || op->op1_type != IS_VAR || op->op2_type != IS_TMP_VAR ||
        op->extended_value != 0)
        return;
    zend_op *fw = qb_def1(w, op), *x = qb_def2(w, op);
    if (!qb_is_named_fetch(w, fw, ZEND_FETCH_W) || !x || x->opcode < ZEND_ADD ||
        x->opcode > ZEND_BW_XOR || x->op1_type != IS_VAR)
        return;
    zend_op *fr = qb_def1(w, x);
    if (!qb_is_named_fetch(w, fr, ZEND_FETCH_R) || !qb_same_variable(w, fr, fw)) return;
    // The variable is now read after x's second operand instead of before it: only a
    // constant, or a compiled variable other than this one, is read the same either way.
    if (x->op2_type == IS_CV) {
        const zval *name = qb_literal(w->op_array, fr->op1);
        const zend_compiled_variable *cv = &w->op_array->vars[x->op2.var];
        if (cv->name_len == Z_STRLEN_P(name) && memcmp(cv->name, Z_STRVAL_P(name), cv->name_len) == 0)
            return;
    } else if (x->op2_type != IS_CONST) {
        return;
    }
    op->opcode = x->opcode - ZEND_ADD + ZEND_ASSIGN_ADD;
    op->op2_type = x->op2_type;
    op->op2 = x->op2;
    fw->opcode = ZEND_FETCH_RW;
    qb_forget(w, qb_result_kind(x), x->result);
    qb_forget(w, qb_result_kind(fr), fr->result);
    qb_make_nop(x);
    qb_make_nop(fr);
}

// ---- the block pass ---------------------------------------------------------------------

static void qb_visit(qb_walk *w, zend_op *op, int iteration) {
    if (op->op1_type == IS_TMP_VAR) qb_propagate(w, op, 1);
    if (op->op2_type == IS_TMP_VAR) qb_propagate(w, op, 2);
    qb_compare_with_bool(w, op);
    if (qb_apply_rules(w, op)) qb_block_changes++;
    qb_compound_assignment(w, op);
    // Before the tables are made, fetch reuse has something to do only for an opline
    // whose op1 is a VAR (a fetch's result: what it may record or look up).
    if (iteration == 1 && (w->fetches->ready || op->op1_type == IS_VAR) &&
        qb_fetch_opcode(op->opcode))
        qb_reuse_fetches(op, w->op_array, w->defs, w->temporaries, w->fetches);

    if (op->opcode != ZEND_NOP) w->prev = op;
    else if (!w->first_nop) w->first_nop = op;
    // qb_defines_result: a TMP, a VAR that is read, or any VAR of RECV and RECV_INIT,
    // whose values come from the caller and are never known here.
    zend_uchar rt = op->result_type;
    if (rt != IS_TMP_VAR && rt != IS_VAR && rt != (IS_VAR | EXT_TYPE_UNUSED)) return;
    bool recv = op->opcode == ZEND_RECV || op->opcode == ZEND_RECV_INIT;
    if (rt == (IS_VAR | EXT_TYPE_UNUSED) && !recv) return;
    int t = qb_temporary(w->op_array, rt & ~EXT_TYPE_UNUSED, op->result);
    if (t >= 0) w->defs->at[t] = recv ? nullptr : op;
}

// The NOPs go, the oplines after them move down; the block keeps its start, and the
// slots left free at its end become NOPs. No opline before `from_nop` is a NOP.
static void qb_pack_block(qb_block *block, zend_op *from_nop) {
    zend_op *start = block->start, *end = start + block->len, *to = from_nop;
    // Up to the first NOP nothing moves.
    while (to < end && to->opcode != ZEND_NOP) to++;
    for (zend_op *from = to; from < end; from++) {
        if (from->opcode == ZEND_NOP) continue;
        if (to != from) *to = *from;
        to++;
    }
    block->len = (int32_t)(to - start);
    for (; to < end; to++) qb_make_nop(to);
}

unsigned long qb_nops_made;

// One block's walk. The definition table needs no clearing before or after: its entries
// for the block's oplines are those set during this walk (see qb_defs). The fetch tables
// are the pass's, emptied at the end of every block.
//
// Only qb_make_nop turns an opline into a NOP. When the walk called it for none, the
// oplines that are NOPs are those that the walk saw as NOPs after their visit, so the
// first of them is where packing starts, and without one there is nothing to pack.
static void qb_walk_block(zend_op_array *op_array, qb_block *block, char *temporaries,
                          int iteration, qb_defs *defs, qb_fetch_tables *fetches,
                          qb_call_memo *calls) {
    if (!block->start || block->len <= 0) return;
    zend_op *end = block->start + block->len;
    defs->first = block->start;
    defs->end = end;
    qb_walk w = {op_array, block, temporaries, defs, nullptr, nullptr, fetches, calls};
    unsigned long nops = qb_nops_made;
    for (zend_op *op = block->start; op < end; op++) qb_visit(&w, op, iteration);
    if (qb_nops_made != nops) qb_pack_block(block, block->start);
    else if (w.first_nop) qb_pack_block(block, w.first_nop);
    if (fetches->ready) qb_forget_fetches(fetches);   // only the second iteration fills them
}

// The definition table: 4 bytes per temporary, on the stack up to 0x8000 bytes.
struct qb_defs_table {
    zend_op *local[QB_SCRATCH_LIMIT / sizeof(zend_op *)];
    qb_defs defs;
};

static qb_defs *qb_defs_init(qb_defs_table *d, const zend_op_array *op_array) {
    size_t size = sizeof(zend_op *) * (size_t)op_array->T;
    d->defs.at = size > QB_SCRATCH_LIMIT ? (zend_op **)emalloc(size) : d->local;
    memset(d->defs.at, 0, size);
    d->defs.first = d->defs.end = nullptr;
    return &d->defs;
}

static void qb_defs_done(qb_defs_table *d) {
    if (d->defs.at != d->local) efree(d->defs.at);
}

void qb_optimize_block(zend_op_array *op_array, qb_block *block, char *temporaries,
                       int iteration) {
    if (!block->start || block->len <= 0) return;
    qb_defs_table d;
    qb_fetch_tables fetches;
    fetches.ready = false;
    qb_walk_block(op_array, block, temporaries, iteration, qb_defs_init(&d, op_array), &fetches,
                  nullptr);
    qb_release_fetch_tables(&fetches);
    qb_defs_done(&d);
}

void qb_optimize_blocks(zend_op_array *op_array, qb_block *entry, char *temporaries,
                        int iteration, qb_call_memo *calls) {
    qb_defs_table d;
    qb_defs *defs = qb_defs_init(&d, op_array);
    qb_fetch_tables fetches;
    fetches.ready = false;
    for (qb_block *b = entry; b; b = b->next)
        qb_walk_block(op_array, b, temporaries, iteration, defs, &fetches, calls);
    qb_release_fetch_tables(&fetches);
    qb_defs_done(&d);
}

// ---- the temporaries pre-pass -----------------------------------------------------------

static inline bool qb_reads_own_result(zend_uchar opcode) {
    return opcode == ZEND_RECV || opcode == ZEND_RECV_INIT || opcode == ZEND_ADD_ARRAY_ELEMENT;
}

static inline bool qb_names_parent_class(zend_uchar opcode) {
    return opcode == ZEND_DECLARE_INHERITED_CLASS ||
           opcode == ZEND_DECLARE_INHERITED_CLASS_DELAYED;
}

// The temporary of a TMP or VAR operand, or -1, as qb_temporary tells it, from the
// op_array's count of temporaries held in a local: the walks below store into byte maps,
// which would otherwise make the compiler read the count from the op_array again for
// every operand. A negative number turns into one far above any count.
static inline int qb_temp_in(zend_uint T, zend_uchar type, zend_uint var) {
    // An operand's kind is one of the five bits; a result's comes here without its
    // EXT_TYPE_UNUSED mark. So one test of the two bits tells a temporary.
    if (!(type & (IS_TMP_VAR | IS_VAR))) return -1;
    zend_uint n = (zend_uint)((int32_t)var >> 4);
    return n < T ? (int)n : -1;
}

// The two walks below keep a mark per temporary for the block at hand: a mark is the
// number of the block (counted from 1) that set it, so a new block starts with none set
// without clearing the whole map for every block.
typedef uint32_t qb_mark;

// What the two walks ask of an opcode, looked up once per opline.
enum {
    QB_SCAN_PARENT = 1,    // names the parent class's temporary in extended_value
    QB_SCAN_OWN = 2,       // reads its own result (qb_reads_own_result)
    QB_SCAN_RECV = 4,      // RECV or RECV_INIT: defines a VAR result marked unused too
    QB_SCAN_OP_DATA = 8,   // op2 is not an operand read here
};

struct qb_scan_table {
    uint8_t of[256];
    qb_scan_table() {
        for (unsigned i = 0; i < 256; i++) {
            zend_uchar op = (zend_uchar)i;
            of[i] = (uint8_t)((qb_names_parent_class(op) ? QB_SCAN_PARENT : 0) |
                              (qb_reads_own_result(op) ? QB_SCAN_OWN : 0) |
                              (op == ZEND_RECV || op == ZEND_RECV_INIT ? QB_SCAN_RECV : 0) |
                              (op == ZEND_OP_DATA ? QB_SCAN_OP_DATA : 0));
        }
    }
};

// Made when the library is loaded: a table local to the function would be guarded on
// every call, twice per scan.
static const qb_scan_table qb_scan_table_of;

static inline const uint8_t *qb_scan_flags() { return qb_scan_table_of.of; }

// qb_defines_result from the opline's result type and its opcode's flags.
static inline bool qb_scan_defines(zend_uchar rt, uint8_t f) {
    if (rt == IS_TMP_VAR) return true;
    if ((rt & ~EXT_TYPE_UNUSED) != IS_VAR) return false;
    return (f & QB_SCAN_RECV) || !(rt & EXT_TYPE_UNUSED);
}

// A read of t in a block before any definition of it there: its value comes from
// another block.
//
// The same walk tells which blocks the backward walk has anything to do in: one that
// drops a result must meet a definition that nothing after it in its block reads before
// the next one, and one that marks a result read after all must meet a read after a
// result marked unused. A block with neither is left as it is by that walk, and PHP's
// compiler frees or marks every result it does not use, so most blocks have neither.
// A mark holds the block's number above three bits of what the block did with t:
enum {
    QB_MARK_DEFINED = 1,   // a definition of t in this block
    QB_MARK_UNREAD = 2,    // ... that nothing read since
    QB_MARK_UNUSED = 4,    // a result of t marked unused, nothing read since
    QB_MARK_SHIFT = 3,
};

// What a block left for the backward walk: its definitions that nothing read yet, and a
// bit above them once the walk will have something to do whatever the count ends at.
#define QB_PENDING_WORK 0x80000000u

// A read of t in the block whose marks are `base` (its number above the three bits): t
// crosses unless this block defined it; a definition that waited for a read has one, and
// a result marked unused is read after all.
static QB_ALWAYS_INLINE void qb_scan_read(qb_mark *marks, char *temporaries, int t, qb_mark base,
                                          bool counts_as_crossing, uint32_t *pending) {
    qb_mark m = marks[t];
    bool here = (m & ~(qb_mark)((1 << QB_MARK_SHIFT) - 1)) == base;
    if (counts_as_crossing && !(here && (m & QB_MARK_DEFINED))) temporaries[t] = 1;
    if (!here || !(m & (QB_MARK_UNREAD | QB_MARK_UNUSED))) return;
    if (m & QB_MARK_UNREAD) (*pending)--;
    if (m & QB_MARK_UNUSED) *pending |= QB_PENDING_WORK;
    marks[t] = m & ~(qb_mark)(QB_MARK_UNREAD | QB_MARK_UNUSED);
}

// Returns the mark base of the last block: every mark it left is below that base plus 8.
static qb_mark qb_find_crossing(qb_block *entry, zend_op_array *op_array, char *temporaries,
                                qb_mark *marks) {
    const zend_uint T = op_array->T;
    const uint8_t *flags = qb_scan_flags();
    qb_mark base = 0;
    for (qb_block *b = entry; b; b = b->next) {
        base += 1 << QB_MARK_SHIFT;
        if (!b->start) continue;
        uint32_t pending = 0;
        for (zend_op *op = b->start, *end = b->start + b->len; op < end; op++) {
            uint8_t f = flags[op->opcode];
            int t = qb_temp_in(T, op->op1_type, op->op1.var);
            if (t >= 0) qb_scan_read(marks, temporaries, t, base, true, &pending);
            t = qb_temp_in(T, op->op2_type, op->op2.var);
            // OP_DATA's op2 is no operand of a value crossing blocks, but the backward
            // walk counts it as a read.
            if (t >= 0) qb_scan_read(marks, temporaries, t, base, !(f & QB_SCAN_OP_DATA), &pending);
            if (f & QB_SCAN_PARENT) {
                t = qb_temp_in(T, IS_VAR, (zend_uint)op->extended_value);
                if (t >= 0) qb_scan_read(marks, temporaries, t, base, true, &pending);
            }
            zend_uchar rt = op->result_type;
            t = qb_temp_in(T, rt & ~EXT_TYPE_UNUSED, op->result.var);
            if (t < 0) continue;
            qb_mark m = marks[t];
            bool here = (m & ~(qb_mark)((1 << QB_MARK_SHIFT) - 1)) == base;
            if (!qb_scan_defines(rt, f)) {
                // A VAR marked unused: read later in the block, the mark goes.
                if ((rt & ~EXT_TYPE_UNUSED) == IS_VAR)
                    marks[t] = (here ? m : base) | QB_MARK_UNUSED;
                continue;
            }
            if (f & QB_SCAN_OWN) {
                qb_scan_read(marks, temporaries, t, base, true, &pending);
                m = marks[t];
            }
            if (here && (m & QB_MARK_UNREAD))
                pending |= QB_PENDING_WORK;   // the definition before this one was never read
            else
                pending++;
            marks[t] = base | QB_MARK_DEFINED | QB_MARK_UNREAD;
        }
        b->dead_results = pending != 0;
    }
    return base;
}

// A result that nothing reads, neither later in its block nor in another one.
static void qb_drop_dead_result(zend_op *op) {
    switch (op->opcode) {
        case ZEND_ASSIGN_ADD: case ZEND_ASSIGN_SUB: case ZEND_ASSIGN_MUL: case ZEND_ASSIGN_DIV:
        case ZEND_ASSIGN_MOD: case ZEND_ASSIGN_SL: case ZEND_ASSIGN_SR: case ZEND_ASSIGN_CONCAT:
        case ZEND_ASSIGN_BW_OR: case ZEND_ASSIGN_BW_AND: case ZEND_ASSIGN_BW_XOR:
        case ZEND_PRE_INC: case ZEND_PRE_DEC: case ZEND_POST_INC: case ZEND_POST_DEC:
        case ZEND_ASSIGN: case ZEND_ASSIGN_REF: case ZEND_DO_FCALL: case ZEND_DO_FCALL_BY_NAME:
            // The handler then makes no result at all; a TMP result has no such mark.
            if (qb_result_kind(op) == IS_VAR) op->result_type |= EXT_TYPE_UNUSED;
            return;
        case ZEND_PRINT: case ZEND_RECV: case ZEND_RECV_INIT: case ZEND_NEW:
        case ZEND_INCLUDE_OR_EVAL: case ZEND_FE_FETCH: case ZEND_INIT_METHOD_CALL:
        case ZEND_INIT_STATIC_METHOD_CALL: case ZEND_ASSIGN_OBJ: case ZEND_DECLARE_CLASS:
        case ZEND_DECLARE_INHERITED_CLASS: case ZEND_DECLARE_INHERITED_CLASS_DELAYED:
        case ZEND_ASSIGN_DIM:
        case ZEND_OP_DATA:   // belongs to the opline before it, which reads it as opline + 1
            return;
        case ZEND_JMPZ_EX:
            op->opcode = ZEND_JMPZ;
            op->result_type = IS_UNUSED;
            return;
        case ZEND_JMPNZ_EX:
            op->opcode = ZEND_JMPNZ;
            op->result_type = IS_UNUSED;
            return;
        case ZEND_UNSET_VAR: case ZEND_UNSET_DIM: case ZEND_UNSET_OBJ:
            op->result_type = IS_UNUSED;
            return;
        default:
            qb_make_nop(op);
    }
}

// Every block is walked when `all` is set (no forward walk told which need it). The
// blocks are numbered from `above` + 1: every entry of the map is `above` or less when
// the walk begins, so none reads as a mark of this walk.
static void qb_drop_dead_results(qb_block *entry, zend_op_array *op_array,
                                 const char *temporaries, qb_mark *used_later, bool all,
                                 qb_mark above) {
    const zend_uint T = op_array->T;
    const uint8_t *flags = qb_scan_flags();
    qb_mark n = above;
    for (qb_block *b = entry; b; b = b->next) {
        n++;
        if (!b->start || !(all || b->dead_results)) continue;
        for (zend_op *op = b->start + b->len - 1; op >= b->start; op--) {
            uint8_t f = flags[op->opcode];
            zend_uchar rt = op->result_type;
            int t = qb_temp_in(T, rt & ~EXT_TYPE_UNUSED, op->result.var);
            if (t >= 0) {
                bool used = used_later[t] == n;
                bool defines = qb_scan_defines(rt, f);
                if (defines && !temporaries[t] && !used) {
                    qb_drop_dead_result(op);
                    qb_block_changes++;
                    f = flags[op->opcode];
                    defines = qb_defines_result(op);
                } else if ((rt & ~EXT_TYPE_UNUSED) == IS_VAR && (rt & EXT_TYPE_UNUSED) &&
                           !(f & QB_SCAN_RECV) && used) {
                    op->result_type = rt & ~EXT_TYPE_UNUSED;   // read after all
                    qb_block_changes++;
                    defines = true;
                }
                if (defines) used_later[t] = (f & QB_SCAN_OWN) ? n : 0;
            }
            t = qb_temp_in(T, op->op1_type, op->op1.var);
            if (t >= 0) used_later[t] = n;
            t = qb_temp_in(T, op->op2_type, op->op2.var);
            if (t >= 0) used_later[t] = n;
            if (f & QB_SCAN_PARENT) {
                t = qb_temp_in(T, IS_VAR, (zend_uint)op->extended_value);
                if (t >= 0) used_later[t] = n;
            }
        }
    }
}

void qb_scan_temporaries(qb_block *entry, zend_op_array *op_array, char *temporaries) {
    zend_uint T = op_array->T;
    if (T == 0) return;
    memset(temporaries, 0, T);
    qb_mark stack_map[QB_SCRATCH_LIMIT / sizeof(qb_mark)];
    size_t map_size = sizeof(qb_mark) * (size_t)T;
    bool heap = map_size > QB_SCRATCH_LIMIT;
    qb_mark *map = heap ? (qb_mark *)emalloc(map_size) : stack_map;
    // The map starts clear; the backward walk numbers its blocks above every mark the
    // forward walk left, so it needs no clearing again. A lone block crosses nothing: it
    // is walked backwards without the forward walk.
    memset(map, 0, map_size);
    qb_mark above = 0;
    if (entry->next)
        above = qb_find_crossing(entry, op_array, temporaries, map) |
                ((1 << QB_MARK_SHIFT) - 1);
    qb_drop_dead_results(entry, op_array, temporaries, map, !entry->next, above);
    if (heap) efree(map);
}
