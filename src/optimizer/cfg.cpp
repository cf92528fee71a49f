// Basic blocks of one op_array, their successor links, predecessor lists and
// reachability.
//
// The blocks live in one array with an entry per opline number (plus a spare entry for a
// target equal to `last`), so the block at a jump target is found by indexing; an entry
// whose `start` is null begins no block. Building the blocks also cleans up what the
// passes must be able to trust: operand types are normalized from the opcode table, and
// every break and continue whose loop is known at compile time becomes a plain jump, so
// that no later pass has to follow brk_cont_array.
//
// The walks over the graph (predecessor building, reachability) use an explicit stack
// rather than recursion: a long function has thousands of blocks in one chain of
// fall-throughs, and the handler already runs deep inside PHP's compiler.
#include <assert.h>
#include <cstring>

#include "optimizer/optimizer.h"

// ---- building -------------------------------------------------------------------------

// What the builder does to an opline of each opcode, derived once from the opcode table
// and the builder's own switch, so that its walk asks one byte per opline. Operand types
// come from the table: what it calls unused becomes IS_UNUSED, and the operands that
// hold a class become IS_VAR, whatever the compiler left there.
enum {
    QB_BUILD_OP1_UNUSED = 1,
    QB_BUILD_OP2_VAR = 2,
    QB_BUILD_OP2_UNUSED = 4,
    QB_BUILD_OP2_CLASS = 8,        // a class when extended_value says a static member
    QB_BUILD_RESULT_VAR = 16,
    QB_BUILD_RESULT_UNUSED = 32,
    QB_BUILD_LOOK = 64,            // ends a block, names a target or has its own rule
};

static bool qb_build_looks_at(zend_uchar opcode) {
    switch (opcode) {
        case ZEND_RETURN: case ZEND_EXIT: case ZEND_RETURN_BY_REF:
        case ZEND_JMP: case ZEND_GOTO: case ZEND_JMPZNZ:
        case ZEND_JMPZ: case ZEND_JMPNZ: case ZEND_JMPZ_EX: case ZEND_JMPNZ_EX:
        case ZEND_NEW: case ZEND_FE_RESET: case ZEND_FE_FETCH: case ZEND_JMP_SET:
        case ZEND_JMP_SET_VAR:
        case ZEND_BRK: case ZEND_CONT:
        case ZEND_CATCH:
        case ZEND_THROW:
        case ZEND_UNSET_VAR: case ZEND_UNSET_DIM: case ZEND_UNSET_OBJ:
            return true;
    }
    return false;
}

struct qb_build_table {
    uint8_t of[256];
    qb_build_table() {
        for (unsigned i = 0; i < 256; i++) {
            zend_uchar opcode = (zend_uchar)i;
            const qb_op_info *info = qb_op_info_get(opcode);
            unsigned a = qb_build_looks_at(opcode) ? QB_BUILD_LOOK : 0;
            if (info) {
                if (qb_op_info_op1(*info) == 0xF) a |= QB_BUILD_OP1_UNUSED;
                switch (qb_op_info_op2(*info)) {
                    case 0x7: a |= QB_BUILD_OP2_VAR; break;
                    case 0xF: a |= QB_BUILD_OP2_UNUSED; break;
                    case 0x2: a |= QB_BUILD_OP2_CLASS; break;
                }
                switch (qb_op_info_result(*info)) {
                    case 0x1: a |= QB_BUILD_RESULT_VAR; break;
                    case 0xF:
                        // The one row that calls a written result unused: the executor
                        // puts the new closure into result.var whatever result_type says,
                        // and the instruction that reads it names that temporary, so the
                        // two must keep being renumbered together.
                        if (opcode != ZEND_DECLARE_LAMBDA_FUNCTION) a |= QB_BUILD_RESULT_UNUSED;
                        break;
                }
            }
            of[i] = (uint8_t)a;
        }
    }
};

// Made when the library is loaded (the opcode table it reads is constant data), rather
// than guarded at every build.
static const qb_build_table qb_build_table_of;

static inline const uint8_t *qb_build_actions() { return qb_build_table_of.of; }

struct qb_builder {
    zend_op_array *op_array;
    qb_block *blocks;
    int failed;
};

// Opline number `n` begins a block. A number outside the array (only hand-made code has
// one) cannot be indexed: the build is refused instead.
static void qb_begin_block(qb_builder *b, zend_uint n) {
    if (n > b->op_array->last) {
        b->failed = 1;
        return;
    }
    b->blocks[n].start = b->op_array->opcodes + n;
}

// A break or continue whose loop is known at compile time becomes a jump to the loop's
// exit or continue point; extended_value keeps the former opcode so that the jump pass
// can tell these jumps from the others.
static void qb_resolve_brk_cont(qb_builder *b, zend_op *op, zend_uint n) {
    zend_op_array *op_array = b->op_array;
    if ((int)op->op1.opline_num == -1) {
        // No loop around it at all: PHP reports the error when it runs; the instruction
        // stays, ending its block.
        qb_begin_block(b, n + 1);
        return;
    }
    if (op->op2_type != IS_CONST || op->op2.constant >= (zend_uint)op_array->last_literal ||
        Z_TYPE(op_array->literals[op->op2.constant].constant) != IS_LONG) {
        qb_begin_block(b, n + 1);
        b->failed = 1;
        return;
    }
    long level = Z_LVAL(op_array->literals[op->op2.constant].constant);
    int index = (int)op->op1.opline_num;
    zend_brk_cont_element *element = nullptr;
    do {
        // More levels than loops around it: PHP's own error at run time, which a
        // resolved jump would lose.
        if (index < 0 || index >= op_array->last_brk_cont) {
            qb_begin_block(b, n + 1);
            b->failed = 1;
            return;
        }
        element = &op_array->brk_cont_array[index];
        // Leaving a loop on the way out (not the last one, whose exit the jump reaches)
        // frees what it holds, a foreach's array or a switch's value: the executor does
        // that for a break or continue of several levels, a plain jump would not. Such
        // code is left to the executor.
        if (level > 1 && element->brk >= 0 && element->brk < (int)op_array->last) {
            zend_uchar at_exit = op_array->opcodes[element->brk].opcode;
            if (at_exit == ZEND_SWITCH_FREE || at_exit == ZEND_FREE) {
                qb_begin_block(b, n + 1);
                b->failed = 1;
                return;
            }
        }
        level--;
        index = element->parent;
    } while (level > 0);

    zend_uchar former = op->opcode;
    op->opcode = ZEND_JMP;
    op->op1.opline_num = former == ZEND_BRK ? element->brk : element->cont;
    op->op2_type = IS_UNUSED;
    op->extended_value = former;
    qb_begin_block(b, op->op1.opline_num);
    qb_begin_block(b, n + 1);
}

// Oplines whose last operand names a jump target that emission must rewrite.
static bool qb_has_jump_operand(zend_uchar opcode) {
    switch (opcode) {
        case ZEND_JMP: case ZEND_GOTO: case ZEND_JMPZ: case ZEND_JMPNZ: case ZEND_JMPZNZ:
        case ZEND_JMPZ_EX: case ZEND_JMPNZ_EX: case ZEND_JMP_SET: case ZEND_JMP_SET_VAR:
        case ZEND_NEW: case ZEND_FE_RESET: case ZEND_FE_FETCH: case ZEND_CATCH:
            return true;
    }
    return false;
}

// A try region is kept alive through the block at its try_op, on the assumption that
// the region is entered there. A goto from outside into the middle of a region (PHP 5.4
// allows it) breaks that assumption: such code is not optimized.
static bool qb_lands_inside_try(zend_op_array *op_array, zend_uint from, zend_uint target) {
    for (int i = 0; i < op_array->last_try_catch; i++) {
        zend_try_catch_element *tc = &op_array->try_catch_array[i];
        bool from_inside = tc->try_op <= from && from < tc->catch_op;
        if (tc->try_op < target && target < tc->catch_op && !from_inside) return true;
    }
    return false;
}

static bool qb_jumps_into_try(zend_op_array *op_array) {
    if (op_array->last_try_catch == 0) return false;
    for (zend_uint n = 0; n < op_array->last; n++) {
        zend_op *op = &op_array->opcodes[n];
        switch (op->opcode) {
            case ZEND_JMP: case ZEND_GOTO:
                if (qb_lands_inside_try(op_array, n, op->op1.opline_num)) return true;
                break;
            case ZEND_JMPZNZ:
                if (qb_lands_inside_try(op_array, n, (zend_uint)op->extended_value)) return true;
                if (qb_lands_inside_try(op_array, n, op->op2.opline_num)) return true;
                break;
            case ZEND_JMPZ: case ZEND_JMPNZ: case ZEND_JMPZ_EX: case ZEND_JMPNZ_EX:
            case ZEND_NEW: case ZEND_FE_RESET: case ZEND_FE_FETCH: case ZEND_JMP_SET:
            case ZEND_JMP_SET_VAR:
                if (qb_lands_inside_try(op_array, n, op->op2.opline_num)) return true;
                break;
            case ZEND_CATCH:
                if (qb_lands_inside_try(op_array, n, (zend_uint)op->extended_value)) return true;
                break;
        }
    }
    return false;
}

// The catch block that a return, an exit or an unresolved break inside a try region
// leads to: the innermost try region around opline j (the smallest catch_op).
static qb_block *qb_innermost_catch(zend_op_array *op_array, qb_block *blocks, zend_uint j) {
    zend_uint best = 0;
    bool found = false;
    for (int i = 0; i < op_array->last_try_catch; i++) {
        zend_try_catch_element *tc = &op_array->try_catch_array[i];
        if (tc->try_op <= j && j < tc->catch_op && (!found || tc->catch_op < best)) {
            best = tc->catch_op;
            found = true;
        }
    }
    return found ? &blocks[best] : nullptr;
}

// Sets the successors of block s, which ends at opline j; q is the block that follows.
static void qb_link_block(zend_op_array *op_array, qb_block *blocks, qb_block *s, zend_uint j,
                          qb_block *q) {
    zend_op *ops = op_array->opcodes;
    zend_op *l = &ops[j];
    switch (l->opcode) {
        case ZEND_JMP:
            s->op1_target = &blocks[l->op1.opline_num];
            // The jump over a catch block into which the try region still falls: the
            // catch must stay reachable although only the exception leads there.
            if (j + 2 < op_array->last && ops[j + 1].opcode == ZEND_FETCH_CLASS &&
                ops[j + 2].opcode == ZEND_CATCH)
                s->fall_through = q;
            break;
        case ZEND_GOTO:
            s->op1_target = &blocks[l->op1.opline_num];
            s->fall_through = q;
            break;
        case ZEND_JMPZNZ:
            s->op2_target = &blocks[l->op2.opline_num];
            s->ext_target = &blocks[l->extended_value];
            break;
        case ZEND_JMPZ: case ZEND_JMPNZ: case ZEND_JMPZ_EX: case ZEND_JMPNZ_EX:
        case ZEND_NEW: case ZEND_FE_RESET: case ZEND_FE_FETCH: case ZEND_JMP_SET:
        case ZEND_JMP_SET_VAR:
            s->op2_target = &blocks[l->op2.opline_num];
            s->fall_through = q;
            break;
        case ZEND_BRK: case ZEND_CONT: case ZEND_RETURN: case ZEND_EXIT:
        case ZEND_RETURN_BY_REF: {
            // Leaving the function: what still runs is a catch around it, or the
            // function's final instruction (which keeps the final block alive).
            qb_block *c = qb_innermost_catch(op_array, blocks, j);
            s->fall_through = c ? c : &blocks[op_array->last - 1];
            break;
        }
        case ZEND_CATCH:
            s->ext_target = &blocks[l->extended_value];
            s->fall_through = q;
            break;
        case ZEND_THROW:
            if ((int)l->op2.opline_num != -1) s->op2_target = &blocks[l->op2.opline_num];
            s->fall_through = q;
            break;
        default:
            s->fall_through = q;
            break;
    }
}

int qb_build_blocks(zend_op_array *op_array, qb_block *blocks) {
    qb_builder b = {op_array, blocks, 0};
    zend_op *ops = op_array->opcodes;
    zend_uint last = op_array->last;

    for (int i = 0; i < op_array->last_try_catch; i++) {
        zend_try_catch_element *tc = &op_array->try_catch_array[i];
        if (tc->try_op > last || tc->catch_op > last) {
            b.failed = 1;
            continue;
        }
        qb_begin_block(&b, tc->try_op);
        qb_begin_block(&b, tc->catch_op);
        blocks[tc->try_op].no_merge = 1;
        blocks[tc->catch_op].no_merge = 1;
        // Two try statements that begin at one opline (one directly inside the other):
        // the try block leads to the inner catch, which PHP creates later. What the inner
        // catch does not take it throws on from its last CATCH, inside the outer region,
        // so the outer catch hangs on the inner one; both blocks never merge.
        qb_block *outer = blocks[tc->try_op].catch_target;
        blocks[tc->try_op].catch_target = &blocks[tc->catch_op];
        if (outer && outer != &blocks[tc->catch_op] && !blocks[tc->catch_op].catch_target)
            blocks[tc->catch_op].catch_target = outer;
    }
    blocks[0].start = ops;

    const uint8_t *actions = qb_build_actions();
    for (zend_uint n = 0; n < last; n++) {
        zend_op *op = &ops[n];
        unsigned a = actions[op->opcode];
        if (a & QB_BUILD_OP1_UNUSED) op->op1_type = IS_UNUSED;
        if (a & QB_BUILD_OP2_VAR) {
            op->op2_type = IS_VAR;
        } else if (a & QB_BUILD_OP2_UNUSED) {
            op->op2_type = IS_UNUSED;
        } else if ((a & QB_BUILD_OP2_CLASS) && op->extended_value == ZEND_FETCH_STATIC_MEMBER &&
                   op->op2_type != IS_CONST) {
            // unset() of a static member names its class in op2: a class fetched at run
            // time is a VAR, but a class named in the source stays a constant (its name,
            // which the executor looks up), and retyping a literal index as a VAR would
            // hand the executor a stray temporary.
            op->op2_type = IS_VAR;
        }
        if (a & QB_BUILD_RESULT_VAR) op->result_type = IS_VAR;
        else if (a & QB_BUILD_RESULT_UNUSED) op->result_type = IS_UNUSED;
        if (!(a & QB_BUILD_LOOK)) continue;
        switch (op->opcode) {
            // A call does not end a block: it falls through and jumps nowhere, so the
            // block after it would have it as its one predecessor and be merged back
            // by the first jump pass, only later than the rules of its last opline.
            case ZEND_RETURN: case ZEND_EXIT: case ZEND_RETURN_BY_REF:
                qb_begin_block(&b, n + 1);
                break;
            case ZEND_JMP: case ZEND_GOTO:
                qb_begin_block(&b, op->op1.opline_num);
                qb_begin_block(&b, n + 1);
                break;
            case ZEND_JMPZNZ:
                qb_begin_block(&b, op->extended_value);
                qb_begin_block(&b, op->op2.opline_num);
                qb_begin_block(&b, n + 1);
                break;
            case ZEND_JMPZ: case ZEND_JMPNZ: case ZEND_JMPZ_EX: case ZEND_JMPNZ_EX:
            case ZEND_NEW: case ZEND_FE_RESET: case ZEND_FE_FETCH: case ZEND_JMP_SET:
            case ZEND_JMP_SET_VAR:
                qb_begin_block(&b, n + 1);
                qb_begin_block(&b, op->op2.opline_num);
                break;
            case ZEND_BRK: case ZEND_CONT:
                qb_resolve_brk_cont(&b, op, n);
                break;
            case ZEND_CATCH:
                qb_begin_block(&b, op->extended_value);
                qb_begin_block(&b, n + 1);
                break;
            case ZEND_THROW:
                if ((int)op->op2.opline_num != -1) qb_begin_block(&b, op->op2.opline_num);
                qb_begin_block(&b, n + 1);
                break;
            case ZEND_UNSET_VAR: case ZEND_UNSET_DIM: case ZEND_UNSET_OBJ:
                op->result_type = IS_UNUSED;
                break;
        }
    }
    // The final block gets no successors, so a jump there could not be rewritten by
    // emission; PHP ends every op_array with a return, so only hand-made code is refused.
    if (last > 0 && qb_has_jump_operand(ops[last - 1].opcode)) b.failed = 1;
    if (!b.failed && qb_jumps_into_try(op_array)) b.failed = 1;
    if (b.failed) return 0;

    qb_block *s = &blocks[0];
    for (zend_uint j = 0; j + 1 < last; j++) {
        qb_block *q = &blocks[j + 1];
        if (!q->start) continue;
        s->len = (int32_t)(q->start - s->start);
        s->next = q;
        qb_link_block(op_array, blocks, s, j, q);
        s = q;
    }
    s->len = (int32_t)(last - (zend_uint)(s->start - ops));
    return 1;
}

// ---- predecessors and reachability ----------------------------------------------------

// Every walk takes the successor fields in one order: op1_target, op2_target,
// ext_target, catch_target, fall_through.

// A stack of frames that starts in place and moves to the request heap when it grows.
struct qb_walk_frame {
    qb_block *block;
    int next_successor;
};

struct qb_walk_stack {
    qb_walk_frame local[256];
    qb_walk_frame *frames;
    int count, capacity;
};

static void qb_walk_init(qb_walk_stack *st) {
    st->frames = st->local;
    st->count = 0;
    st->capacity = sizeof st->local / sizeof st->local[0];
}

static void qb_walk_grow(qb_walk_stack *st) {
    int capacity = st->capacity * 2;
    qb_walk_frame *grown = (qb_walk_frame *)emalloc(sizeof(qb_walk_frame) * capacity);
    memcpy(grown, st->frames, sizeof(qb_walk_frame) * st->count);
    if (st->frames != st->local) efree(st->frames);
    st->frames = grown;
    st->capacity = capacity;
}

static inline void qb_walk_push(qb_walk_stack *st, qb_block *b) {
    if (st->count == st->capacity) qb_walk_grow(st);
    st->frames[st->count].block = b;
    st->frames[st->count].next_successor = 0;
    st->count++;
}

static void qb_walk_done(qb_walk_stack *st) {
    if (st->frames != st->local) efree(st->frames);
}

static void qb_add_new_pred(qb_block *to, qb_block *from);

// Marks what the entry reaches, and as each block is marked it joins the lists of its
// successors. Each block is marked once, so it joins a list once unless two of its own
// fields lead to one block; the lists start empty (only blocks whose links were all
// taken down, or never made, are walked), so no list is searched. The order in which a
// list comes out is the walk's and means nothing: the passes ask of a list only whether
// it is empty or holds one block, and which.
void qb_build_preds(qb_block *entry) {
    if (!entry || entry->reachable) return;
    qb_walk_stack st;
    qb_walk_init(&st);
    qb_walk_push(&st, entry);
    while (st.count > 0) {
        qb_block *b = st.frames[--st.count].block;
        // Along the fall-throughs in this loop, the jump targets on the stack.
        while (b && !b->reachable) {
            b->reachable = 1;
            // The fields in walking order, each once; most blocks have only the last.
            qb_block *t;
            if ((t = b->op1_target)) {
                qb_add_new_pred(t, b);
                if (!t->reachable) qb_walk_push(&st, t);
            }
            if ((t = b->op2_target) && t != b->op1_target) {
                qb_add_new_pred(t, b);
                if (!t->reachable) qb_walk_push(&st, t);
            }
            if ((t = b->ext_target) && t != b->op1_target && t != b->op2_target) {
                qb_add_new_pred(t, b);
                if (!t->reachable) qb_walk_push(&st, t);
            }
            if ((t = b->catch_target) && t != b->op1_target && t != b->op2_target &&
                t != b->ext_target) {
                qb_add_new_pred(t, b);
                if (!t->reachable) qb_walk_push(&st, t);
            }
            qb_block *next = nullptr;
            if ((t = b->fall_through) && t != b->op1_target && t != b->op2_target &&
                t != b->ext_target && t != b->catch_target) {
                qb_add_new_pred(t, b);
                if (!t->reachable) next = t;
            }
            b = next;
        }
    }
    qb_walk_done(&st);
}

// Sets `mark` on every block reached from `entry`: along the fall-throughs in the inner
// loop, the jump targets on the stack.
static void qb_mark_from(qb_block *entry, uint8_t qb_block::*mark) {
    qb_walk_stack st;
    qb_walk_init(&st);
    if (entry) qb_walk_push(&st, entry);
    while (st.count > 0) {
        qb_block *b = st.frames[--st.count].block;
        while (b && !(b->*mark)) {
            b->*mark = 1;
            if (b->catch_target) qb_walk_push(&st, b->catch_target);
            if (b->ext_target) qb_walk_push(&st, b->ext_target);
            if (b->op2_target) qb_walk_push(&st, b->op2_target);
            if (b->op1_target) qb_walk_push(&st, b->op1_target);
            b = b->fall_through;
        }
    }
    qb_walk_done(&st);
}

void qb_mark_reachable(qb_block *entry) { qb_mark_from(entry, &qb_block::reachable); }

bool qb_chain_reachable(qb_block *entry) {
    qb_mark_from(entry, &qb_block::seen);
    for (qb_block *b = entry; b; b = b->next)
        if (!b->seen) return false;
    return true;
}

// Predecessor links come and go by the thousand in every pass (each iteration builds
// them all and takes them all down again), so they are kept on a free list of their own
// rather than asked of the heap one by one. The chunks are process memory, so a link
// stays valid from one request to the next; once no link is in use, qb_release_links
// keeps one chunk for the next op_array and gives back the others.
#define QB_LINK_CHUNK 1024

struct qb_link_chunk {
    qb_link_chunk *next;
    qb_block_link links[QB_LINK_CHUNK];
};

static qb_block_link *qb_free_links;   // links given back, for reuse
static qb_link_chunk *qb_link_chunks;  // newest first
static int qb_links_carved;            // links handed out of the newest chunk so far
static size_t qb_live_links;

static qb_block_link *qb_new_link() {
    qb_live_links++;
    if (qb_free_links) {
        qb_block_link *l = qb_free_links;
        qb_free_links = l->next;
        return l;
    }
    if (!qb_link_chunks || qb_links_carved == QB_LINK_CHUNK) {
        qb_link_chunk *c = (qb_link_chunk *)pemalloc(sizeof(qb_link_chunk), 1);
        c->next = qb_link_chunks;
        qb_link_chunks = c;
        qb_links_carved = 0;
    }
    return &qb_link_chunks->links[qb_links_carved++];
}

static void qb_free_link(qb_block_link *l) {
    l->next = qb_free_links;
    qb_free_links = l;
    qb_live_links--;
}

void qb_free_preds(qb_block *block) {
    while (block->preds) {
        qb_block_link *l = block->preds;
        block->preds = l->next;
        qb_free_link(l);
    }
}

size_t qb_links_in_use() { return qb_live_links; }

void qb_release_links() {
    if (qb_live_links || !qb_link_chunks) return;
    while (qb_link_chunks->next) {
        qb_link_chunk *older = qb_link_chunks->next;
        qb_link_chunks->next = older->next;
        pefree(older, 1);
    }
    qb_free_links = nullptr;
    qb_links_carved = 0;
}

static void qb_add_new_pred(qb_block *to, qb_block *from) {
    qb_block_link *l = qb_new_link();
    l->block = from;
    l->next = to->preds;
    to->preds = l;
}

void qb_drop_all_links() {
    qb_live_links = 0;
    qb_free_links = nullptr;
    qb_links_carved = 0;
    qb_release_links();
}

void qb_add_pred(qb_block *to, qb_block *from) {
    for (qb_block_link *l = to->preds; l; l = l->next)
        if (l->block == from) return;
    qb_block_link *l = qb_new_link();
    l->block = from;
    l->next = to->preds;
    to->preds = l;
}

void qb_replace_pred(qb_block *to, qb_block *from, qb_block *by) {
    assert(from != by);
    qb_block_link **at = nullptr;
    bool listed = false;
    for (qb_block_link **l = &to->preds; *l; l = &(*l)->next) {
        if ((*l)->block == from) at = l;
        else if ((*l)->block == by) listed = true;
    }
    if (!listed && !at) {
        qb_add_new_pred(to, by);
    } else if (at && !listed) {
        (*at)->block = by;   // the link changes hands
    } else if (at) {
        qb_block_link *gone = *at;
        *at = gone->next;
        qb_free_link(gone);
    }
}

static unsigned long qb_cut_count;

unsigned long qb_cuts() { return qb_cut_count; }

void qb_remove_pred(qb_block *to, qb_block *from) {
    for (qb_block_link **p = &to->preds; *p; p = &(*p)->next) {
        if ((*p)->block == from) {
            qb_block_link *gone = *p;
            *p = gone->next;
            qb_free_link(gone);
            if (to->preds) qb_cut_count++;
            return;
        }
    }
}

// ---- removing blocks ------------------------------------------------------------------

void qb_unlink_block(qb_block *block) {
    if (!block->reachable) return;
    block->reachable = 0;
    if (block->op1_target) qb_remove_pred(block->op1_target, block);
    if (block->op2_target) qb_remove_pred(block->op2_target, block);
    if (block->ext_target) qb_remove_pred(block->ext_target, block);
    if (block->catch_target) qb_remove_pred(block->catch_target, block);
    if (block->fall_through) qb_remove_pred(block->fall_through, block);
}

void qb_delete_block(qb_block *block) {
    qb_unlink_block(block);
    for (int32_t i = 0; i < block->len; i++) {
        zend_op *op = &block->start[i];
        op->opcode = ZEND_NOP;
        op->op1_type = IS_UNUSED;
        op->op2_type = IS_UNUSED;
        op->result_type = IS_UNUSED;
    }
    block->len = 0;
    block->reachable = 0;
}
