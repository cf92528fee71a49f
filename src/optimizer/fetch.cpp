// Fetch reuse: variables that PHP reaches by name (superglobals, static members, a
// variable after @) cost a hash lookup per access. In the second iteration the block
// pass hands every opline to this step, which, inside the block, lets a read that follows
// an assignment to the same variable take the assignment's value, and lets a second
// array read from the same variable use the container fetched for the first.
//
// A variable is known by a key: its name, the low byte of the fetch's extended value,
// and the class of a static member. The class takes part wherever it can (a static
// member of A and one of B, or self:: and parent::, share the name only): a class given
// by a constant name is part of the key, and a fetch whose class is not a constant name
// takes no part at all. Anything in between that may change a variable (any assignment,
// a call, an include, an unset, a post-increment, an array or property assignment)
// forgets what is known.
#include <cstring>

#include "optimizer/optimizer.h"

// Auto-globals that PHP creates for every request (the cache arms them before a
// cached script runs): a second read of one never reports an undefined variable.
static bool qb_is_auto_global(const zval *name) {
    static const char *const names[] = {"GLOBALS", "_GET",     "_POST",  "_COOKIE",
                                        "_SERVER", "_ENV",     "_REQUEST", "_FILES"};
    for (const char *n : names)
        if ((int)strlen(n) == Z_STRLEN_P(name) && memcmp(n, Z_STRVAL_P(name), Z_STRLEN_P(name)) == 0)
            return true;
    return false;
}

static inline zval *qb_literal(zend_op_array *op_array, znode_op node) {
    return &op_array->literals[node.constant].constant;
}

static bool qb_is_const_string(zend_op_array *op_array, zend_uchar type, znode_op node) {
    return type == IS_CONST && Z_TYPE_P(qb_literal(op_array, node)) == IS_STRING;
}

// The class part of a fetch's key, or false when the fetch cannot be keyed: `class_name`
// is left null for a fetch of a plain variable.
static bool qb_fetch_class(const zend_op *fetch, zend_op_array *op_array, qb_defs *defs,
                           const zval **class_name) {
    *class_name = nullptr;
    switch (fetch->op2_type) {
        case IS_UNUSED:
            return true;
        case IS_CONST:
            if (!qb_is_const_string(op_array, fetch->op2_type, fetch->op2)) return false;
            *class_name = qb_literal(op_array, fetch->op2);
            return true;
        case IS_VAR: {
            zend_op *c = qb_definition(defs, op_array, fetch->op2_type, fetch->op2);
            if (!c || c->opcode != ZEND_FETCH_CLASS ||
                !qb_is_const_string(op_array, c->op2_type, c->op2))
                return false;   // self::, parent::, static:: or a class held in a variable
            *class_name = qb_literal(op_array, c->op2);
            return true;
        }
        default:
            return false;
    }
}

// The key of a named fetch in a buffer from the request heap (released by the caller),
// or null when the fetch takes no part. A name with a zero byte in it is left out so that
// no two keys can read alike.
static char *qb_fetch_key(const zend_op *fetch, zend_op_array *op_array, qb_defs *defs,
                          uint *key_len, bool *has_class) {
    if (!qb_is_const_string(op_array, fetch->op1_type, fetch->op1)) return nullptr;
    const zval *name = qb_literal(op_array, fetch->op1);
    if (memchr(Z_STRVAL_P(name), '\0', Z_STRLEN_P(name))) return nullptr;
    const zval *cls;
    if (!qb_fetch_class(fetch, op_array, defs, &cls)) return nullptr;
    uint n = (uint)Z_STRLEN_P(name), c = cls ? (uint)Z_STRLEN_P(cls) : 0;
    char *key = (char *)emalloc(n + c + 2);
    memcpy(key, Z_STRVAL_P(name), n);
    key[n] = (char)(fetch->extended_value & 0xFF);
    if (c) memcpy(key + n + 1, Z_STRVAL_P(cls), c);
    key[n + 1 + c] = '\0';
    *key_len = n + c + 2;
    *has_class = cls != nullptr;
    return key;
}

static bool qb_is_assignment(zend_uchar opcode) {
    return (opcode >= ZEND_ASSIGN_ADD && opcode <= ZEND_PRE_DEC) || opcode == ZEND_ASSIGN ||
           opcode == ZEND_ASSIGN_REF;
}

static bool qb_is_named_fetch(zend_op_array *op_array, const zend_op *f) {
    return qb_is_const_string(op_array, f->op1_type, f->op1);
}

// Emptying a table that holds nothing would only clear its buckets once more.
static inline void qb_fetch_clean(HashTable *h) {
    if (h->nNumOfElements) zend_hash_clean(h);
}

static qb_fetch_tables *qb_ready_tables(qb_fetch_tables *t);

// 1. An assignment: what was known is forgotten, and an assignment to a named variable
// whose own result nobody reads is remembered.
static void qb_record_assignment(zend_op *op, zend_op_array *op_array, qb_defs *defs,
                                 qb_fetch_tables *tables) {
    if (tables->ready) {
        qb_fetch_clean(&tables->assignments);
        qb_fetch_clean(&tables->dimensions);
    }
    if (!(op->result_type & EXT_TYPE_UNUSED) || op->op1_type != IS_VAR ||
        op->extended_value == ZEND_ASSIGN_DIM || op->extended_value == ZEND_ASSIGN_OBJ)
        return;
    zend_op *f = qb_definition(defs, op_array, op->op1_type, op->op1);
    if (!f || (f->opcode != ZEND_FETCH_W && f->opcode != ZEND_FETCH_RW) ||
        !qb_is_named_fetch(op_array, f))
        return;
    uint len;
    bool has_class;
    char *key = qb_fetch_key(f, op_array, defs, &len, &has_class);
    if (!key) return;
    zend_hash_update(&qb_ready_tables(tables)->assignments, key, len, &op, sizeof(zend_op *),
                     nullptr);
    efree(key);
}

// 3. A read of a variable just assigned: the assignment's result is the value.
static void qb_reuse_assignment(zend_op *op, zend_op_array *op_array, qb_defs *defs,
                                const char *temporaries, HashTable *assignments) {
    int t = qb_temporary(op_array, op->result_type & ~EXT_TYPE_UNUSED, op->result);
    if (t < 0 || temporaries[t] || !qb_is_named_fetch(op_array, op)) return;
    uint len;
    bool has_class;
    char *key = qb_fetch_key(op, op_array, defs, &len, &has_class);
    if (!key) return;
    zend_op **found;
    if (zend_hash_find(assignments, key, len, (void **)&found) == SUCCESS) {
        zend_op *a = *found;
        a->result = op->result;
        a->result_type = op->result_type & ~EXT_TYPE_UNUSED;
        defs->at[t] = a;
        zend_hash_del(assignments, key, len);
        qb_make_nop(op);
    }
    efree(key);
}

// The variable behind an earlier array read E surely exists: E's container was fetched
// for writing or assigned. Then fetching it again reports nothing that the reuse would
// swallow.
static bool qb_container_exists(const zend_op *e, zend_op_array *op_array, qb_defs *defs) {
    zend_op *c = qb_definition(defs, op_array, e->op1_type, e->op1);
    if (!c) return false;
    return qb_is_assignment(c->opcode) || c->opcode == ZEND_FETCH_W || c->opcode == ZEND_FETCH_RW;
}

// 4. A second array read from the same named variable reads from the container that the
// first one fetched; the first keeps it alive with ZEND_FETCH_ADD_LOCK.
static void qb_reuse_container(zend_op *op, zend_op_array *op_array, qb_defs *defs,
                               qb_fetch_tables *tables) {
    if (op->extended_value == ZEND_FETCH_ADD_LOCK || op->op1_type != IS_VAR) return;
    zend_op *own = qb_definition(defs, op_array, op->op1_type, op->op1);
    if (!own) return;
    zend_op *r = own;
    while (qb_is_assignment(r->opcode) && r->op1_type == IS_VAR) {
        zend_op *next = qb_definition(defs, op_array, r->op1_type, r->op1);
        if (!next) break;
        r = next;
    }
    if ((r->opcode != ZEND_FETCH_R && r->opcode != ZEND_FETCH_W && r->opcode != ZEND_FETCH_RW) ||
        !qb_is_named_fetch(op_array, r))
        return;
    uint len;
    bool has_class;
    char *key = qb_fetch_key(r, op_array, defs, &len, &has_class);
    if (!key) return;
    HashTable *dimensions = &qb_ready_tables(tables)->dimensions;
    zend_op **found;
    if (zend_hash_find(dimensions, key, len, (void **)&found) != SUCCESS) {
        zend_hash_update(dimensions, key, len, &op, sizeof(zend_op *), nullptr);
        efree(key);
        return;
    }
    zend_op *e = *found;
    // The fetch that goes must be this read's own container fetch: one reached through
    // an assignment is where that assignment writes. And it must not be the one to tell
    // of an undefined variable: a static member (undeclared ones end the script at the
    // first fetch), an auto-global, or a variable the first read's fetch made.
    bool quiet = has_class || qb_is_auto_global(qb_literal(op_array, r->op1)) ||
                 r->opcode != ZEND_FETCH_R || qb_container_exists(e, op_array, defs);
    if (r == own && quiet && e->opcode == ZEND_FETCH_DIM_R && e->op1_type == IS_VAR) {
        e->extended_value = ZEND_FETCH_ADD_LOCK;
        zend_hash_update(dimensions, key, len, &op, sizeof(zend_op *), nullptr);
        int t = qb_temporary(op_array, r->result_type & ~EXT_TYPE_UNUSED, r->result);
        if (t >= 0) defs->at[t] = nullptr;
        qb_make_nop(r);
        op->op1_type = e->op1_type;
        op->op1 = e->op1;
    }
    efree(key);
}

// The tables are made when the pass first has a key to look up or record, and emptied at
// the end of every block: an empty table answers nothing and has nothing to forget, so
// until then an assignment or a call has nothing to make them forget.
static qb_fetch_tables *qb_ready_tables(qb_fetch_tables *t) {
    if (!t->ready) {
        zend_hash_init(&t->assignments, 8, nullptr, nullptr, 0);
        zend_hash_init(&t->dimensions, 8, nullptr, nullptr, 0);
        t->ready = true;
    }
    return t;
}

void qb_forget_fetches(qb_fetch_tables *t) {
    if (!t->ready) return;
    qb_fetch_clean(&t->assignments);
    qb_fetch_clean(&t->dimensions);
}

void qb_release_fetch_tables(qb_fetch_tables *t) {
    if (!t->ready) return;
    zend_hash_destroy(&t->assignments);
    zend_hash_destroy(&t->dimensions);
    t->ready = false;
}

void qb_reuse_fetches(zend_op *op, zend_op_array *op_array, qb_defs *defs,
                      const char *temporaries, qb_fetch_tables *tables) {
    // Every opcode named here is in qb_fetch_opcode too.
    switch (op->opcode) {
        case ZEND_ASSIGN_ADD: case ZEND_ASSIGN_SUB: case ZEND_ASSIGN_MUL: case ZEND_ASSIGN_DIV:
        case ZEND_ASSIGN_MOD: case ZEND_ASSIGN_SL: case ZEND_ASSIGN_SR: case ZEND_ASSIGN_CONCAT:
        case ZEND_ASSIGN_BW_OR: case ZEND_ASSIGN_BW_AND: case ZEND_ASSIGN_BW_XOR:
        case ZEND_PRE_INC: case ZEND_PRE_DEC: case ZEND_ASSIGN: case ZEND_ASSIGN_REF:
            qb_record_assignment(op, op_array, defs, tables);
            return;
        case ZEND_POST_INC: case ZEND_POST_DEC: case ZEND_DO_FCALL: case ZEND_DO_FCALL_BY_NAME:
        case ZEND_INCLUDE_OR_EVAL: case ZEND_UNSET_VAR: case ZEND_UNSET_DIM: case ZEND_UNSET_OBJ:
        case ZEND_ASSIGN_OBJ: case ZEND_ASSIGN_DIM:
            if (!tables->ready) return;
            qb_fetch_clean(&tables->assignments);
            qb_fetch_clean(&tables->dimensions);
            return;
        case ZEND_FETCH_R:
        case ZEND_FETCH_IS:
            // no assignment to take the value of
            if (!tables->ready || !tables->assignments.nNumOfElements) return;
            qb_reuse_assignment(op, op_array, defs, temporaries, &tables->assignments);
            return;
        case ZEND_FETCH_DIM_R:
            qb_reuse_container(op, op_array, defs, tables);
            return;
        default:
            return;
    }
}
