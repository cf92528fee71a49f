// The optimizer: every user function body compiled for the cache is cut into basic
// blocks, its jumps threaded, each block rewritten locally (constants folded and
// propagated, dead results dropped, strings joined, repeated fetches reused), dead blocks
// removed, and the code packed back with its temporaries renumbered.
//
// The rooms: driver.cpp (the op_array handler), optable.cpp (operand kinds of every
// opcode), cfg.cpp (blocks, links, reachability), jumps.cpp (jump and block
// optimization), block.cpp (block-local rewriting), calls.cpp (compile-time evaluation
// of calls), fetch.cpp (fetch reuse), emit.cpp (emission and temporaries), listing.cpp
// (a printer of op_arrays for tests and developers).
#pragma once

#include <stdint.h>
#include <string>

extern "C" {
#include "php.h"
#include "zend_compile.h"
}

// For the small helpers of the per-opline loops that the compiler would otherwise call.
#if defined(__GNUC__)
#define QB_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define QB_ALWAYS_INLINE inline
#endif

// ---- opcode table ---------------------------------------------------------------------

// One packed row per opcode 0..158: op2 code in bits 0-3, op1 code in 4-7, extended_value
// code in 8-15, result code in 16-19; 0xF (0xFF for extended_value) marks an unused operand.
typedef uint32_t qb_op_info;
#define QB_OPCODES 159
extern const qb_op_info qb_op_table[QB_OPCODES];
// The block builder looks up every opline, so the table is read in place.
inline const qb_op_info *qb_op_info_get(unsigned opcode) {   // null for 159 and above
    return opcode < QB_OPCODES ? &qb_op_table[opcode] : nullptr;
}
inline unsigned qb_op_info_op2(qb_op_info i) { return i & 0xF; }
inline unsigned qb_op_info_op1(qb_op_info i) { return (i >> 4) & 0xF; }
inline unsigned qb_op_info_ext(qb_op_info i) { return (i >> 8) & 0xFF; }
inline unsigned qb_op_info_result(qb_op_info i) { return (i >> 16) & 0xF; }

// ---- control-flow graph ---------------------------------------------------------------

struct qb_block_link;

struct qb_block {
    zend_op *start;              // first opline; null: this entry begins no block
    int32_t len;                 // oplines in the block; 0 once emptied or deleted
    uint8_t reachable;
    uint8_t no_merge;            // begins at a try_op or catch_op: never merged backwards
    uint8_t seen;                // reached by qb_chain_reachable's walk
    uint8_t dead_results;        // the scan's forward walk found a result that its
                                 // backward walk may drop or mark read (see block.cpp)
    qb_block *op1_target;        // successors, always walked in this order
    qb_block *op2_target;
    qb_block *ext_target;
    qb_block *catch_target;
    qb_block *fall_through;
    qb_block_link *preds;        // each predecessor once
    qb_block *next;              // next block in code order
};

struct qb_block_link {
    qb_block *block;
    qb_block_link *next;
};

int qb_build_blocks(zend_op_array *op_array, qb_block *blocks);   // 0 on failure
void qb_build_preds(qb_block *entry);
void qb_mark_reachable(qb_block *entry);
// Every block of the chain is reached from the entry along successor fields. Once per
// op_array: the walk's marks are never cleared.
bool qb_chain_reachable(qb_block *entry);
void qb_unlink_block(qb_block *block);
void qb_delete_block(qb_block *block);
// Adds `from` to the predecessors of `to` unless it is there already.
void qb_add_pred(qb_block *to, qb_block *from);
// Takes `from` out of the predecessors of `to`.
void qb_remove_pred(qb_block *to, qb_block *from);
// How many times qb_remove_pred has left a block with other predecessors, since the
// process began. While it stays the same, every block that has a predecessor is still
// reached from wherever it was reached before: a block loses its way in only by losing a
// link while others (perhaps its own loop's) remain.
unsigned long qb_cuts();
// `by` takes the place of `from` in the predecessors of `to` (qb_add_pred(to, by) and
// then qb_remove_pred(to, from), in one look at the list; the list's order may differ).
void qb_replace_pred(qb_block *to, qb_block *from, qb_block *by);
// Empties a block's list of predecessors.
void qb_free_preds(qb_block *block);
// Predecessor links held by all lists together.
size_t qb_links_in_use();
// Gives the links' memory back to the system once no list holds one (the handler calls
// it when it is done with an op_array).
void qb_release_links();
// Takes every link out of use at once, whatever list holds it (the handler calls it when
// all links in use are in the lists of the blocks it is about to throw away), and
// releases the memory as qb_release_links does.
void qb_drop_all_links();

// ---- passes ---------------------------------------------------------------------------

void qb_op_array_handler(zend_op_array *op_array);
int qb_undo_pass_two(zend_op_array *op_array);
// True when the pass ended settled: its last look for jumps to a lone return took no
// mark of a break or continue off a jump (which a later pass would then copy), so the
// same pass run again on what it left would change nothing.
bool qb_optimize_jumps(qb_block *entry, zend_op_array *op_array);
void qb_scan_temporaries(qb_block *entry, zend_op_array *op_array, char *temporaries);
void qb_optimize_block(zend_op_array *op_array, qb_block *block, char *temporaries, int iteration);
// Known calls (qb_evaluate_call) answered no, by the literals of the function's name and
// of its argument, in one op_array: each literal belongs to one opline, and what the
// answer depends on (the two texts, PHP's tables of start-up) does not change while the
// handler runs, so the handler keeps one for both iterations of the block pass and the
// second does not ask again.
struct qb_call_memo {
    enum { SIZE = 16 };
    zend_uint name[SIZE], arg[SIZE];
    int count;
};
// qb_optimize_block on every block of the chain, in order; `calls` may be null.
void qb_optimize_blocks(zend_op_array *op_array, qb_block *entry, char *temporaries, int iteration,
                        qb_call_memo *calls = nullptr);
void qb_emit_blocks(zend_op_array *op_array, qb_block *entry);
void qb_reassign_temporaries(zend_op_array *op_array, qb_block *entry, char *temporaries);

// The loop table follows the oplines that the passes move: every opline carries its
// original number plus one in `handler` from qb_mark_oplines (after the blocks are built)
// until qb_renumber_brk_cont (after emission; `old_last` is `last` before emission).
// Passes move and copy oplines whole and leave `handler` alone; PHP's pass_two fills it
// afterwards. The handler marks only code that has a loop table: nothing else reads the
// marks, and qb_renumber_brk_cont has nothing to do without one.
void qb_mark_oplines(zend_op_array *op_array);
// `in_order`: the caller knows that every emitted opline has its mark and the marks
// increase (no pass copied an opline: blocks and the oplines in them keep their order),
// so the walk that would tell is not made.
void qb_renumber_brk_cont(zend_op_array *op_array, zend_uint old_last, bool in_order = false);
// Returns copied over a jump by the jump pass since the process began: the only oplines
// that a pass copies, so while it stays the same the marks keep their order.
extern unsigned long qb_returns_copied;

// ---- listing --------------------------------------------------------------------------

// One line per opline: number, opcode name, operands with their kinds, extended value,
// line. Works on op_arrays in numbered form (jumps as opline numbers, constants as
// literal indexes) and in PHP's finished form (addresses).
std::string qb_listing(const zend_op_array *op_array);
const char *qb_opcode_name(unsigned opcode);

// ---- block-local optimization (block.cpp, calls.cpp, fetch.cpp) ---------------------

// These four run for nearly every operand of every opline in the block pass, so they
// are defined here, where every pass can inline them.

// The opline defines its result: a TMP result, or a VAR result that is read (not marked
// EXT_TYPE_UNUSED) or that RECV/RECV_INIT write.
inline bool qb_defines_result(const zend_op *op) {
    if (op->result_type == IS_TMP_VAR) return true;
    if ((op->result_type & ~EXT_TYPE_UNUSED) != IS_VAR) return false;
    return op->opcode == ZEND_RECV || op->opcode == ZEND_RECV_INIT ||
           !(op->result_type & EXT_TYPE_UNUSED);
}
// Oplines made NOPs by qb_make_nop since the process began: the block pass packs a
// block from its start only when its walk made one (block.cpp).
extern unsigned long qb_nops_made;
// Changes of the block pass and the scan that make no NOP (a rule that fired, a
// comparison with a boolean rewritten, a result dropped or marked read), since the
// process began: with qb_nops_made, a pass that changed neither changed no opline (every
// other change of the two makes a NOP as well).
extern unsigned long qb_block_changes;
// The opcode becomes ZEND_NOP and the three operand types IS_UNUSED; every other field
// keeps its value.
inline void qb_make_nop(zend_op *op) {
    qb_nops_made++;
    op->opcode = ZEND_NOP;
    op->op1_type = IS_UNUSED;
    op->op2_type = IS_UNUSED;
    op->result_type = IS_UNUSED;
}
// The temporary that a TMP or VAR operand names (its `var` over 16), or -1 for an operand
// of another kind or a number outside the op_array's temporaries. An operand's kind is
// one of the five bits (a result's comes without its EXT_TYPE_UNUSED mark), so one test
// of the two bits tells a temporary.
inline int qb_temporary(const zend_op_array *op_array, zend_uchar type, znode_op node) {
    if (!(type & (IS_TMP_VAR | IS_VAR))) return -1;
    int32_t n = (int32_t)node.var >> 4;
    if (n < 0 || (zend_uint)n >= op_array->T) return -1;
    return n;
}
// The definition table of the block pass: for each temporary, the opline of the block
// being walked that last defined it. It is not cleared between blocks: an entry that
// points outside the block's oplines was left by a block walked before and means none
// (the blocks of the chain never overlap).
struct qb_defs {
    zend_op **at;           // one entry per temporary
    const zend_op *first;   // the block being walked: its first opline
    const zend_op *end;     // and the one after its last
};
// The opline of the current block that defines the temporary of a TMP or VAR operand, as
// the definition table knows it; null when none is known or the opline recorded there no
// longer writes that temporary (a rule may have turned it into something else since).
inline zend_op *qb_definition(const qb_defs *defs, const zend_op_array *op_array,
                              zend_uchar type, znode_op node) {
    int t = qb_temporary(op_array, type, node);
    if (t < 0) return nullptr;
    zend_op *d = defs->at[t];
    if (!d || d < defs->first || d >= defs->end) return nullptr;
    if (d->opcode == ZEND_NOP || !qb_defines_result(d) || d->result.var != node.var)
        return nullptr;
    return d;
}

// Compile-time knowledge of PHP's functions and constants (calls.cpp).
bool qb_has_numeric_result(const zend_op *op, const zend_op_array *op_array);
bool qb_find_constant(uint32_t len, const char *name, zend_constant **found);
bool qb_is_module_function(const char *name, uint32_t len);
bool qb_is_loaded_extension(const char *name);
// For a ZEND_DO_FCALL of function_exists, is_callable, extension_loaded or defined with
// one constant string argument: true when the call is known to answer true.
bool qb_evaluate_call(const zend_op *fcall, const zend_op_array *op_array);

// Fetch reuse, called by the block pass for each opline in the second iteration
// (fetch.cpp). The two tables map keys of named fetches to oplines of the block; they
// are made when first needed, emptied at the end of every block and released at the end
// of the pass.
struct qb_fetch_tables {
    HashTable assignments;
    HashTable dimensions;
    bool ready;   // the two tables exist
};
// The opcodes that qb_reuse_fetches does anything for: the block pass calls it for these
// only (a call into another file for every opline costs more than the test).
inline bool qb_fetch_opcode(zend_uchar opcode) {
    switch (opcode) {
        case ZEND_ASSIGN_ADD: case ZEND_ASSIGN_SUB: case ZEND_ASSIGN_MUL: case ZEND_ASSIGN_DIV:
        case ZEND_ASSIGN_MOD: case ZEND_ASSIGN_SL: case ZEND_ASSIGN_SR: case ZEND_ASSIGN_CONCAT:
        case ZEND_ASSIGN_BW_OR: case ZEND_ASSIGN_BW_AND: case ZEND_ASSIGN_BW_XOR:
        case ZEND_PRE_INC: case ZEND_PRE_DEC: case ZEND_ASSIGN: case ZEND_ASSIGN_REF:
        case ZEND_POST_INC: case ZEND_POST_DEC: case ZEND_DO_FCALL: case ZEND_DO_FCALL_BY_NAME:
        case ZEND_INCLUDE_OR_EVAL: case ZEND_UNSET_VAR: case ZEND_UNSET_DIM: case ZEND_UNSET_OBJ:
        case ZEND_ASSIGN_OBJ: case ZEND_ASSIGN_DIM:
        case ZEND_FETCH_R: case ZEND_FETCH_IS: case ZEND_FETCH_DIM_R:
            return true;
    }
    return false;
}
void qb_reuse_fetches(zend_op *op, zend_op_array *op_array, qb_defs *defs,
                      const char *temporaries, qb_fetch_tables *tables);
// Empties the tables at the end of a block; they are released at the end of the pass.
void qb_forget_fetches(qb_fetch_tables *tables);
void qb_release_fetch_tables(qb_fetch_tables *tables);
