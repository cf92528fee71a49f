// Writing the optimized code back: the kept blocks packed to the front of the opcode
// array with every jump operand taken from the block graph, the try/catch and loop tables
// carried over to the new opline numbers, and the temporaries renumbered densely so that
// values whose lifetimes do not overlap share a slot.
//
// The opcode array is never reallocated here: PHP's pass_two, which goes on when the
// handler returns, trims it to the new `last`. Until then the slots past `last` are
// fillers.
#if defined(_WIN32)
#include <malloc.h>   // alloca
#else
#include <alloca.h>
#endif
#include <cstring>

#include "optimizer/optimizer.h"

// Scratch arrays up to 0x8000 bytes live on the caller's stack (alloca); larger ones on
// the request heap. A macro, because an alloca belongs to the frame that calls it.
#define QB_SCRATCH_LIMIT 0x8000
#define QB_SCRATCH(type, count, heap)                                                        \
    ((heap) = (sizeof(type) * (size_t)(count) > QB_SCRATCH_LIMIT),                           \
     (type *)((heap) ? emalloc(sizeof(type) * (size_t)(count))                              \
                     : alloca(sizeof(type) * (size_t)(count) + 1)))

static void qb_make_filler(zend_op *op) {
    op->opcode = ZEND_NOP;
    op->op1_type = IS_UNUSED;
    op->op2_type = IS_UNUSED;
    op->result_type = IS_UNUSED;
}

// ---- emission -------------------------------------------------------------------------

void qb_emit_blocks(zend_op_array *op_array, qb_block *entry) {
    zend_op *ops = op_array->opcodes;
    zend_uint old_last = op_array->last;
    qb_block *blocks = entry;   // the entry block is entry 0 of the block array
    zend_op *d = ops;

    for (qb_block *b = entry; b; b = b->next) {
        if (!b->reachable) continue;
        // Blocks move down, so a copy from the front never overwrites what it has yet
        // to copy; most blocks are a few oplines, for which a call would cost more.
        if (b->start != d) {
            if (b->len <= 4) {
                for (int32_t i = 0; i < b->len; i++) d[i] = b->start[i];
            } else {
                memmove(d, b->start, sizeof(zend_op) * b->len);
            }
        }
        b->start = d;
        d += b->len;
    }
    op_array->last = (zend_uint)(d - ops);
    for (zend_op *f = d; f < ops + old_last; f++) qb_make_filler(f);
    // A jump to the end of the code (never from PHP's compiler) still lands at the end.
    if (blocks[old_last].start) blocks[old_last].start = d;

    for (qb_block *b = entry; b; b = b->next) {
        if (!b->reachable || b->len == 0) continue;
        zend_op *l = &b->start[b->len - 1];
        if (b->op1_target) l->op1.opline_num = (zend_uint)(b->op1_target->start - ops);
        if (b->op2_target) l->op2.opline_num = (zend_uint)(b->op2_target->start - ops);
        if (b->ext_target) l->extended_value = (ulong)(b->ext_target->start - ops);
    }

    // A try region or its catch block that is gone takes its element with it.
    int kept = 0;
    for (int i = 0; i < op_array->last_try_catch; i++) {
        zend_try_catch_element *tc = &op_array->try_catch_array[i];
        qb_block *t = &blocks[tc->try_op], *c = &blocks[tc->catch_op];
        if (!t->reachable || !c->reachable) continue;
        zend_try_catch_element moved = {(zend_uint)(t->start - ops), (zend_uint)(c->start - ops)};
        op_array->try_catch_array[kept++] = moved;
    }
    if (kept == op_array->last_try_catch) return;
    zend_try_catch_element *shrunk = nullptr;
    if (kept > 0) {
        shrunk = (zend_try_catch_element *)emalloc(sizeof(zend_try_catch_element) * kept);
        memcpy(shrunk, op_array->try_catch_array, sizeof(zend_try_catch_element) * kept);
    }
    efree(op_array->try_catch_array);
    op_array->try_catch_array = shrunk;
    op_array->last_try_catch = kept;
}

// ---- the loop table -------------------------------------------------------------------
//
// Resolved breaks and continues no longer read brk_cont_array, but the executor still
// does: on an exception it frees the variable of every switch and foreach that the
// throwing opline lies in (start <= opline < brk), taking the variable from the
// SWITCH_FREE or FREE at `brk`, and a goto out of loops frees through the same oplines.
// So the numbers must follow the oplines. Every opline carries its original number (plus
// one) in `handler` through the passes; after emission the numbers are read back.
// `handler` is free until then: PHP's pass_two fills it for every opline after the
// handler returns.

void qb_mark_oplines(zend_op_array *op_array) {
    for (zend_uint i = 0; i < op_array->last; i++)
        op_array->opcodes[i].handler = (opcode_handler_t)(uintptr_t)(i + 1);
}

// The original number that opline i carries, or -1 for an opline that a pass made from
// nothing.
static long qb_original_number(const zend_op *op, zend_uint old_last) {
    uintptr_t mark = (uintptr_t)op->handler;
    if (mark == 0 || mark > old_last) return -1;
    return (long)mark - 1;
}

static bool qb_frees_loop_variable(const zend_op *op) {
    return op->opcode == ZEND_SWITCH_FREE || op->opcode == ZEND_FREE;
}

// Every element of the loop table to its new numbers; `renumber` gives the new number of
// an original opline: the first kept opline of the original order at or after it, `last`
// when none is.
template <typename Renumber>
static void qb_renumber_elements(zend_op_array *op_array, zend_uint old_last, Renumber renumber) {
    zend_op *ops = op_array->opcodes;
    zend_uint last = op_array->last;
    for (int i = 0; i < op_array->last_brk_cont; i++) {
        zend_brk_cont_element *el = &op_array->brk_cont_array[i];
        if (el->start >= 0) el->start = (int)renumber(el->start);
        long cont = renumber(el->cont);
        el->cont = (int)(cont < (long)last ? cont : (long)last - 1);
        long brk = renumber(el->brk);
        if (brk < (long)last && qb_original_number(&ops[brk], old_last) == el->brk) {
            el->brk = (int)brk;
            continue;
        }
        // The opline at `brk` is gone. Whatever now stands there must not be taken for
        // this loop's SWITCH_FREE or FREE (it would free another value): the first opline
        // from there on, or else before, that frees nothing. The loop's own variable is
        // then not freed on an exception, which costs memory but nothing else.
        long harmless = -1;
        for (long k = brk; k < (long)last && harmless < 0; k++)
            if (!qb_frees_loop_variable(&ops[k])) harmless = k;
        for (long k = (brk < (long)last ? brk : (long)last) - 1; k >= 0 && harmless < 0; k--)
            if (!qb_frees_loop_variable(&ops[k])) harmless = k;
        el->brk = (int)(harmless >= 0 ? harmless : (long)last - 1);
    }
}

void qb_renumber_brk_cont(zend_op_array *op_array, zend_uint old_last, bool in_order) {
    if (op_array->last_brk_cont <= 0 || op_array->last == 0) return;
    zend_op *ops = op_array->opcodes;
    zend_uint last = op_array->last;

    // Most often every opline kept its mark and the marks increase all along (always when
    // no pass copied an opline, which the caller may say): then the run below is every
    // position, and the new number of original opline p is the first position whose mark
    // is p or more, found in the code itself.
    bool every = true;
    for (zend_uint i = 0, previous = 0; i < last && every && !in_order; i++) {
        uintptr_t mark = (uintptr_t)ops[i].handler;   // the original number plus one
        every = mark > previous && mark <= old_last;
        previous = (zend_uint)mark;
    }
    if (every) {
        auto renumber = [&](long p) -> long {
            zend_uint lo = 0, hi = last;
            while (lo < hi) {
                zend_uint mid = (lo + hi) / 2;
                if ((long)(uintptr_t)ops[mid].handler - 1 < p) lo = mid + 1; else hi = mid;
            }
            return (long)lo;
        };
        qb_renumber_elements(op_array, old_last, renumber);
        return;
    }

    // The kept oplines keep their order, except copies (a return copied over a jump that
    // led to it): the longest run of positions whose original numbers increase is the
    // code in its original order, and the copies fall outside it.
    bool heap_tail, heap_pos, heap_prev;
    long *tail = QB_SCRATCH(long, last, heap_tail);      // tail[k]: position ending a run of k+1
    long *pos = QB_SCRATCH(long, last, heap_pos);        // positions of the run, in order
    long *prev = QB_SCRATCH(long, last, heap_prev);
    long runs = 0;
    // Most often nothing was copied and the marks increase all along: then the run is
    // every marked opline, as the search below would find too.
    long previous = -1;
    bool increasing = true;
    for (zend_uint i = 0; i < last && increasing; i++) {
        long n = qb_original_number(&ops[i], old_last);
        if (n < 0) continue;
        if (n <= previous) increasing = false;
        previous = n;
        pos[runs++] = (long)i;
    }
    if (!increasing) {
        runs = 0;
        for (zend_uint i = 0; i < last; i++) {
            long n = qb_original_number(&ops[i], old_last);
            if (n < 0) continue;
            long lo = 0, hi = runs;
            while (lo < hi) {
                long mid = (lo + hi) / 2;
                if (qb_original_number(&ops[tail[mid]], old_last) < n) lo = mid + 1; else hi = mid;
            }
            prev[i] = lo > 0 ? tail[lo - 1] : -1;
            tail[lo] = (long)i;
            if (lo == runs) runs++;
        }
        for (long k = runs - 1, i = runs > 0 ? tail[runs - 1] : -1; k >= 0; k--, i = prev[i])
            pos[k] = i;
    }

    // The new number of original opline p: the first kept opline of the run at or after
    // it; `last` when none is.
    auto renumber = [&](long p) -> long {
        long lo = 0, hi = runs;
        while (lo < hi) {
            long mid = (lo + hi) / 2;
            if (qb_original_number(&ops[pos[mid]], old_last) < p) lo = mid + 1; else hi = mid;
        }
        return lo < runs ? pos[lo] : (long)last;
    };

    qb_renumber_elements(op_array, old_last, renumber);

    if (heap_prev) efree(prev);
    if (heap_pos) efree(pos);
    if (heap_tail) efree(tail);
}

// ---- temporaries ----------------------------------------------------------------------

struct qb_slots {
    int32_t *map;      // new slot of old temporary i, -1 for none
    char *taken;       // slot holds a live value
    const char *cross; // the temporaries map: the value crosses a block boundary
    zend_uint T;
    zend_uint count;   // slots handed out at least once: they are 0 .. count - 1, the new T
    zend_uint first_free;    // every slot below it is taken
    int32_t *local;          // temporaries of the block's own values given a slot since
    zend_uint local_count;   // the block began (one given a slot twice is here twice),
    bool local_overflow;     // unless there were more than T of them
    zend_uint live_local;    // values that cross no block boundary holding a slot
};

// A value that crosses blocks gets a slot that nothing else ever used, since its
// lifetime is not known block by block; any other takes the lowest free slot. A taken
// slot was always handed out, so the lowest slot never handed out is also free: the
// slots handed out are always those below `count`, and the next one is `count`.
// t has no slot: it gets one.
static QB_ALWAYS_INLINE zend_uint qb_assign_slot(qb_slots *s, zend_uint t) {
    zend_uint slot;
    if (s->cross[t]) {
        slot = s->count;
    } else {
        slot = s->first_free;
        while (slot < s->T && s->taken[slot]) slot++;
        s->first_free = slot;
        if (s->local_count < s->T) s->local[s->local_count++] = (int32_t)t;
        else s->local_overflow = true;
        s->live_local++;
    }
    // There are never more values at once than temporaries, so a slot is free.
    if (slot >= s->T) slot = s->T - 1;
    s->taken[slot] = 1;
    s->map[t] = (int32_t)slot;
    if (s->count < slot + 1) s->count = slot + 1;
    return slot;
}

// The slot of t: from the map when t has one (the second sight of a value, its birth,
// most often; a slot in the map was always handed out), else a new one.
static inline zend_uint qb_slot_of(qb_slots *s, zend_uint t) {
    int32_t slot = s->map[t];
    if (slot != -1) return (zend_uint)slot;
    return qb_assign_slot(s, t);
}

// Only values that cross no block boundary are ever released.
static void qb_release_slot(qb_slots *s, zend_uint t) {
    zend_uint slot = (zend_uint)s->map[t];
    s->taken[slot] = 0;
    s->map[t] = -1;
    if (slot < s->first_free) s->first_free = slot;
    s->live_local--;
}

// A new block: the values of the last one that do not cross blocks are dead. Most are
// released at their birth already, and then the list is not looked through.
static void qb_release_block_values(qb_slots *s) {
    if (s->live_local > 0 && s->local_overflow) {
        for (zend_uint t = 0; t < s->T; t++)
            if (!s->cross[t] && s->map[t] != -1) qb_release_slot(s, t);
    } else if (s->live_local > 0) {
        for (zend_uint i = 0; i < s->local_count; i++)
            if (s->map[s->local[i]] != -1) qb_release_slot(s, (zend_uint)s->local[i]);
    }
    s->local_count = 0;
    s->local_overflow = false;
}

static zend_uint qb_temp_index(zend_uint var) { return var / (zend_uint)sizeof(temp_variable); }
static zend_uint qb_temp_var(zend_uint slot) { return slot * (zend_uint)sizeof(temp_variable); }

// Renumbers one operand that names a temporary; one outside the op_array's count (never
// from PHP's compiler) is left alone rather than indexed.
static QB_ALWAYS_INLINE bool qb_renumber(qb_slots *s, zend_uint *var) {
    zend_uint t = qb_temp_index(*var);
    if (t >= s->T) return false;
    *var = qb_temp_var(qb_slot_of(s, t));
    return true;
}

void qb_reassign_temporaries(zend_op_array *op_array, qb_block *entry, char *temporaries) {
    zend_uint T = op_array->T;
    bool heap_map = false, heap_taken = false, heap_local = false;
    qb_slots s;
    zend_uint n = T ? T : 1;   // no scratch array is empty
    s.map = QB_SCRATCH(int32_t, n, heap_map);
    s.taken = QB_SCRATCH(char, n, heap_taken);
    s.local = QB_SCRATCH(int32_t, n, heap_local);
    for (zend_uint i = 0; i < n; i++) s.map[i] = -1;
    memset(s.taken, 0, n);
    s.cross = temporaries;
    s.T = T;
    s.count = 0;
    s.first_free = 0;
    s.local_count = 0;
    s.local_overflow = false;
    s.live_local = 0;

    zend_op *ops = op_array->opcodes;
    zend_op *chain_last = nullptr;   // the last delayed declaration linked so far
    op_array->early_binding = (zend_uint)-1;

    for (qb_block *b = entry; b; b = b->next) {
        if (!b->reachable || b->len == 0) continue;
        qb_release_block_values(&s);
        zend_op *block_first = nullptr, *block_last = nullptr, *next_delayed = nullptr;
        for (zend_op *op = b->start + b->len - 1; op >= b->start; op--) {
            // Walking backwards, a value is read before the walk meets its birth.
            if (op->opcode == ZEND_DO_FCALL_BY_NAME && op->op1_type == IS_CONST) {
                op->op1_type = IS_UNUSED;
            } else if (op->op1_type & (IS_VAR | IS_TMP_VAR)) {   // one of the five bits
                if (op->opcode == ZEND_DO_FCALL_BY_NAME) {
                    zend_uint t = qb_temp_index(op->op1.var);
                    if (t < T) qb_slot_of(&s, t);
                    op->op1_type = IS_UNUSED;
                } else {
                    qb_renumber(&s, &op->op1.var);
                }
            }
            if (op->op2_type & (IS_VAR | IS_TMP_VAR)) qb_renumber(&s, &op->op2.var);
            if (op->opcode == ZEND_DECLARE_INHERITED_CLASS_DELAYED) {
                zend_uint var = (zend_uint)op->extended_value;
                if (qb_renumber(&s, &var)) op->extended_value = var;
                op->result.opline_num = next_delayed ? (zend_uint)(next_delayed - ops) : (zend_uint)-1;
                next_delayed = op;
                block_first = op;
                if (!block_last) block_last = op;
            }
            if (op->opcode == ZEND_DECLARE_INHERITED_CLASS) {
                zend_uint var = (zend_uint)op->extended_value;
                if (qb_renumber(&s, &var)) op->extended_value = var;
            }
            if (op->result_type & (IS_TMP_VAR | IS_VAR)) {
                zend_uint t = qb_temp_index(op->result.var);
                if (!qb_renumber(&s, &op->result.var)) continue;
                bool keep;
                if (op->opcode != ZEND_RECV && op->opcode != ZEND_RECV_INIT &&
                    (op->result_type & IS_VAR) && (op->result_type & EXT_TYPE_UNUSED)) {
                    keep = false;   // never read: free again at once
                } else {
                    // Born here, unless it is also read here (an accumulating string or
                    // array) or lives across blocks.
                    keep = (op->op1_type == op->result_type && op->op1.var == op->result.var) ||
                           (op->op2_type == op->result_type && op->op2.var == op->result.var) ||
                           temporaries[t] || op->opcode == ZEND_ADD_ARRAY_ELEMENT;
                }
                // A released value forgets its slot too: should the block define the
                // same temporary once more before this, that earlier value is another
                // lifetime and must not be put back in a slot that someone took since.
                if (!keep) qb_release_slot(&s, t);
            }
        }
        if (block_first) {
            if (chain_last)
                chain_last->result.opline_num = (zend_uint)(block_first - ops);
            else
                op_array->early_binding = (zend_uint)(block_first - ops);
            chain_last = block_last;
        }
    }
    op_array->T = s.count;

    if (heap_local) efree(s.local);
    if (heap_taken) efree(s.taken);
    if (heap_map) efree(s.map);
}
