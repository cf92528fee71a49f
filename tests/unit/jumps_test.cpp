// The jump pass, on PHP's own compiled code and on graphs that PHP's compiler never makes.
//
// Every case goes through the road of the handler with only this pass in it: blocks
// built, two iterations of predecessors and jump optimization, the dead blocks removed
// and the code emitted. The block-local passes and the renumbering of temporaries stay
// out, so the listings after show this pass's doing alone. After each call the graph is
// checked whole (every block reachable with a predecessor, the predecessor lists exactly
// the successor fields, the fields matching the last opline), and after the links are
// taken down no link may be left anywhere. The code is then finished by PHP's pass_two
// and run: it must print what PHP's own code prints. For the compiled cases the script
// is also run through the whole optimizer, on and off.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "optimizer_fixture.h"

extern "C" {
#include "php_output.h"
#include "zend_exceptions.h"
}

namespace {

using qbo::C;
using qbo::CV;
using qbo::HandOps;
using qbo::N;
using qbo::TMP;
using qbo::U;
using qbo::VAR;

// ---- the graph, checked -----------------------------------------------------------------

bool is_cond(zend_uchar op) {
    return op == ZEND_JMPZ || op == ZEND_JMPNZ || op == ZEND_JMPZ_EX || op == ZEND_JMPNZ_EX;
}

bool has_op2_target(const zend_op *l) {
    switch (l->opcode) {
        case ZEND_JMPZ: case ZEND_JMPNZ: case ZEND_JMPZ_EX: case ZEND_JMPNZ_EX: case ZEND_JMPZNZ:
        case ZEND_NEW: case ZEND_FE_RESET: case ZEND_FE_FETCH: case ZEND_JMP_SET:
        case ZEND_JMP_SET_VAR:
            return true;
        case ZEND_THROW:
            return (int)l->op2.opline_num != -1;
    }
    return false;
}

// What is wrong with the graph as the pass left it; empty when nothing is.
std::string graph_faults(qb_block *entry, qb_block *spare) {
    std::string out;
    auto fault = [&](const qb_block *b, const std::string &what) {
        out += "block at " + std::to_string(b->start - entry->start) + ": " + what + "\n";
    };
    std::set<const qb_block *> chain;
    for (qb_block *b = entry; b; b = b->next) chain.insert(b);
    const qb_block *prev = nullptr;
    for (qb_block *b = entry; b; b = b->next) {
        if (!b->reachable) fault(b, "not reachable");
        if (!b->preds && b != entry) fault(b, "no predecessor");
        if (b->len < 0) fault(b, "negative length");
        if (prev && b->start < prev->start + prev->len) fault(b, "overlaps the block before");
        prev = b;
        qb_block *succ[5] = {b->op1_target, b->op2_target, b->ext_target, b->catch_target,
                             b->fall_through};
        for (qb_block *s : succ) {
            if (!s) continue;
            // Outside the chain are only the spare entry and the entry of the final opline
            // when that opline begins no block (what a return falls through to).
            if (!chain.count(s) && s != spare && s->start) fault(b, "successor outside the chain");
            if (!s->reachable) fault(b, "successor not reachable");
            int n = 0;
            for (qb_block_link *l = s->preds; l; l = l->next) n += l->block == b;
            if (n != 1) fault(b, "listed " + std::to_string(n) + " times by a successor");
        }
        std::set<const qb_block *> seen;
        for (qb_block_link *l = b->preds; l; l = l->next) {
            if (!seen.insert(l->block).second) fault(b, "a predecessor listed twice");
            bool leads = false;
            for (qb_block *s : {l->block->op1_target, l->block->op2_target, l->block->ext_target,
                                l->block->catch_target, l->block->fall_through})
                leads |= s == b;
            if (!leads) fault(b, "a predecessor that does not lead here");
            if (!chain.count(l->block) || !l->block->reachable) fault(b, "a dead predecessor");
        }
        // The successor fields and the last opline tell the same story (the final block
        // of the chain has no links at all, whatever it ends with).
        if (b->len == 0) {
            if (b->op1_target || b->op2_target || b->ext_target) fault(b, "empty but jumps");
            continue;
        }
        const zend_op *l = b->start + b->len - 1;
        bool jmp = l->opcode == ZEND_JMP || l->opcode == ZEND_GOTO;
        bool ext = l->opcode == ZEND_JMPZNZ || l->opcode == ZEND_CATCH;
        if (b->op1_target && !jmp) fault(b, "op1_target without a jump");
        if (b->op2_target && !has_op2_target(l)) fault(b, "op2_target without an opline for it");
        if (b->ext_target && !ext) fault(b, "ext_target without an opline for it");
        if (!b->next) continue;
        if (jmp && !b->op1_target) fault(b, "a jump without op1_target");
        if (has_op2_target(l) && !b->op2_target) fault(b, "a jump without op2_target");
        if (ext && !b->ext_target) fault(b, "a two-way jump without ext_target");
        if (l->opcode == ZEND_JMPZNZ && b->fall_through) fault(b, "a two-way jump that falls through");
        if (is_cond(l->opcode) && !b->fall_through) fault(b, "a conditional jump without fall-through");
    }
    return out;
}

// ---- the handler's road with only the jump pass -----------------------------------------

// One op_array's graph on the handler's road: built, then any number of iterations of
// predecessors and jumps (each checked), then the dead blocks removed and the code emitted.
struct JumpGraph {
    zend_op_array *op = nullptr;
    qb_block *blocks = nullptr;
    zend_uint last = 0;

    bool build(zend_op_array *o) {
        op = o;
        qb_undo_pass_two(op);
        last = op->last;
        blocks = (qb_block *)ecalloc(last + 1, sizeof(qb_block));
        if (qb_build_blocks(op, blocks)) {
            qb_mark_oplines(op);
            return true;
        }
        efree(blocks);
        blocks = nullptr;
        return false;
    }

    // One call of the pass between predecessor building and the links taken down again;
    // returns what is wrong with the graph it left.
    std::string iterate() {
        qb_block *entry = &blocks[0];
        qb_build_preds(entry);
        qb_optimize_jumps(entry, op);
        std::string faults = graph_faults(entry, &blocks[last]);
        for (qb_block *b = entry; b; b = b->next) qb_unlink_block(b);
        for (zend_uint i = 0; i <= last; i++)
            if (blocks[i].preds) faults += "a link left at " + std::to_string(i) + "\n";
        return faults;
    }

    void emit() {
        qb_block *entry = &blocks[0];
        qb_mark_reachable(entry);
        for (qb_block *prev = entry, *b = entry->next; b; b = prev->next) {
            if (b->reachable) {
                prev = b;
                continue;
            }
            qb_delete_block(b);
            prev->next = b->next;
        }
        qb_emit_blocks(op, entry);
        qb_renumber_brk_cont(op, last);
        efree(blocks);
        blocks = nullptr;
    }
};

// The two iterations of the handler with only this pass; returns what went wrong, "no
// blocks" when the block builder refused the op_array.
std::string optimize_jumps_only(zend_op_array *op) {
    JumpGraph g;
    if (!g.build(op)) return "no blocks";
    std::string faults;
    for (int iteration = 0; iteration < 2; iteration++) {
        std::string f = g.iterate();
        if (!f.empty()) faults += "iteration " + std::to_string(iteration) + ":\n" + f;
    }
    g.emit();
    return faults;
}

// The listing with the try/catch elements after it.
std::string listing(const zend_op_array *op) {
    std::string out = qb_listing(op);
    for (int i = 0; i < op->last_try_catch; i++)
        out += "try " + std::to_string(op->try_catch_array[i].try_op) + " catch " +
               std::to_string(op->try_catch_array[i].catch_op) + "\n";
    return out;
}

// PHP's pass_two, as the outer one finishes an op_array after the handler.
void finish(zend_op_array *op) {
    if (op->fn_flags & ZEND_ACC_DONE_PASS_TWO) return;
    zend_uint options = CG(compiler_options);
    CG(compiler_options) = 0;
    pass_two(op TSRMLS_CC);
    CG(compiler_options) = options;
}

// Runs a finished op_array as a script's main code and returns what it printed.
std::string run_op_array(zend_op_array *op) {
    php_output_start_default(TSRMLS_C);
    zval *retval = nullptr;
    zval **saved_retval = EG(return_value_ptr_ptr);
    zend_op_array *saved_op = EG(active_op_array);
    EG(return_value_ptr_ptr) = &retval;
    EG(active_op_array) = op;
    zend_try {
        zend_execute(op TSRMLS_CC);
        if (EG(exception)) zend_exception_error(EG(exception), E_ERROR TSRMLS_CC);
    } zend_end_try();
    EG(return_value_ptr_ptr) = saved_retval;
    EG(active_op_array) = saved_op;
    if (retval) zval_ptr_dtor(&retval);
    zval out;
    php_output_get_contents(&out TSRMLS_CC);
    std::string s(Z_STRVAL(out), Z_STRLEN(out));
    zval_dtor(&out);
    php_output_discard(TSRMLS_C);
    return s;
}

class Jumps : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(qbo::start()); }
};

// ---- PHP's own code -----------------------------------------------------------------------

struct SourceCase {
    const char *name;
    const char *source;     // a script; f is the function whose listings are compared
    const char *before;     // f as PHP compiled it
    const char *after;      // f after the jump pass
};

const SourceCase kSourceCases[] = {
    // A JMPZ on true is dropped; the else branch loses its only way in and goes, and
    // what is left merges into one block (the dropped oplines inside it stay as NOPs).
    {"if_true",
     "<?php\nfunction f() {\n if (true) { echo 'a'; }\n else { echo 'b'; }\n}\nf();\n",
     R"(   0 JMPZ CONST true, ->3 => UNUSED ext=0 line 3
   1 ECHO CONST 'a', UNUSED => UNUSED ext=0 line 3
   2 JMP ->4, UNUSED => UNUSED ext=0 line 3
   3 ECHO CONST 'b', UNUSED => UNUSED ext=0 line 4
   4 RETURN CONST null, UNUSED => UNUSED ext=0 line 5
)",
     R"(   0 NOP UNUSED, UNUSED => UNUSED ext=0 line 3
   1 ECHO CONST 'a', UNUSED => UNUSED ext=0 line 3
   2 NOP UNUSED, UNUSED => UNUSED ext=0 line 3
   3 NOP UNUSED, UNUSED => UNUSED ext=0 line 4
   4 RETURN CONST null, UNUSED => UNUSED ext=0 line 5
)"},
    // A JMPZ on false becomes a jump past the body; the body goes, and then the jump,
    // which now leads to the next block.
    {"while_false",
     "<?php\nfunction f() {\n while (false) { echo 'x'; }\n echo 'y';\n}\nf();\n",
     R"(   0 JMPZ CONST false, ->3 => UNUSED ext=0 line 3
   1 ECHO CONST 'x', UNUSED => UNUSED ext=0 line 3
   2 JMP ->0, UNUSED => UNUSED ext=0 line 3
   3 ECHO CONST 'y', UNUSED => UNUSED ext=0 line 4
   4 RETURN CONST null, UNUSED => UNUSED ext=0 line 5
)",
     R"(   0 NOP UNUSED, UNUSED => UNUSED ext=0 line 3
   1 NOP UNUSED, UNUSED => UNUSED ext=0 line 3
   2 NOP UNUSED, UNUSED => UNUSED ext=0 line 3
   3 ECHO CONST 'y', UNUSED => UNUSED ext=0 line 4
   4 RETURN CONST null, UNUSED => UNUSED ext=0 line 5
)"},
    // A JMPNZ on a false constant is dropped, and with it the loop's edge to itself.
    {"do_while_false",
     "<?php\nfunction f($i) {\n do { echo $i++; } while (0);\n echo $i;\n}\nf(3);\n",
     R"(   0 RECV ARG 1, UNUSED => CV !0($i) ext=0 line 2
   1 POST_INC CV !0($i), UNUSED => TMP ~0 ext=0 line 3
   2 ECHO TMP ~0, UNUSED => UNUSED ext=0 line 3
   3 JMPNZ CONST 0, ->1 => UNUSED ext=0 line 3
   4 ECHO CV !0($i), UNUSED => UNUSED ext=0 line 4
   5 RETURN CONST null, UNUSED => UNUSED ext=0 line 5
)",
     R"(   0 RECV ARG 1, UNUSED => CV !0($i) ext=0 line 2
   1 POST_INC CV !0($i), UNUSED => TMP ~0 ext=0 line 3
   2 ECHO TMP ~0, UNUSED => UNUSED ext=0 line 3
   3 NOP UNUSED, UNUSED => UNUSED ext=0 line 3
   4 ECHO CV !0($i), UNUSED => UNUSED ext=0 line 4
   5 RETURN CONST null, UNUSED => UNUSED ext=0 line 5
)"},
    // JMPZ_EX whose target only tests its temporary again (a JMPZ_EX into its own
    // operand, then a JMPZ) goes straight to the final target; the jump at the end of the
    // then branch to the lone return becomes the return.
    {"and_chain",
     "<?php\nfunction f($a, $b, $c) {\n if ($a && $b && $c) { echo 'all'; }\n else { echo 'not'; }\n}\n"
     "f(1, 1, 1); f(1, 0, 1); f(0, 1, 1); f(1, 1, 0);\n",
     R"(   0 RECV ARG 1, UNUSED => CV !0($a) ext=0 line 2
   1 RECV ARG 2, UNUSED => CV !1($b) ext=0 line 2
   2 RECV ARG 3, UNUSED => CV !2($c) ext=0 line 2
   3 JMPZ_EX CV !0($a), ->5 => TMP ~0 ext=0 line 3
   4 BOOL CV !1($b), UNUSED => TMP ~0 ext=0 line 3
   5 JMPZ_EX TMP ~0, ->7 => TMP ~0 ext=0 line 3
   6 BOOL CV !2($c), UNUSED => TMP ~0 ext=0 line 3
   7 JMPZ TMP ~0, ->10 => UNUSED ext=0 line 3
   8 ECHO CONST 'all', UNUSED => UNUSED ext=0 line 3
   9 JMP ->11, UNUSED => UNUSED ext=0 line 3
  10 ECHO CONST 'not', UNUSED => UNUSED ext=0 line 4
  11 RETURN CONST null, UNUSED => UNUSED ext=0 line 5
)",
     R"(   0 RECV ARG 1, UNUSED => CV !0($a) ext=0 line 2
   1 RECV ARG 2, UNUSED => CV !1($b) ext=0 line 2
   2 RECV ARG 3, UNUSED => CV !2($c) ext=0 line 2
   3 JMPZ_EX CV !0($a), ->10 => TMP ~0 ext=0 line 3
   4 BOOL CV !1($b), UNUSED => TMP ~0 ext=0 line 3
   5 JMPZ_EX TMP ~0, ->10 => TMP ~0 ext=0 line 3
   6 BOOL CV !2($c), UNUSED => TMP ~0 ext=0 line 3
   7 JMPZ TMP ~0, ->10 => UNUSED ext=0 line 3
   8 ECHO CONST 'all', UNUSED => UNUSED ext=0 line 3
   9 RETURN CONST null, UNUSED => UNUSED ext=0 line 5
  10 ECHO CONST 'not', UNUSED => UNUSED ext=0 line 4
  11 RETURN CONST null, UNUSED => UNUSED ext=0 line 5
)"},
    // The same for JMPNZ_EX: the JMPZ that it reaches falls through on a non-zero value.
    {"or_chain",
     "<?php\nfunction f($a, $b, $c) {\n if ($a || $b || $c) { echo 'some'; }\n else { echo 'none'; }\n}\n"
     "f(0, 0, 0); f(0, 1, 0); f(1, 0, 0); f(0, 0, 1);\n",
     R"(   0 RECV ARG 1, UNUSED => CV !0($a) ext=0 line 2
   1 RECV ARG 2, UNUSED => CV !1($b) ext=0 line 2
   2 RECV ARG 3, UNUSED => CV !2($c) ext=0 line 2
   3 JMPNZ_EX CV !0($a), ->5 => TMP ~0 ext=0 line 3
   4 BOOL CV !1($b), UNUSED => TMP ~0 ext=0 line 3
   5 JMPNZ_EX TMP ~0, ->7 => TMP ~0 ext=0 line 3
   6 BOOL CV !2($c), UNUSED => TMP ~0 ext=0 line 3
   7 JMPZ TMP ~0, ->10 => UNUSED ext=0 line 3
   8 ECHO CONST 'some', UNUSED => UNUSED ext=0 line 3
   9 JMP ->11, UNUSED => UNUSED ext=0 line 3
  10 ECHO CONST 'none', UNUSED => UNUSED ext=0 line 4
  11 RETURN CONST null, UNUSED => UNUSED ext=0 line 5
)",
     R"(   0 RECV ARG 1, UNUSED => CV !0($a) ext=0 line 2
   1 RECV ARG 2, UNUSED => CV !1($b) ext=0 line 2
   2 RECV ARG 3, UNUSED => CV !2($c) ext=0 line 2
   3 JMPNZ_EX CV !0($a), ->8 => TMP ~0 ext=0 line 3
   4 BOOL CV !1($b), UNUSED => TMP ~0 ext=0 line 3
   5 JMPNZ_EX TMP ~0, ->8 => TMP ~0 ext=0 line 3
   6 BOOL CV !2($c), UNUSED => TMP ~0 ext=0 line 3
   7 JMPZ TMP ~0, ->10 => UNUSED ext=0 line 3
   8 ECHO CONST 'some', UNUSED => UNUSED ext=0 line 3
   9 RETURN CONST null, UNUSED => UNUSED ext=0 line 5
  10 ECHO CONST 'none', UNUSED => UNUSED ext=0 line 4
  11 RETURN CONST null, UNUSED => UNUSED ext=0 line 5
)"},
    // JMPZ_EX whose target is a lone BOOL of its result writes BOOL's result itself
    // and goes past it.
    {"nested_and_value",
     "<?php\nfunction f($a, $b, $c) {\n $x = $a && ($b && $c);\n var_dump($x);\n}\n"
     "f(1, 1, 1); f(1, 0, 1); f(0, 1, 1); f(1, 1, 0);\n",
     R"(   0 RECV ARG 1, UNUSED => CV !0($a) ext=0 line 2
   1 RECV ARG 2, UNUSED => CV !1($b) ext=0 line 2
   2 RECV ARG 3, UNUSED => CV !2($c) ext=0 line 2
   3 JMPZ_EX CV !0($a), ->7 => TMP ~0 ext=0 line 3
   4 JMPZ_EX CV !1($b), ->6 => TMP ~1 ext=0 line 3
   5 BOOL CV !2($c), UNUSED => TMP ~1 ext=0 line 3
   6 BOOL TMP ~1, UNUSED => TMP ~0 ext=0 line 3
   7 ASSIGN CV !3($x), TMP ~0 => VAR $2 (unused) ext=0 line 3
   8 SEND_VAR CV !3($x), ARG 1 => UNUSED ext=60 line 4
   9 DO_FCALL CONST 'var_dump', UNUSED => VAR $3 (unused) ext=1 line 4
  10 RETURN CONST null, UNUSED => UNUSED ext=0 line 5
)",
     R"(   0 RECV ARG 1, UNUSED => CV !0($a) ext=0 line 2
   1 RECV ARG 2, UNUSED => CV !1($b) ext=0 line 2
   2 RECV ARG 3, UNUSED => CV !2($c) ext=0 line 2
   3 JMPZ_EX CV !0($a), ->7 => TMP ~0 ext=0 line 3
   4 JMPZ_EX CV !1($b), ->7 => TMP ~0 ext=0 line 3
   5 BOOL CV !2($c), UNUSED => TMP ~1 ext=0 line 3
   6 BOOL TMP ~1, UNUSED => TMP ~0 ext=0 line 3
   7 ASSIGN CV !3($x), TMP ~0 => VAR $2 (unused) ext=0 line 3
   8 SEND_VAR CV !3($x), ARG 1 => UNUSED ext=60 line 4
   9 DO_FCALL CONST 'var_dump', UNUSED => VAR $3 (unused) ext=1 line 4
  10 RETURN CONST null, UNUSED => UNUSED ext=0 line 5
)"},
    // JMPZ_EX whose target frees its result and goes on: the target is split after
    // the FREE, a plain JMPZ goes past it, and the other way in still runs the FREE.
    {"and_statement_split",
     "<?php\nfunction g($b) { echo 'g'; return $b; }\nfunction f($a, $b) {\n $a && g($b);\n echo 'done';\n}\n"
     "f(0, 1); f(1, 0); f(1, 1);\n",
     R"(   0 RECV ARG 1, UNUSED => CV !0($a) ext=0 line 3
   1 RECV ARG 2, UNUSED => CV !1($b) ext=0 line 3
   2 JMPZ_EX CV !0($a), ->6 => TMP ~0 ext=0 line 4
   3 SEND_VAR CV !1($b), ARG 1 => UNUSED ext=60 line 4
   4 DO_FCALL CONST 'g', UNUSED => VAR $1 ext=1 line 4
   5 BOOL VAR $1, UNUSED => TMP ~0 ext=0 line 4
   6 FREE TMP ~0, UNUSED => UNUSED ext=0 line 4
   7 ECHO CONST 'done', UNUSED => UNUSED ext=0 line 5
   8 RETURN CONST null, UNUSED => UNUSED ext=0 line 6
)",
     R"(   0 RECV ARG 1, UNUSED => CV !0($a) ext=0 line 3
   1 RECV ARG 2, UNUSED => CV !1($b) ext=0 line 3
   2 JMPZ CV !0($a), ->7 => UNUSED ext=0 line 4
   3 SEND_VAR CV !1($b), ARG 1 => UNUSED ext=60 line 4
   4 DO_FCALL CONST 'g', UNUSED => VAR $1 ext=1 line 4
   5 BOOL VAR $1, UNUSED => TMP ~0 ext=0 line 4
   6 FREE TMP ~0, UNUSED => UNUSED ext=0 line 4
   7 ECHO CONST 'done', UNUSED => UNUSED ext=0 line 5
   8 RETURN CONST null, UNUSED => UNUSED ext=0 line 6
)"},
    // JMPNZ_EX whose target is a lone FREE of its result becomes a plain JMPNZ past it.
    {"or_statement_lone_free",
     "<?php\nfunction f($a, $b, $i) {\n $a or $b;\n while ($i < 2) { $i++; }\n echo $i;\n}\n"
     "f(0, 0, 0); f(1, 0, 5);\n",
     R"(   0 RECV ARG 1, UNUSED => CV !0($a) ext=0 line 2
   1 RECV ARG 2, UNUSED => CV !1($b) ext=0 line 2
   2 RECV ARG 3, UNUSED => CV !2($i) ext=0 line 2
   3 JMPNZ_EX CV !0($a), ->5 => TMP ~0 ext=0 line 3
   4 BOOL CV !1($b), UNUSED => TMP ~0 ext=0 line 3
   5 FREE TMP ~0, UNUSED => UNUSED ext=0 line 3
   6 IS_SMALLER CV !2($i), CONST 2 => TMP ~1 ext=0 line 4
   7 JMPZ TMP ~1, ->11 => UNUSED ext=0 line 4
   8 POST_INC CV !2($i), UNUSED => TMP ~2 ext=0 line 4
   9 FREE TMP ~2, UNUSED => UNUSED ext=0 line 4
  10 JMP ->6, UNUSED => UNUSED ext=0 line 4
  11 ECHO CV !2($i), UNUSED => UNUSED ext=0 line 5
  12 RETURN CONST null, UNUSED => UNUSED ext=0 line 6
)",
     R"(   0 RECV ARG 1, UNUSED => CV !0($a) ext=0 line 2
   1 RECV ARG 2, UNUSED => CV !1($b) ext=0 line 2
   2 RECV ARG 3, UNUSED => CV !2($i) ext=0 line 2
   3 JMPNZ CV !0($a), ->6 => UNUSED ext=0 line 3
   4 BOOL CV !1($b), UNUSED => TMP ~0 ext=0 line 3
   5 FREE TMP ~0, UNUSED => UNUSED ext=0 line 3
   6 IS_SMALLER CV !2($i), CONST 2 => TMP ~1 ext=0 line 4
   7 JMPZ TMP ~1, ->11 => UNUSED ext=0 line 4
   8 POST_INC CV !2($i), UNUSED => TMP ~2 ext=0 line 4
   9 FREE TMP ~2, UNUSED => UNUSED ext=0 line 4
  10 JMP ->6, UNUSED => UNUSED ext=0 line 4
  11 ECHO CV !2($i), UNUSED => UNUSED ext=0 line 5
  12 RETURN CONST null, UNUSED => UNUSED ext=0 line 6
)"},
    // A JMPNZ followed by a jump block becomes a JMPZNZ.
    {"do_while_then_jump",
     "<?php\nfunction f($a, $i) {\n if ($a) { do { $i++; } while ($i < 3); }\n else { echo 'no'; }\n echo $i;\n}\n"
     "f(1, 0); f(0, 0); f(1, 7);\n",
     R"(   0 RECV ARG 1, UNUSED => CV !0($a) ext=0 line 2
   1 RECV ARG 2, UNUSED => CV !1($i) ext=0 line 2
   2 JMPZ CV !0($a), ->8 => UNUSED ext=0 line 3
   3 POST_INC CV !1($i), UNUSED => TMP ~0 ext=0 line 3
   4 FREE TMP ~0, UNUSED => UNUSED ext=0 line 3
   5 IS_SMALLER CV !1($i), CONST 3 => TMP ~1 ext=0 line 3
   6 JMPNZ TMP ~1, ->3 => UNUSED ext=0 line 3
   7 JMP ->9, UNUSED => UNUSED ext=0 line 3
   8 ECHO CONST 'no', UNUSED => UNUSED ext=0 line 4
   9 ECHO CV !1($i), UNUSED => UNUSED ext=0 line 5
  10 RETURN CONST null, UNUSED => UNUSED ext=0 line 6
)",
     R"(   0 RECV ARG 1, UNUSED => CV !0($a) ext=0 line 2
   1 RECV ARG 2, UNUSED => CV !1($i) ext=0 line 2
   2 JMPZ CV !0($a), ->7 => UNUSED ext=0 line 3
   3 POST_INC CV !1($i), UNUSED => TMP ~0 ext=0 line 3
   4 FREE TMP ~0, UNUSED => UNUSED ext=0 line 3
   5 IS_SMALLER CV !1($i), CONST 3 => TMP ~1 ext=0 line 3
   6 JMPZNZ TMP ~1, ->8 => UNUSED ext=->3 line 3
   7 ECHO CONST 'no', UNUSED => UNUSED ext=0 line 4
   8 ECHO CV !1($i), UNUSED => UNUSED ext=0 line 5
   9 RETURN CONST null, UNUSED => UNUSED ext=0 line 6
)"},
    // A JMPZ followed by a jump (the continue) becomes a JMPZNZ; the jump block goes,
    // the zero target is then the next block, and the JMPZNZ becomes a JMPNZ.
    {"if_continue",
     "<?php\nfunction f($n) {\n for ($i = 0; $i < $n; $i++) {\n  if ($i == 1) continue;\n  echo $i;\n }\n}\nf(4);\n",
     R"(   0 RECV ARG 1, UNUSED => CV !0($n) ext=0 line 2
   1 ASSIGN CV !1($i), CONST 0 => VAR $0 (unused) ext=0 line 3
   2 IS_SMALLER CV !1($i), CV !0($n) => TMP ~1 ext=0 line 3
   3 JMPZNZ TMP ~1, ->13 => UNUSED ext=->7 line 3
   4 POST_INC CV !1($i), UNUSED => TMP ~2 ext=0 line 3
   5 FREE TMP ~2, UNUSED => UNUSED ext=0 line 3
   6 JMP ->2, UNUSED => UNUSED ext=0 line 3
   7 IS_EQUAL CV !1($i), CONST 1 => TMP ~3 ext=0 line 4
   8 JMPZ TMP ~3, ->11 => UNUSED ext=0 line 4
   9 CONT loop 0, CONST 1 => UNUSED ext=0 line 4
  10 JMP ->11, UNUSED => UNUSED ext=0 line 4
  11 ECHO CV !1($i), UNUSED => UNUSED ext=0 line 5
  12 JMP ->4, UNUSED => UNUSED ext=0 line 6
  13 RETURN CONST null, UNUSED => UNUSED ext=0 line 7
)",
     R"(   0 RECV ARG 1, UNUSED => CV !0($n) ext=0 line 2
   1 ASSIGN CV !1($i), CONST 0 => VAR $0 (unused) ext=0 line 3
   2 IS_SMALLER CV !1($i), CV !0($n) => TMP ~1 ext=0 line 3
   3 JMPZNZ TMP ~1, ->11 => UNUSED ext=->7 line 3
   4 POST_INC CV !1($i), UNUSED => TMP ~2 ext=0 line 3
   5 FREE TMP ~2, UNUSED => UNUSED ext=0 line 3
   6 JMP ->2, UNUSED => UNUSED ext=0 line 3
   7 IS_EQUAL CV !1($i), CONST 1 => TMP ~3 ext=0 line 4
   8 JMPNZ TMP ~3, ->4 => UNUSED ext=0 line 4
   9 ECHO CV !1($i), UNUSED => UNUSED ext=0 line 5
  10 JMP ->4, UNUSED => UNUSED ext=0 line 6
  11 RETURN CONST null, UNUSED => UNUSED ext=0 line 7
)"},
    // The empty step is a jump block: the body's jump is threaded past it, it goes,
    // and the JMPZNZ whose non-zero target is now the next block becomes a JMPZ.
    {"for_without_step",
     "<?php\nfunction f($n) {\n for ($i = 0; $i < $n; ) { echo $i++; }\n}\nf(3);\n",
     R"(   0 RECV ARG 1, UNUSED => CV !0($n) ext=0 line 2
   1 ASSIGN CV !1($i), CONST 0 => VAR $0 (unused) ext=0 line 3
   2 IS_SMALLER CV !1($i), CV !0($n) => TMP ~1 ext=0 line 3
   3 JMPZNZ TMP ~1, ->8 => UNUSED ext=->5 line 3
   4 JMP ->2, UNUSED => UNUSED ext=0 line 3
   5 POST_INC CV !1($i), UNUSED => TMP ~2 ext=0 line 3
   6 ECHO TMP ~2, UNUSED => UNUSED ext=0 line 3
   7 JMP ->4, UNUSED => UNUSED ext=0 line 3
   8 RETURN CONST null, UNUSED => UNUSED ext=0 line 4
)",
     R"(   0 RECV ARG 1, UNUSED => CV !0($n) ext=0 line 2
   1 ASSIGN CV !1($i), CONST 0 => VAR $0 (unused) ext=0 line 3
   2 IS_SMALLER CV !1($i), CV !0($n) => TMP ~1 ext=0 line 3
   3 JMPZ TMP ~1, ->7 => UNUSED ext=0 line 3
   4 POST_INC CV !1($i), UNUSED => TMP ~2 ext=0 line 3
   5 ECHO TMP ~2, UNUSED => UNUSED ext=0 line 3
   6 JMP ->2, UNUSED => UNUSED ext=0 line 3
   7 RETURN CONST null, UNUSED => UNUSED ext=0 line 4
)"},
    // A JMPZNZ on true becomes a jump into the body, which follows, so it is dropped; the
    // break (a jump made by the block builder) after the test joins it into a JMPNZ.
    {"for_ever_with_break",
     "<?php\nfunction f($n) {\n $i = 0;\n for (;;) {\n  if ($i++ > $n) break;\n  echo $i;\n }\n echo '.';\n}\nf(3);\n",
     R"(   0 RECV ARG 1, UNUSED => CV !0($n) ext=0 line 2
   1 ASSIGN CV !1($i), CONST 0 => VAR $0 (unused) ext=0 line 3
   2 JMPZNZ CONST true, ->11 => UNUSED ext=->4 line 4
   3 JMP ->2, UNUSED => UNUSED ext=0 line 4
   4 POST_INC CV !1($i), UNUSED => TMP ~1 ext=0 line 5
   5 IS_SMALLER CV !0($n), TMP ~1 => TMP ~2 ext=0 line 5
   6 JMPZ TMP ~2, ->9 => UNUSED ext=0 line 5
   7 BRK loop 0, CONST 1 => UNUSED ext=0 line 5
   8 JMP ->9, UNUSED => UNUSED ext=0 line 5
   9 ECHO CV !1($i), UNUSED => UNUSED ext=0 line 6
  10 JMP ->3, UNUSED => UNUSED ext=0 line 7
  11 ECHO CONST '.', UNUSED => UNUSED ext=0 line 8
  12 RETURN CONST null, UNUSED => UNUSED ext=0 line 9
)",
     R"(   0 RECV ARG 1, UNUSED => CV !0($n) ext=0 line 2
   1 ASSIGN CV !1($i), CONST 0 => VAR $0 (unused) ext=0 line 3
   2 POST_INC CV !1($i), UNUSED => TMP ~1 ext=0 line 5
   3 IS_SMALLER CV !0($n), TMP ~1 => TMP ~2 ext=0 line 5
   4 JMPNZ TMP ~2, ->7 => UNUSED ext=0 line 5
   5 ECHO CV !1($i), UNUSED => UNUSED ext=0 line 6
   6 JMP ->2, UNUSED => UNUSED ext=0 line 7
   7 ECHO CONST '.', UNUSED => UNUSED ext=0 line 8
   8 RETURN CONST null, UNUSED => UNUSED ext=0 line 9
)"},
    // The case tests are threaded through the default's chain of jumps.
    {"switch_default",
     "<?php\nfunction f($a) {\n switch ($a) {\n  case 1: echo 'one'; break;\n  case 2: echo 'two'; break;\n"
     "  default: echo 'other';\n }\n echo '.';\n}\nf(1); f(2); f(3);\n",
     R"(   0 RECV ARG 1, UNUSED => CV !0($a) ext=0 line 2
   1 CASE CV !0($a), CONST 1 => TMP ~0 ext=0 line 4
   2 JMPZ TMP ~0, ->6 => UNUSED ext=0 line 4
   3 ECHO CONST 'one', UNUSED => UNUSED ext=0 line 4
   4 BRK loop 0, CONST 1 => UNUSED ext=0 line 4
   5 JMP ->8, UNUSED => UNUSED ext=0 line 5
   6 CASE CV !0($a), CONST 2 => TMP ~0 ext=0 line 5
   7 JMPZ TMP ~0, ->11 => UNUSED ext=0 line 5
   8 ECHO CONST 'two', UNUSED => UNUSED ext=0 line 5
   9 BRK loop 0, CONST 1 => UNUSED ext=0 line 5
  10 JMP ->12, UNUSED => UNUSED ext=0 line 6
  11 JMP ->14, UNUSED => UNUSED ext=0 line 6
  12 ECHO CONST 'other', UNUSED => UNUSED ext=0 line 6
  13 JMP ->15, UNUSED => UNUSED ext=0 line 7
  14 JMP ->12, UNUSED => UNUSED ext=0 line 7
  15 ECHO CONST '.', UNUSED => UNUSED ext=0 line 8
  16 RETURN CONST null, UNUSED => UNUSED ext=0 line 9
)",
     R"(   0 RECV ARG 1, UNUSED => CV !0($a) ext=0 line 2
   1 CASE CV !0($a), CONST 1 => TMP ~0 ext=0 line 4
   2 JMPZ TMP ~0, ->5 => UNUSED ext=0 line 4
   3 ECHO CONST 'one', UNUSED => UNUSED ext=0 line 4
   4 JMP ->10, UNUSED => UNUSED ext=50 line 4
   5 CASE CV !0($a), CONST 2 => TMP ~0 ext=0 line 5
   6 JMPZ TMP ~0, ->9 => UNUSED ext=0 line 5
   7 ECHO CONST 'two', UNUSED => UNUSED ext=0 line 5
   8 JMP ->10, UNUSED => UNUSED ext=50 line 5
   9 ECHO CONST 'other', UNUSED => UNUSED ext=0 line 6
  10 ECHO CONST '.', UNUSED => UNUSED ext=0 line 8
  11 RETURN CONST null, UNUSED => UNUSED ext=0 line 9
)"},
    // A break to the lone final return: marked by the first call, copied by the second.
    {"switch_break_to_return",
     "<?php\nfunction f($a) {\n switch ($a) {\n  case 1: echo 'one'; break;\n  default: echo 'other';\n }\n}\n"
     "f(1); f(2);\n",
     R"(   0 RECV ARG 1, UNUSED => CV !0($a) ext=0 line 2
   1 CASE CV !0($a), CONST 1 => TMP ~0 ext=0 line 4
   2 JMPZ TMP ~0, ->6 => UNUSED ext=0 line 4
   3 ECHO CONST 'one', UNUSED => UNUSED ext=0 line 4
   4 BRK loop 0, CONST 1 => UNUSED ext=0 line 4
   5 JMP ->7, UNUSED => UNUSED ext=0 line 5
   6 JMP ->9, UNUSED => UNUSED ext=0 line 5
   7 ECHO CONST 'other', UNUSED => UNUSED ext=0 line 5
   8 JMP ->10, UNUSED => UNUSED ext=0 line 6
   9 JMP ->7, UNUSED => UNUSED ext=0 line 6
  10 RETURN CONST null, UNUSED => UNUSED ext=0 line 7
)",
     R"(   0 RECV ARG 1, UNUSED => CV !0($a) ext=0 line 2
   1 CASE CV !0($a), CONST 1 => TMP ~0 ext=0 line 4
   2 JMPZ TMP ~0, ->5 => UNUSED ext=0 line 4
   3 ECHO CONST 'one', UNUSED => UNUSED ext=0 line 4
   4 RETURN CONST null, UNUSED => UNUSED ext=0 line 7
   5 ECHO CONST 'other', UNUSED => UNUSED ext=0 line 5
   6 NOP UNUSED, UNUSED => UNUSED ext=0 line 6
   7 NOP UNUSED, UNUSED => UNUSED ext=0 line 6
   8 RETURN CONST null, UNUSED => UNUSED ext=0 line 7
)"},
    // A jump to the lone return becomes the return.
    {"if_else_return",
     "<?php\nfunction f($a) {\n if ($a) { echo 'yes'; }\n else { echo 'no'; }\n}\nf(1); f(0);\n",
     R"(   0 RECV ARG 1, UNUSED => CV !0($a) ext=0 line 2
   1 JMPZ CV !0($a), ->4 => UNUSED ext=0 line 3
   2 ECHO CONST 'yes', UNUSED => UNUSED ext=0 line 3
   3 JMP ->5, UNUSED => UNUSED ext=0 line 3
   4 ECHO CONST 'no', UNUSED => UNUSED ext=0 line 4
   5 RETURN CONST null, UNUSED => UNUSED ext=0 line 5
)",
     R"(   0 RECV ARG 1, UNUSED => CV !0($a) ext=0 line 2
   1 JMPZ CV !0($a), ->4 => UNUSED ext=0 line 3
   2 ECHO CONST 'yes', UNUSED => UNUSED ext=0 line 3
   3 RETURN CONST null, UNUSED => UNUSED ext=0 line 5
   4 ECHO CONST 'no', UNUSED => UNUSED ext=0 line 4
   5 RETURN CONST null, UNUSED => UNUSED ext=0 line 5
)"},
    // Jumps through gotos: everything ends up falling into one block.
    {"goto_chain",
     "<?php\nfunction f($a) {\n goto a;\n b: echo 'b';\n goto c;\n a: goto b;\n c: echo 'c';\n}\nf(1);\n",
     R"(   0 RECV ARG 1, UNUSED => CV !0($a) ext=0 line 2
   1 JMP ->4, UNUSED => UNUSED ext=0 line 3
   2 ECHO CONST 'b', UNUSED => UNUSED ext=0 line 4
   3 JMP ->5, UNUSED => UNUSED ext=0 line 5
   4 JMP ->2, UNUSED => UNUSED ext=0 line 6
   5 ECHO CONST 'c', UNUSED => UNUSED ext=0 line 7
   6 RETURN CONST null, UNUSED => UNUSED ext=0 line 8
)",
     R"(   0 RECV ARG 1, UNUSED => CV !0($a) ext=0 line 2
   1 NOP UNUSED, UNUSED => UNUSED ext=0 line 3
   2 ECHO CONST 'b', UNUSED => UNUSED ext=0 line 4
   3 NOP UNUSED, UNUSED => UNUSED ext=0 line 5
   4 NOP UNUSED, UNUSED => UNUSED ext=0 line 6
   5 ECHO CONST 'c', UNUSED => UNUSED ext=0 line 7
   6 RETURN CONST null, UNUSED => UNUSED ext=0 line 8
)"},
    // The try region's first block is not merged into the block before it.
    {"try_catch",
     "<?php\nfunction g($a) { if ($a) throw new Exception('x'); }\n"
     "function f($a) {\n echo '<';\n try { g($a); }\n catch (Exception $e) { echo 'caught'; }\n echo '>';\n}\n"
     "f(0); f(1);\n",
     R"(   0 RECV ARG 1, UNUSED => CV !0($a) ext=0 line 3
   1 ECHO CONST '<', UNUSED => UNUSED ext=0 line 4
   2 SEND_VAR CV !0($a), ARG 1 => UNUSED ext=60 line 5
   3 DO_FCALL CONST 'g', UNUSED => VAR $0 (unused) ext=1 line 5
   4 JMP ->7, UNUSED => UNUSED ext=0 line 6
   5 CATCH CONST 'Exception', CV !1($e) => UNUSED ext=->7 line 6
   6 ECHO CONST 'caught', UNUSED => UNUSED ext=0 line 6
   7 ECHO CONST '>', UNUSED => UNUSED ext=0 line 7
   8 RETURN CONST null, UNUSED => UNUSED ext=0 line 8
try 2 catch 5
)",
     R"(   0 RECV ARG 1, UNUSED => CV !0($a) ext=0 line 3
   1 ECHO CONST '<', UNUSED => UNUSED ext=0 line 4
   2 SEND_VAR CV !0($a), ARG 1 => UNUSED ext=60 line 5
   3 DO_FCALL CONST 'g', UNUSED => VAR $0 (unused) ext=1 line 5
   4 JMP ->7, UNUSED => UNUSED ext=0 line 6
   5 CATCH CONST 'Exception', CV !1($e) => UNUSED ext=->7 line 6
   6 ECHO CONST 'caught', UNUSED => UNUSED ext=0 line 6
   7 ECHO CONST '>', UNUSED => UNUSED ext=0 line 7
   8 RETURN CONST null, UNUSED => UNUSED ext=0 line 8
try 2 catch 5
)"},
    // Nothing to do: the pass leaves the code as it is.
    {"for_loop_unchanged",
     "<?php\nfunction f($n) {\n for ($i = 0; $i < $n; $i++) { echo $i; }\n echo '.';\n}\nf(3);\n",
     R"(   0 RECV ARG 1, UNUSED => CV !0($n) ext=0 line 2
   1 ASSIGN CV !1($i), CONST 0 => VAR $0 (unused) ext=0 line 3
   2 IS_SMALLER CV !1($i), CV !0($n) => TMP ~1 ext=0 line 3
   3 JMPZNZ TMP ~1, ->9 => UNUSED ext=->7 line 3
   4 POST_INC CV !1($i), UNUSED => TMP ~2 ext=0 line 3
   5 FREE TMP ~2, UNUSED => UNUSED ext=0 line 3
   6 JMP ->2, UNUSED => UNUSED ext=0 line 3
   7 ECHO CV !1($i), UNUSED => UNUSED ext=0 line 3
   8 JMP ->4, UNUSED => UNUSED ext=0 line 3
   9 ECHO CONST '.', UNUSED => UNUSED ext=0 line 4
  10 RETURN CONST null, UNUSED => UNUSED ext=0 line 5
)",
     R"(   0 RECV ARG 1, UNUSED => CV !0($n) ext=0 line 2
   1 ASSIGN CV !1($i), CONST 0 => VAR $0 (unused) ext=0 line 3
   2 IS_SMALLER CV !1($i), CV !0($n) => TMP ~1 ext=0 line 3
   3 JMPZNZ TMP ~1, ->9 => UNUSED ext=->7 line 3
   4 POST_INC CV !1($i), UNUSED => TMP ~2 ext=0 line 3
   5 FREE TMP ~2, UNUSED => UNUSED ext=0 line 3
   6 JMP ->2, UNUSED => UNUSED ext=0 line 3
   7 ECHO CV !1($i), UNUSED => UNUSED ext=0 line 3
   8 JMP ->4, UNUSED => UNUSED ext=0 line 3
   9 ECHO CONST '.', UNUSED => UNUSED ext=0 line 4
  10 RETURN CONST null, UNUSED => UNUSED ext=0 line 5
)"},
};

// The user functions that compiling `main` declared.
std::vector<zend_op_array *> functions_of(zend_op_array *main) {
    std::vector<zend_op_array *> out;
    HashPosition pos;
    zend_function *fn;
    for (zend_hash_internal_pointer_reset_ex(CG(function_table), &pos);
         zend_hash_get_current_data_ex(CG(function_table), (void **)&fn, &pos) == SUCCESS;
         zend_hash_move_forward_ex(CG(function_table), &pos))
        if (fn->type == ZEND_USER_FUNCTION && fn->op_array.filename == main->filename)
            out.push_back(&fn->op_array);
    return out;
}

TEST_F(Jumps, CompiledCases) {
    for (const SourceCase &c : kSourceCases) {
        SCOPED_TRACE(c.name);
        std::string expected = qbo::run(c.source, false);
        EXPECT_EQ(qbo::run(c.source, true), expected);

        zend_op_array *main = qbt::compile_source(c.source);
        ASSERT_NE(main, nullptr);
        zend_function *f = nullptr;
        ASSERT_EQ(zend_hash_find(CG(function_table), "f", 2, (void **)&f), SUCCESS);
        EXPECT_EQ(listing(&f->op_array), c.before);
        std::vector<zend_op_array *> all = functions_of(main);
        all.push_back(main);
        for (zend_op_array *op : all) {
            EXPECT_EQ(optimize_jumps_only(op), "");
            if (op == &f->op_array) EXPECT_EQ(listing(op), c.after);
            finish(op);
        }
        EXPECT_EQ(run_op_array(main), expected);
        qbt::free_op_array(main);
        qbt::new_request();
    }
}

// ---- graphs that PHP's compiler never makes -------------------------------------------------

struct HandCase {
    const char *name;
    void (*build)(HandOps &);
    const char *after;       // listing after the jump pass
    const char *output;      // what the code prints, before and after; null: not run (it
                             // would never end, or needs what a hand-built array lacks)
};

const HandCase kHandCases[] = {
    // A conditional jump to a jump to a jump to a jump: threaded straight to the end, and
    // the jumps passed over disappear with the dead code between them.
    {"jump_chain",
     [](HandOps &h) {
         uint32_t a = h.cv("a");
         h.op(ZEND_ASSIGN, CV(a), C(h.lit_long(0)), VAR(0));
         h.op(ZEND_JMPZ, CV(a), N(4));
         h.op(ZEND_ECHO, C(h.lit_string("one")));
         h.op(ZEND_RETURN, C(h.lit_null()));
         h.op(ZEND_JMP, N(6));
         h.op(ZEND_ECHO, C(h.lit_string("dead")));
         h.op(ZEND_JMP, N(8));
         h.op(ZEND_ECHO, C(h.lit_string("dead")));
         h.op(ZEND_JMP, N(10));
         h.op(ZEND_ECHO, C(h.lit_string("dead")));
         h.op(ZEND_ECHO, C(h.lit_string("zero")));
         h.op(ZEND_RETURN, C(h.lit_null()));
     },
     R"(   0 ASSIGN CV !0($a), CONST 0 => VAR $0 ext=0 line 1
   1 JMPZ CV !0($a), ->4 => UNUSED ext=0 line 2
   2 ECHO CONST 'one', UNUSED => UNUSED ext=0 line 3
   3 RETURN CONST null, UNUSED => UNUSED ext=0 line 4
   4 ECHO CONST 'zero', UNUSED => UNUSED ext=0 line 11
   5 RETURN CONST null, UNUSED => UNUSED ext=0 line 12
)", "zero"},
    // A jump into a cycle of three blocks that only jump to each other (3 -> 2 -> 4 -> 3):
    // every walk stops before it comes round again, the cycle closes up into one block
    // jumping to itself, and the pass ends.
    {"jump_cycle",
     [](HandOps &h) {
         h.op(ZEND_ECHO, C(h.lit_string("a")));
         h.op(ZEND_JMP, N(3));
         h.op(ZEND_JMP, N(4));
         h.op(ZEND_JMP, N(2));
         h.op(ZEND_JMP, N(3));
         h.op(ZEND_RETURN, C(h.lit_null()));
     },
     R"(   0 ECHO CONST 'a', UNUSED => UNUSED ext=0 line 1
   1 JMP ->1, UNUSED => UNUSED ext=0 line 3
)", nullptr},
    // Conditional jumps that fall into a jump to itself: turning them into two-way jumps
    // would bring them back to the same place on every look, so they stay.
    {"fall_into_self_loop",
     [](HandOps &h) {
         uint32_t a = h.cv("a"), b = h.cv("b");
         h.op(ZEND_ASSIGN, CV(a), C(h.lit_long(0)), VAR(0));
         h.op(ZEND_ASSIGN, CV(b), C(h.lit_long(1)), VAR(1));
         h.op(ZEND_JMPZ, CV(a), N(4));
         h.op(ZEND_JMP, N(3));
         h.op(ZEND_JMPNZ, CV(b), N(6));
         h.op(ZEND_JMP, N(5));
         h.op(ZEND_ECHO, C(h.lit_string("out")));
         h.op(ZEND_RETURN, C(h.lit_null()));
     },
     R"(   0 ASSIGN CV !0($a), CONST 0 => VAR $0 ext=0 line 1
   1 ASSIGN CV !1($b), CONST 1 => VAR $1 ext=0 line 2
   2 JMPZ CV !0($a), ->4 => UNUSED ext=0 line 3
   3 JMP ->3, UNUSED => UNUSED ext=0 line 4
   4 JMPNZ CV !1($b), ->6 => UNUSED ext=0 line 5
   5 JMP ->5, UNUSED => UNUSED ext=0 line 6
   6 ECHO CONST 'out', UNUSED => UNUSED ext=0 line 7
   7 RETURN CONST null, UNUSED => UNUSED ext=0 line 8
)", "out"},
    // Two lone tests of one temporary that send a zero to each other (5 falls into 6 and
    // 6 jumps back to 5): looking through them would go round for ever. The one that
    // jumps back becomes a test jumping to itself, the first jump lands there, and the
    // other test, left without a way in, goes.
    {"test_cycle",
     [](HandOps &h) {
         uint32_t a = h.cv("a");
         h.op(ZEND_ASSIGN, CV(a), C(h.lit_long(1)), VAR(1));
         h.op(ZEND_BOOL, CV(a), U(), TMP(0));
         h.op(ZEND_JMPZ, TMP(0), N(5));
         h.op(ZEND_ECHO, C(h.lit_string("one")));
         h.op(ZEND_RETURN, C(h.lit_null()));
         h.op(ZEND_JMPNZ, TMP(0), N(8));
         h.op(ZEND_JMPZ, TMP(0), N(5));
         h.op(ZEND_ECHO, C(h.lit_string("dead")));
         h.op(ZEND_ECHO, C(h.lit_string("end")));
         h.op(ZEND_RETURN, C(h.lit_null()));
     },
     R"(   0 ASSIGN CV !0($a), CONST 1 => VAR $1 ext=0 line 1
   1 BOOL CV !0($a), UNUSED => TMP ~0 ext=0 line 2
   2 JMPZ TMP ~0, ->5 => UNUSED ext=0 line 3
   3 ECHO CONST 'one', UNUSED => UNUSED ext=0 line 4
   4 RETURN CONST null, UNUSED => UNUSED ext=0 line 5
   5 JMPZ TMP ~0, ->5 => UNUSED ext=0 line 7
   6 ECHO CONST 'dead', UNUSED => UNUSED ext=0 line 8
   7 ECHO CONST 'end', UNUSED => UNUSED ext=0 line 9
   8 RETURN CONST null, UNUSED => UNUSED ext=0 line 10
)", "one"},
    // Conditional jumps whose two ways lead to the same block: a test of a temporary
    // becomes its release (FREE: the value is still read, so what made it stays), a
    // two-way jump on a compiled variable keeps testing it (the read prints the notice of
    // an undefined variable), and of the jumps that also store the boolean one becomes
    // BOOL and the one that stores it into its own operand is dropped.
    {"both_ways_same_block",
     [](HandOps &h) {
         uint32_t a = h.cv("a");
         h.op(ZEND_ASSIGN, CV(a), C(h.lit_long(1)), VAR(3));
         h.op(ZEND_BOOL, CV(a), U(), TMP(0));
         h.op(ZEND_JMPZ, TMP(0), N(3));
         h.op(ZEND_ECHO, C(h.lit_string("x")));
         h.op(ZEND_JMPZNZ, CV(a), N(7), U(), 7);
         h.op(ZEND_ECHO, C(h.lit_string("dead")));
         h.op(ZEND_ECHO, C(h.lit_string("dead")));
         h.op(ZEND_JMPZ_EX, CV(a), N(8), TMP(1));
         h.op(ZEND_ECHO, TMP(1));
         h.op(ZEND_BOOL, CV(a), U(), TMP(2));
         h.op(ZEND_JMPNZ_EX, TMP(2), N(11), TMP(2));
         h.op(ZEND_ECHO, TMP(2));
         h.op(ZEND_RETURN, C(h.lit_null()));
     },
     R"(   0 ASSIGN CV !0($a), CONST 1 => VAR $3 ext=0 line 1
   1 BOOL CV !0($a), UNUSED => TMP ~0 ext=0 line 2
   2 FREE TMP ~0, UNUSED => UNUSED ext=0 line 3
   3 ECHO CONST 'x', UNUSED => UNUSED ext=0 line 4
   4 JMPZ CV !0($a), ->5 => UNUSED ext=0 line 5
   5 BOOL CV !0($a), UNUSED => TMP ~1 ext=0 line 8
   6 ECHO TMP ~1, UNUSED => UNUSED ext=0 line 9
   7 BOOL CV !0($a), UNUSED => TMP ~2 ext=0 line 10
   8 NOP UNUSED, UNUSED => UNUSED ext=0 line 11
   9 ECHO TMP ~2, UNUSED => UNUSED ext=0 line 12
  10 RETURN CONST null, UNUSED => UNUSED ext=0 line 13
)", "x11"},
    // A try region whose first block only jumps on (2 -> 4): the conditional jump that
    // falls into it is not made a two-way jump around it, and the jump back to it (at 10)
    // is not threaded past it, so the region keeps its entry and its catch stays.
    {"jumps_into_try_entry",
     [](HandOps &h) {
         uint32_t a = h.cv("a"), e = h.cv("e");
         h.op(ZEND_ASSIGN, CV(a), C(h.lit_long(0)), VAR(0));
         h.op(ZEND_JMPZ, CV(a), N(9));
         h.op(ZEND_JMP, N(4));
         h.op(ZEND_ECHO, C(h.lit_string("dead")));
         h.op(ZEND_ECHO, C(h.lit_string("in try")));
         h.op(ZEND_JMP, N(12));
         uint32_t cls = h.lit_string("Exception");
         h.lit_string("exception");
         h.op(ZEND_CATCH, C(cls), CV(e), U(1), 8);
         h.op(ZEND_ECHO, C(h.lit_string("caught")));
         h.op(ZEND_JMP, N(12));
         h.op(ZEND_ECHO, C(h.lit_string("zero ")));
         h.op(ZEND_JMP, N(2));
         h.op(ZEND_ECHO, C(h.lit_string("dead")));
         h.op(ZEND_RETURN, C(h.lit_null()));
         h.try_catch.push_back({2, 6});
     },
     R"(   0 ASSIGN CV !0($a), CONST 0 => VAR $0 ext=0 line 1
   1 JMPZ CV !0($a), ->9 => UNUSED ext=0 line 2
   2 NOP UNUSED, UNUSED => UNUSED ext=0 line 3
   3 NOP UNUSED, UNUSED => UNUSED ext=0 line 4
   4 ECHO CONST 'in try', UNUSED => UNUSED ext=0 line 5
   5 RETURN CONST null, UNUSED => UNUSED ext=0 line 13
   6 CATCH CONST 'Exception', CV !1($e) => UNUSED ext=->8 line 7
   7 ECHO CONST 'caught', UNUSED => UNUSED ext=0 line 8
   8 RETURN CONST null, UNUSED => UNUSED ext=0 line 13
   9 ECHO CONST 'zero ', UNUSED => UNUSED ext=0 line 10
  10 JMP ->2, UNUSED => UNUSED ext=0 line 11
try 2 catch 6
)", "zero in try"},
    // A jump to the next block, which begins a try region: the jump goes, the blocks stay
    // apart, so the region still begins where it did.
    {"jump_to_next_try_entry",
     [](HandOps &h) {
         uint32_t e = h.cv("e");
         h.op(ZEND_ECHO, C(h.lit_string("a")));
         h.op(ZEND_JMP, N(2));
         h.op(ZEND_ECHO, C(h.lit_string("b")));
         h.op(ZEND_JMP, N(6));
         uint32_t cls = h.lit_string("Exception");
         h.lit_string("exception");
         h.op(ZEND_CATCH, C(cls), CV(e), U(1), 6);
         h.op(ZEND_ECHO, C(h.lit_string("caught")));
         h.op(ZEND_ECHO, C(h.lit_string("c")));
         h.op(ZEND_RETURN, C(h.lit_null()));
         h.try_catch.push_back({2, 4});
     },
     R"(   0 ECHO CONST 'a', UNUSED => UNUSED ext=0 line 1
   1 ECHO CONST 'b', UNUSED => UNUSED ext=0 line 3
   2 JMP ->5, UNUSED => UNUSED ext=0 line 4
   3 CATCH CONST 'Exception', CV !0($e) => UNUSED ext=->5 line 5
   4 ECHO CONST 'caught', UNUSED => UNUSED ext=0 line 6
   5 ECHO CONST 'c', UNUSED => UNUSED ext=0 line 7
   6 RETURN CONST null, UNUSED => UNUSED ext=0 line 8
try 1 catch 3
)", "abc"},
    // JMPZ_EX to a block that begins by freeing its boolean, reached from two other
    // blocks as well: the block is split after the FREE, the jump goes past it as a plain
    // JMPZ, and the other two still run the FREE on their way to the rest.
    {"split_after_free",
     [](HandOps &h) {
         uint32_t a = h.cv("a");
         h.op(ZEND_ASSIGN, CV(a), C(h.lit_long(0)), VAR(1));
         h.op(ZEND_JMPZ_EX, CV(a), N(7), TMP(0));
         h.op(ZEND_JMPZ, CV(a), N(5));
         h.op(ZEND_BOOL, CV(a), U(), TMP(0));
         h.op(ZEND_JMP, N(7));
         h.op(ZEND_BOOL, CV(a), U(), TMP(0));
         h.op(ZEND_ECHO, C(h.lit_string("five ")));
         h.op(ZEND_FREE, TMP(0));
         h.op(ZEND_ECHO, C(h.lit_string("x")));
         h.op(ZEND_RETURN, C(h.lit_null()));
         h.op(ZEND_RETURN, C(h.lit_null()));
     },
     R"(   0 ASSIGN CV !0($a), CONST 0 => VAR $1 ext=0 line 1
   1 JMPZ CV !0($a), ->8 => UNUSED ext=0 line 2
   2 JMPZ CV !0($a), ->5 => UNUSED ext=0 line 3
   3 BOOL CV !0($a), UNUSED => TMP ~0 ext=0 line 4
   4 JMP ->7, UNUSED => UNUSED ext=0 line 5
   5 BOOL CV !0($a), UNUSED => TMP ~0 ext=0 line 6
   6 ECHO CONST 'five ', UNUSED => UNUSED ext=0 line 7
   7 FREE TMP ~0, UNUSED => UNUSED ext=0 line 8
   8 ECHO CONST 'x', UNUSED => UNUSED ext=0 line 9
   9 RETURN CONST null, UNUSED => UNUSED ext=0 line 10
  10 RETURN CONST null, UNUSED => UNUSED ext=0 line 11
)", "x"},
    // NEW and FE_FETCH have their targets threaded through jump blocks; FE_RESET keeps its
    // own (it has no rules).
    {"new_and_foreach_targets",
     [](HandOps &h) {
         uint32_t x = h.cv("x");
         h.op(ZEND_JMP, N(3));
         h.op(ZEND_ECHO, C(h.lit_string("exit")));
         h.op(ZEND_RETURN, C(h.lit_null()));
         h.op(ZEND_NEW, VAR(0), N(5), VAR(1));
         h.op(ZEND_ECHO, C(h.lit_string("constructor")));
         h.op(ZEND_JMP, N(7));
         h.op(ZEND_ECHO, C(h.lit_string("dead")));
         h.op(ZEND_FE_RESET, CV(x), N(10), VAR(2));
         h.op(ZEND_FE_FETCH, VAR(2), N(10), VAR(3));
         h.op(ZEND_JMP, N(8));
         h.op(ZEND_JMP, N(1));
         h.op(ZEND_RETURN, C(h.lit_null()));
     },
     R"(   0 JMP ->3, UNUSED => UNUSED ext=0 line 1
   1 ECHO CONST 'exit', UNUSED => UNUSED ext=0 line 2
   2 RETURN CONST null, UNUSED => UNUSED ext=0 line 3
   3 NEW VAR $0, ->5 => VAR $1 ext=0 line 4
   4 ECHO CONST 'constructor', UNUSED => UNUSED ext=0 line 5
   5 FE_RESET CV !0($x), ->8 => VAR $2 ext=0 line 8
   6 FE_FETCH VAR $2, ->1 => VAR $3 ext=0 line 9
   7 JMP ->6, UNUSED => UNUSED ext=0 line 10
   8 JMP ->1, UNUSED => UNUSED ext=0 line 11
   9 RETURN CONST null, UNUSED => UNUSED ext=0 line 12
)", nullptr},
};

TEST_F(Jumps, HandBuiltCases) {
    for (const HandCase &c : kHandCases) {
        SCOPED_TRACE(c.name);
        HandOps before_ops, after_ops;
        c.build(before_ops);
        c.build(after_ops);
        zend_op_array *before = before_ops.finish();
        zend_op_array *after = after_ops.finish();
        EXPECT_EQ(optimize_jumps_only(after), "");
        EXPECT_EQ(listing(after), c.after);
        if (c.output) {
            finish(before);
            finish(after);
            EXPECT_EQ(run_op_array(before), c.output);
            EXPECT_EQ(run_op_array(after), c.output);
        }
        qbt::free_op_array(before);
        qbt::free_op_array(after);
        qbt::new_request();
    }
}

// ---- jumps to a lone return --------------------------------------------------------------

// 5: a jump (extended_value `ext`) to the lone `target_op` at 2; 7: another plain jump
// there, or a return. The lone block is not the only way into the final block, so it
// stays lone.
void build_jumps_to_return(HandOps &h, ulong ext, bool second_jump, zend_uchar target_op) {
    uint32_t a = h.cv("a");
    h.op(ZEND_ASSIGN, CV(a), C(h.lit_long(1)), VAR(0));
    h.op(ZEND_JMP, N(3));
    h.op(target_op, C(h.lit_long(7)));
    h.op(ZEND_JMPZ, CV(a), N(6));
    h.op(ZEND_ECHO, C(h.lit_string("one")));
    h.op(ZEND_JMP, N(2), U(), U(), ext);
    h.op(ZEND_ECHO, C(h.lit_string("two")));
    if (second_jump)
        h.op(ZEND_JMP, N(2));
    else
        h.op(ZEND_RETURN, C(h.lit_null()));
    h.op(ZEND_ECHO, C(h.lit_string("dead")));
    h.op(ZEND_RETURN, C(h.lit_null()));
}

struct ReturnCase {
    const char *name;
    ulong ext;
    bool second_jump;
    zend_uchar target_op;
    bool copied_by_first_call;   // opline 5 replaced already in the first call
};
const ReturnCase kReturnCases[] = {
    {"plain_jump", 0, false, ZEND_RETURN, true},
    {"to_return_by_ref", 0, false, ZEND_RETURN_BY_REF, true},
    {"to_exit", 0, false, ZEND_EXIT, true},
    // A jump made from a break or a continue is only marked on the first sweep that sees
    // it; when nothing else changes, the next call copies it.
    {"break_jump", ZEND_BRK, false, ZEND_RETURN, false},
    {"continue_jump", ZEND_CONT, false, ZEND_RETURN, false},
    // Another copy in the same sweep makes the call sweep again, and that sweep copies it.
    {"break_jump_beside_a_copy", ZEND_BRK, true, ZEND_RETURN, true},
};

TEST_F(Jumps, JumpToLoneReturnIsReplacedByIt) {
    for (const ReturnCase &c : kReturnCases) {
        SCOPED_TRACE(c.name);
        HandOps h;
        build_jumps_to_return(h, c.ext, c.second_jump, c.target_op);
        zend_op_array *op = h.finish();
        zend_op target = op->opcodes[2];
        JumpGraph g;
        ASSERT_TRUE(g.build(op));
        qb_block *jumping = &g.blocks[4];

        EXPECT_EQ(g.iterate(), "");
        zend_op *l = &op->opcodes[5];
        if (c.copied_by_first_call) {
            EXPECT_EQ(l->opcode, c.target_op);
            EXPECT_EQ(jumping->op1_target, nullptr);
        } else {
            EXPECT_EQ(l->opcode, ZEND_JMP);
            EXPECT_EQ(l->extended_value, 0u);
            EXPECT_EQ(jumping->op1_target, &g.blocks[2]);
        }
        if (c.second_jump) EXPECT_EQ(op->opcodes[7].opcode, c.target_op);

        EXPECT_EQ(g.iterate(), "");
        // The whole opline is copied: operand, line, and the mark that carries the loop
        // table's numbers along.
        EXPECT_EQ(l->opcode, c.target_op);
        EXPECT_EQ(l->op1_type, target.op1_type);
        EXPECT_EQ(l->op1.constant, target.op1.constant);
        EXPECT_EQ(l->lineno, target.lineno);
        EXPECT_EQ(l->handler, op->opcodes[2].handler);
        g.emit();
        qbt::free_op_array(op);
    }
}

}  // namespace
