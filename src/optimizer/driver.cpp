// The op_array handler: PHP's pass_two calls it for every user op_array it finishes; for
// code compiled for the cache it cuts the op_array into blocks, runs two iterations of
// jump optimization and block-local rewriting (of the second, only what could still find
// something: see qb_iterate), drops the blocks that nothing reaches and writes the code
// back packed, with its temporaries renumbered.
//
// The passes want the op_array in numbered form (constants as literal indexes, jumps as
// opline numbers), which is what PHP hands an op_array handler. But pass_two also does
// work of its own that must happen first: it resolves forward gotos (which may turn into
// jumps or leave loops). So for code with a GOTO the handler runs pass_two itself, with
// the compiler options cleared (no extension handlers, hence no recursion, and no
// extended information), and then turns back into numbers every address that this
// pass_two wrote: the constants of op1 and op2, op1 of JMP and GOTO, op2 of JMPZ, JMPNZ,
// JMPZ_EX, JMPNZ_EX, JMP_SET and JMP_SET_VAR. The outer pass_two, which called the
// handler, then trims the arrays and converts the optimized code once more.
//
// The handler never fails visibly: code it cannot take (a break that names more loops
// than it is in, a target outside the code) is left in numbered form unoptimized.
#if defined(_WIN32)
#include <malloc.h>   // alloca
#else
#include <alloca.h>
#endif
#include <cstring>

#include "optimizer/optimizer.h"
#include "quillbramble.h"

#define QB_SCRATCH_LIMIT 0x8000

int qb_undo_pass_two(zend_op_array *op_array) {
    if (!(op_array->fn_flags & ZEND_ACC_DONE_PASS_TWO)) return 0;
    zend_op *ops = op_array->opcodes;
    char *literals = (char *)op_array->literals;
    for (zend_uint i = 0; i < op_array->last; i++) {
        zend_op *op = &ops[i];
        if (op->op1_type == IS_CONST)
            op->op1.constant = (zend_uint)(((char *)op->op1.zv - literals) / sizeof(zend_literal));
        if (op->op2_type == IS_CONST)
            op->op2.constant = (zend_uint)(((char *)op->op2.zv - literals) / sizeof(zend_literal));
        switch (op->opcode) {
            case ZEND_JMP:
            case ZEND_GOTO:
                op->op1.opline_num = (zend_uint)(op->op1.jmp_addr - ops);
                break;
            case ZEND_JMPZ:
            case ZEND_JMPNZ:
            case ZEND_JMPZ_EX:
            case ZEND_JMPNZ_EX:
            case ZEND_JMP_SET:
            case ZEND_JMP_SET_VAR:   // pass_two converts this one too
                op->op2.opline_num = (zend_uint)(op->op2.jmp_addr - ops);
                break;
        }
    }
    op_array->fn_flags &= ~ZEND_ACC_DONE_PASS_TWO;
    return 0;
}

// The chain is the entry alone, and the entry has no successor.
static bool qb_lone_block(const qb_block *entry) {
    return !entry->next && !entry->op1_target && !entry->op2_target && !entry->ext_target &&
           !entry->catch_target && !entry->fall_through;
}

// An opline of the block that the second iteration's fetch reuse may act on: one whose
// op1 is a VAR, with an opcode of fetch reuse (before the tables exist, nothing else
// reaches them; see qb_visit).
static bool qb_fetch_candidates(const qb_block *entry) {
    for (const qb_block *b = entry; b; b = b->next)
        for (const zend_op *op = b->start, *end = b->start + b->len; op < end; op++)
            if (op->op1_type == IS_VAR && qb_fetch_opcode(op->opcode)) return true;
    return false;
}

// Changes of the scan and the block pass so far (both counters only grow).
static inline unsigned long qb_changes() { return qb_block_changes + qb_nops_made; }

// Straight-line code, as the blocks are built: one block that leads nowhere, or a block
// whose only way on is the fall-through into the block of the final opline, which leads
// nowhere (a function whose body ends in its own return). The jump pass has no rule for
// a block without a target, so the first one would only merge the second block into the
// first and delete it. That is done here instead, without the predecessor lists that the
// pass would build and take down again: the entry is left alone, marked reachable, and
// holds no links.
static bool qb_straight_line(qb_block *entry) {
    qb_block *last = entry->next;
    if (!last) {
        if (!qb_lone_block(entry)) return false;
        entry->reachable = 1;
        return true;
    }
    if (last->next || last->no_merge || entry->fall_through != last || entry->op1_target ||
        entry->op2_target || entry->ext_target || entry->catch_target || last->op1_target ||
        last->op2_target || last->ext_target || last->catch_target || last->fall_through)
        return false;
    entry->len = (int32_t)(last->start + last->len - entry->start);
    entry->fall_through = nullptr;
    entry->next = nullptr;
    entry->reachable = 1;
    last->len = 0;
    last->reachable = 0;
    return true;
}

// Two iterations of jumps, temporaries scan and block-local rewriting over one set of
// predecessor lists. The jump pass keeps the lists exact as it changes edges and the
// block pass changes none, so after the first iteration they still hold every edge of
// the chain; a rebuild would give the same lists (in another order, which no pass reads)
// unless some block of the chain is no longer reached from the entry (a loop that lost
// its way in), which a rebuild leaves out. Only then are they taken down and built anew.
//
// Built from the entry, every block with a predecessor is reached from it, and it stays
// so while no link into a block that keeps others is cut (qb_cuts). A jump pass leaves
// every block of the chain with a predecessor, so then the chain is reached: the second
// iteration need not look, and true is returned when the chain is known to be reached at
// the end, every block of it still marked reachable by the jump pass. Else the marks are
// cleared for the final marking.
//
// When the first iteration leaves nothing for the second to find, the second is not run
// but for fetch reuse, its own step: the first jump pass ended settled (run again, it
// would change nothing), and neither the scan nor the block pass changed an opline since,
// so the second jump pass and scan would find what the first found, and the block pass
// without fetch reuse would walk as the first did. A lone block may have had results
// dropped by the first scan: its one backward walk leaves nothing for another to drop or
// mark.
static bool qb_iterate(zend_op_array *op_array, qb_block *entry, char *temporaries) {
    bool straight = qb_straight_line(entry);
    bool reached = true, settled = true;
    if (!straight) {
        qb_build_preds(entry);
        unsigned long cuts = qb_cuts();
        settled = qb_optimize_jumps(entry, op_array);
        reached = qb_cuts() == cuts;
    }
    qb_call_memo calls;
    calls.count = 0;
    unsigned long before_scan = qb_changes();
    qb_scan_temporaries(entry, op_array, temporaries);
    unsigned long before_blocks = qb_changes();
    qb_optimize_blocks(op_array, entry, temporaries, 0, &calls);
    bool lone = qb_lone_block(entry);

    // What the first jump pass left is one block that leads nowhere: the second finds no
    // rule to apply, no block to merge or delete, and the chain is reached.
    if (lone) reached = true;
    bool chain_checked = false;
    if (qb_changes() == before_blocks && (lone || (settled && before_blocks == before_scan))) {
        chain_checked = !reached;
        if (reached || qb_chain_reachable(entry)) {
            if (qb_fetch_candidates(entry))
                qb_optimize_blocks(op_array, entry, temporaries, 1, &calls);
            return true;
        }
    }

    if (!lone) {
        // A chain that was looked at and found unreached is rebuilt (the look is made
        // once per op_array: its marks are never cleared).
        if (!reached && (chain_checked || !qb_chain_reachable(entry))) {
            for (qb_block *b = entry; b; b = b->next) qb_unlink_block(b);
            qb_build_preds(entry);
        }
        unsigned long cuts = qb_cuts();
        qb_optimize_jumps(entry, op_array);
        reached = qb_cuts() == cuts;
    }
    qb_scan_temporaries(entry, op_array, temporaries);
    qb_optimize_blocks(op_array, entry, temporaries, 1, &calls);
    if (reached) return true;
    // The final marking starts from no block marked; the lists are freed with the blocks.
    for (qb_block *b = entry; b; b = b->next) b->reachable = 0;
    return false;
}

static void qb_delete_unreachable(qb_block *entry) {
    qb_block *prev = entry;
    for (qb_block *b = entry->next; b; b = prev->next) {
        if (b->reachable) {
            prev = b;
            continue;
        }
        qb_delete_block(b);
        prev->next = b->next;
    }
}

void qb_op_array_handler(zend_op_array *op_array) {
    if (!qb_globals.optimizing || op_array->type != ZEND_USER_FUNCTION) return;

    // Of pass_two's work only the goto resolution must come first; without a GOTO the
    // inner call would convert every operand for qb_undo_pass_two to convert back and
    // trim the arrays that the outer call trims anyway (the literal table, should the
    // block pass grow it, is sized exactly and CG(context) told).
    // A goto names a label, and the compiler keeps the labels of the code it is compiling
    // in CG(context) until pass_two is done with it: without any, no goto can resolve
    // (pass_two reports that one after the handler) and none is looked for.
    bool has_goto = false;
    for (zend_uint i = 0; CG(context).labels && i < op_array->last && !has_goto; i++)
        has_goto = op_array->opcodes[i].opcode == ZEND_GOTO;
    if (has_goto) {
        zend_uint options = CG(compiler_options);
        CG(compiler_options) = 0;
        pass_two(op_array TSRMLS_CC);
        CG(compiler_options) = options;
    }
    qb_undo_pass_two(op_array);

    // Stack or request heap, each array by its own size. Nothing between here and the
    // release can bail out except the heap itself running out, which ends the request.
    size_t blocks_size = sizeof(qb_block) * ((size_t)op_array->last + 1);
    bool blocks_heap = blocks_size > QB_SCRATCH_LIMIT;
    qb_block *blocks = (qb_block *)(blocks_heap ? emalloc(blocks_size) : alloca(blocks_size));
    if (!blocks) return;
    memset(blocks, 0, blocks_size);

    if (!qb_build_blocks(op_array, blocks)) {
        if (blocks_heap) efree(blocks);
        return;
    }

    size_t temporaries_size = op_array->T;
    bool temporaries_heap = temporaries_size > QB_SCRATCH_LIMIT;
    char *temporaries = (char *)(temporaries_heap ? emalloc(temporaries_size)
                                                  : alloca(temporaries_size + 1));
    if (!temporaries) {
        if (blocks_heap) efree(blocks);
        return;
    }
    // Cleared by every scan, which runs before anything reads it.

    qb_block *entry = &blocks[0];
    size_t links_before = qb_links_in_use();
    // The marks serve the loop table alone.
    if (op_array->last_brk_cont > 0) qb_mark_oplines(op_array);
    unsigned long copies = qb_returns_copied;
    if (!qb_iterate(op_array, entry, temporaries)) {
        qb_mark_reachable(entry);
        qb_delete_unreachable(entry);
    }

    zend_uint old_last = op_array->last;
    qb_emit_blocks(op_array, entry);
    qb_renumber_brk_cont(op_array, old_last, qb_returns_copied == copies);
    qb_reassign_temporaries(op_array, entry, temporaries);

    // The links of the last iteration, and whatever a pass left behind: all at once when
    // no other graph held links before this one (a test's graph may), else list by list.
    if (links_before == 0) {
        qb_drop_all_links();
    } else {
        for (zend_uint i = 0; i <= old_last; i++)
            if (blocks[i].preds) qb_free_preds(&blocks[i]);
        qb_release_links();
    }

    if (temporaries_heap) efree(temporaries);
    if (blocks_heap) efree(blocks);
}
