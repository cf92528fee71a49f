// Jump and block optimization over the control-flow graph of one op_array.
//
// The pass only rewrites the graph: successor fields, predecessor lists, block lengths and
// the opcode of a block's last opline. Jump operands are left stale on purpose, because
// emission writes every one of them from the successor fields once the blocks have their
// final places. It removes blocks nothing reaches, folds conditional jumps whose outcome
// is known, threads jumps through blocks that only jump on or only test the same
// temporary again, joins a conditional jump and the plain jump after it into one two-way
// jump, replaces a jump to a lone return by the return, and merges a block into its only
// predecessor; and it repeats all that until a sweep over the chain changes nothing.
//
// Every intermediate state is a correct program, so each rewrite can be judged alone.
// What needs care is termination: code may contain cycles of blocks that do nothing but
// jump or test, and every walk along such blocks stops before it comes back to a block it
// has passed. A block that begins a try region or a catch (`no_merge`) is never jumped
// around (threaded past, looked through, split): the try region's entry holds the link
// that keeps its catch block alive, and jumping around that entry into the region could
// let the catch be deleted while code inside the region still runs.
#include <assert.h>

#include "optimizer/optimizer.h"

extern "C" {
#include "zend_execute.h"
}

// Test-threading hops one look at a block may make. Chains of short-circuit operators
// are the long ones in real code; a longer chain is finished on the next sweep.
#define QB_JUMP_HOPS 64
// Restarts of the rules on one block in one look: every cycle of conversions between
// the conditional jumps includes a hop, so this is only a backstop.
#define QB_JUMP_ROUNDS (4 * QB_JUMP_HOPS + 16)

struct qb_jump_pass {
    qb_block *entry;
    zend_op_array *op_array;
    int changed;
    // Some block of the chain may be dead (unlinked, or left without predecessors) since
    // the last sweep that found none; clear, the sweeps and the look-ahead before each
    // block have nothing to delete and are skipped.
    bool maybe_dead;
    // Blocks that a hop has moved a field of the block being looked at to, in this look.
    qb_block *hops[QB_JUMP_HOPS];
    int nhops;
};

// ---- small facts about blocks -----------------------------------------------------------

static zend_op *qb_jump_last(qb_block *b) {
    return b->start + b->len - 1;
}

// A block that does nothing but jump, and that may be passed over: its target is known,
// and it does not begin a try region or a catch.
static bool qb_jump_passable(const qb_block *x) {
    return x && x->len == 1 && x->start->opcode == ZEND_JMP && x->op1_target && !x->no_merge;
}

// A single-opline block whose opline may be looked through when it tests a temporary.
static bool qb_jump_lone(const qb_block *x) {
    return x && x->len == 1 && !x->no_merge;
}

// Opline `t` tests the temporary whose operand is `var`.
static bool qb_jump_tests(const zend_op *t, zend_uint var) {
    return t->op1_type == IS_TMP_VAR && t->op1.var == var;
}

static bool qb_jump_reaches(const qb_block *b, const qb_block *x) {
    return b->op1_target == x || b->op2_target == x || b->ext_target == x ||
           b->catch_target == x || b->fall_through == x;
}

// ---- changing successors ----------------------------------------------------------------

// b no longer uses x through the field just changed: unless another field still leads
// there, b leaves x's predecessors, and a block left without any is unlinked so that the
// next sweep deletes it.
static void qb_jump_drop_edge(qb_jump_pass *p, qb_block *b, qb_block *x) {
    if (!x || qb_jump_reaches(b, x)) return;
    qb_remove_pred(x, b);
    p->maybe_dead = true;
    if (!x->preds && x != p->entry) qb_unlink_block(x);
}

// Points one successor field of b at y (null clears it). The new link is made before the
// old one goes, so that a block which loses its last predecessor here (b itself, when it
// jumped to itself) takes its new link with it when it is unlinked.
static void qb_jump_set(qb_jump_pass *p, qb_block *b, qb_block **field, qb_block *y) {
    qb_block *x = *field;
    if (x == y) return;
    *field = y;
    if (y) qb_add_pred(y, b);
    qb_jump_drop_edge(p, b, x);
    p->changed = 1;
}

// The dropped opline stays where it is, outside every block; emission leaves it out.
static void qb_jump_drop_last(qb_jump_pass *p, qb_block *b) {
    zend_op *l = qb_jump_last(b);
    l->opcode = ZEND_NOP;
    l->op1_type = IS_UNUSED;
    l->op2_type = IS_UNUSED;
    l->result_type = IS_UNUSED;
    b->len--;
    p->changed = 1;
}

// The last opline becomes a plain jump to `target`; the condition operand is given up.
static void qb_jump_make_jump(qb_jump_pass *p, qb_block *b, qb_block *target) {
    zend_op *l = qb_jump_last(b);
    l->opcode = ZEND_JMP;
    l->op1_type = IS_UNUSED;
    l->op2_type = IS_UNUSED;
    qb_jump_set(p, b, &b->op1_target, target);
    qb_jump_set(p, b, &b->op2_target, nullptr);
    qb_jump_set(p, b, &b->ext_target, nullptr);
    qb_jump_set(p, b, &b->fall_through, nullptr);
    p->changed = 1;
}

// ---- threading through jump blocks ------------------------------------------------------

// The next block of a walk from a field of b: the target of a jump block, none at a block
// that is not one, and none at b itself (b's own jump is what is being threaded).
static qb_block *qb_jump_walk_next(qb_block *x, qb_block *b) {
    if (x == b || !qb_jump_passable(x)) return nullptr;
    return x->op1_target;
}

// How many steps a walk from x0 takes when it stops at the last block before one that it
// has already passed. The blocks are only looked at, so Brent's cycle finding tells
// the length of the tail and of the cycle in time linear in the walk.
static int qb_jump_walk_steps(qb_block *x0, qb_block *b) {
    int power = 1, lam = 1;
    qb_block *tortoise = x0, *hare = qb_jump_walk_next(x0, b);
    while (hare && hare != tortoise) {
        if (power == lam) {
            tortoise = hare;
            power *= 2;
            lam = 0;
        }
        hare = qb_jump_walk_next(hare, b);
        lam++;
    }
    if (!hare) {
        int n = 0;
        for (qb_block *x = qb_jump_walk_next(x0, b); x; x = qb_jump_walk_next(x, b)) n++;
        return n;
    }
    // A cycle of lam blocks entered after mu: the blocks x0 .. x(mu+lam-1) are distinct.
    qb_block *a = x0, *h = x0;
    for (int i = 0; i < lam; i++) h = qb_jump_walk_next(h, b);
    int mu = 0;
    while (a != h) {
        a = qb_jump_walk_next(a, b);
        h = qb_jump_walk_next(h, b);
        mu++;
    }
    return mu + lam - 1;
}

// One retarget per jump block passed, so that each block passed over loses b as a
// predecessor as it goes.
// Most fields lead to a block that is no jump block: the walk is not begun for those.
static QB_ALWAYS_INLINE void qb_jump_thread(qb_jump_pass *p, qb_block *b, qb_block **field) {
    if (!qb_jump_walk_next(*field, b)) return;
    for (int steps = qb_jump_walk_steps(*field, b); steps > 0; steps--)
        qb_jump_set(p, b, field, (*field)->op1_target);
}

// ---- looking through tests of the same temporary ----------------------------------------

// Moves a field of b to dest, where the block it pointed at would have sent control for
// the value that b's jump knows. Refused when there is nowhere to go, when nothing would
// change, and when this look at b has been there already (tests of one temporary may
// form a cycle); a refused hop leaves the rule to the next one.
static bool qb_jump_hop(qb_jump_pass *p, qb_block *b, qb_block **field, qb_block *dest) {
    if (!dest || dest == *field || p->nhops == QB_JUMP_HOPS) return false;
    for (int i = 0; i < p->nhops; i++)
        if (p->hops[i] == dest) return false;
    p->hops[p->nhops++] = dest;
    qb_jump_set(p, b, field, dest);
    return true;
}

// Where the lone test in block t sends control when the tested value is zero (false) or
// not (true); null when t's opline is not a plain test of `var`.
static qb_block *qb_jump_test_exit(qb_block *t, zend_uint var, bool nonzero) {
    if (!qb_jump_lone(t)) return nullptr;
    zend_op *x = t->start;
    if (!qb_jump_tests(x, var)) return nullptr;
    switch (x->opcode) {
        case ZEND_JMPZ: return nonzero ? t->fall_through : t->op2_target;
        case ZEND_JMPNZ: return nonzero ? t->op2_target : t->fall_through;
        case ZEND_JMPZNZ: return nonzero ? t->ext_target : t->op2_target;
    }
    return nullptr;
}

// ---- splitting --------------------------------------------------------------------------

// Cuts block x after its first opline; the rest becomes the block of the array entry of
// x's second opline, which takes over all of x's successors. Null when that entry cannot
// be used: it still names a try or catch boundary, or holds links.
static qb_block *qb_jump_split(qb_jump_pass *p, qb_block *x) {
    qb_block *n = p->entry + (x->start + 1 - p->op_array->opcodes);
    if (n->no_merge || n->preds) return nullptr;
    // The entry may be a block merged into x earlier in this sweep, still in the chain
    // right after x.
    qb_block *after = x->next == n ? n->next : x->next;
    n->start = x->start + 1;
    n->len = x->len - 1;
    n->reachable = 1;
    n->next = after;
    n->op1_target = n->op2_target = n->ext_target = n->catch_target = n->fall_through = nullptr;
    x->len = 1;
    x->next = n;

    qb_block **from[4] = {&x->op1_target, &x->op2_target, &x->ext_target, &x->fall_through};
    qb_block **to[4] = {&n->op1_target, &n->op2_target, &n->ext_target, &n->fall_through};
    qb_block *old[4];
    p->maybe_dead = true;
    for (int k = 0; k < 4; k++) {
        old[k] = *from[k];
        *to[k] = old[k];
        *from[k] = nullptr;
        if (old[k]) qb_add_pred(old[k], n);
    }
    x->fall_through = n;
    qb_add_pred(n, x);
    for (int k = 0; k < 4; k++)
        if (old[k] && !qb_jump_reaches(x, old[k])) qb_remove_pred(old[k], x);
    p->changed = 1;
    return n;
}

// ---- the rules, by the opcode of the last opline ----------------------------------------
//
// Each returns true when the rules are to start over on the same block with the opcode
// its last opline has now.

static bool qb_jump_literal_true(qb_jump_pass *p, zend_op *l) {
    return zend_is_true(&p->op_array->literals[l->op1.constant].constant) != 0;
}

// A test whose two ways lead to the same block decides nothing, but reading its operand
// still counts: a temporary must be released (and is then still read, so the code that
// made it, with its warnings, stays), and a compiled variable is read for its notice when
// it is undefined, so that test stays. Only a constant's test goes away entirely.
static bool qb_jump_drop_test(qb_jump_pass *p, qb_block *b, zend_op *l) {
    if (l->op1_type == IS_CV) return false;
    qb_jump_set(p, b, &b->op2_target, nullptr);
    if (l->op1_type == IS_TMP_VAR || l->op1_type == IS_VAR) {
        l->opcode = ZEND_FREE;
        l->op2_type = IS_UNUSED;
        l->result_type = IS_UNUSED;
        l->extended_value = 0;
        p->changed = 1;
        return false;
    }
    qb_jump_drop_last(p, b);
    return false;
}

static bool qb_jump_rules_jmpz(qb_jump_pass *p, qb_block *b, zend_op *l) {
    qb_block *t = b->op2_target, *f = b->fall_through;
    if (!t) return false;
    if (f == t) return qb_jump_drop_test(p, b, l);
    if (l->op1_type == IS_CONST) {
        if (qb_jump_literal_true(p, l)) {
            qb_jump_set(p, b, &b->op2_target, nullptr);
            qb_jump_drop_last(p, b);
            return false;
        }
        qb_jump_make_jump(p, b, t);
        return true;
    }
    // A jump block to itself after b would bring b back here on every look.
    if (qb_jump_passable(f) && f->op1_target != f) {
        l->opcode = ZEND_JMPZNZ;
        qb_jump_set(p, b, &b->ext_target, f->op1_target);
        qb_jump_set(p, b, &b->fall_through, nullptr);
        return true;
    }
    if (l->op1_type == IS_TMP_VAR &&
        qb_jump_hop(p, b, &b->op2_target, qb_jump_test_exit(t, l->op1.var, false)))
        return true;
    qb_jump_thread(p, b, &b->op2_target);
    return false;
}

static bool qb_jump_rules_jmpnz(qb_jump_pass *p, qb_block *b, zend_op *l) {
    qb_block *t = b->op2_target, *f = b->fall_through;
    if (!t) return false;
    if (f == t) return qb_jump_drop_test(p, b, l);
    if (l->op1_type == IS_CONST) {
        if (qb_jump_literal_true(p, l)) {
            qb_jump_make_jump(p, b, t);
            return true;
        }
        qb_jump_set(p, b, &b->op2_target, nullptr);
        qb_jump_drop_last(p, b);
        return false;
    }
    if (qb_jump_passable(f) && f->op1_target != f) {
        l->opcode = ZEND_JMPZNZ;
        qb_jump_set(p, b, &b->ext_target, t);
        qb_jump_set(p, b, &b->op2_target, f->op1_target);
        qb_jump_set(p, b, &b->fall_through, nullptr);
        return true;
    }
    if (l->op1_type == IS_TMP_VAR &&
        qb_jump_hop(p, b, &b->op2_target, qb_jump_test_exit(t, l->op1.var, true)))
        return true;
    qb_jump_thread(p, b, &b->op2_target);
    return false;
}

// t is the target when zero, e when not; there is no fall-through.
static bool qb_jump_rules_jmpznz(qb_jump_pass *p, qb_block *b, zend_op *l) {
    qb_block *t = b->op2_target, *e = b->ext_target;
    if (!t || !e) return false;
    // Both ways the same: a plain jump, unless the operand must still be read (see
    // qb_jump_drop_test), which one opline cannot do together with the jump.
    if (e == t && l->op1_type == IS_CONST) {
        l->extended_value = 0;
        qb_jump_make_jump(p, b, t);
        return true;
    }
    if (l->op1_type == IS_CONST) {
        l->extended_value = 0;
        qb_jump_make_jump(p, b, qb_jump_literal_true(p, l) ? e : t);
        return true;
    }
    if (e == b->next) {
        l->opcode = ZEND_JMPZ;
        l->extended_value = 0;
        qb_jump_set(p, b, &b->fall_through, e);
        qb_jump_set(p, b, &b->ext_target, nullptr);
        return true;
    }
    if (t == b->next) {
        l->opcode = ZEND_JMPNZ;
        l->extended_value = 0;
        qb_jump_set(p, b, &b->fall_through, t);
        qb_jump_set(p, b, &b->op2_target, e);
        qb_jump_set(p, b, &b->ext_target, nullptr);
        return true;
    }
    if (t->len == 1 && l->op1_type == IS_TMP_VAR) {
        if (qb_jump_hop(p, b, &b->op2_target, qb_jump_test_exit(t, l->op1.var, false)))
            return true;
        if (qb_jump_hop(p, b, &b->ext_target, qb_jump_test_exit(e, l->op1.var, true)))
            return true;
    }
    qb_jump_thread(p, b, &b->op2_target);
    qb_jump_thread(p, b, &b->ext_target);
    return false;
}

// JMPZ_EX and JMPNZ_EX: the jump also leaves the boolean in the result r. `nonzero` is
// the value the jump is taken on (false for JMPZ_EX).
static bool qb_jump_rules_ex(qb_jump_pass *p, qb_block *b, zend_op *l, bool nonzero) {
    qb_block *t = b->op2_target, *f = b->fall_through;
    if (!t) return false;
    if (f == t) {
        qb_jump_set(p, b, &b->op2_target, nullptr);
        if (l->op1_type == IS_TMP_VAR && l->result_type == IS_TMP_VAR && l->op1.var == l->result.var) {
            qb_jump_drop_last(p, b);
        } else {
            l->opcode = ZEND_BOOL;
            l->op2_type = IS_UNUSED;
        }
        return false;
    }
    zend_uchar plain = nonzero ? ZEND_JMPNZ : ZEND_JMPZ;
    if (l->result_type == IS_TMP_VAR && qb_jump_lone(t) && qb_jump_tests(t->start, l->result.var)) {
        zend_op *x = t->start;
        // A test of r that writes its boolean back into r can be skipped like a plain one.
        bool same_result = x->result_type == IS_TMP_VAR && x->result.var == l->result.var;
        qb_block *dest = nullptr;
        switch (x->opcode) {
            case ZEND_JMPZ: case ZEND_JMPNZ: case ZEND_JMPZNZ:
                dest = qb_jump_test_exit(t, l->result.var, nonzero);
                break;
            case ZEND_JMPZ_EX:
                if (same_result) dest = nonzero ? t->fall_through : t->op2_target;
                break;
            case ZEND_JMPNZ_EX:
                if (same_result) dest = nonzero ? t->op2_target : t->fall_through;
                break;
            case ZEND_BOOL:
                // r is already a boolean: b can write T's result itself and go past T.
                if (qb_jump_hop(p, b, &b->op2_target, t->fall_through)) {
                    l->result = x->result;
                    l->result_type = x->result_type;
                    return true;
                }
                break;
            case ZEND_FREE:
                // The boolean is only freed there: b need not write it at all.
                if (qb_jump_hop(p, b, &b->op2_target, t->fall_through)) {
                    l->opcode = plain;
                    l->result_type = IS_UNUSED;
                    return true;
                }
                break;
        }
        if (qb_jump_hop(p, b, &b->op2_target, dest)) return true;
    }
    if (t->len >= 2 && t != b && !t->no_merge && l->result_type == IS_TMP_VAR &&
        t->start->opcode == ZEND_FREE && qb_jump_tests(t->start, l->result.var)) {
        // Other predecessors of t still run the FREE; b goes past it. (Not when t is b
        // itself: its last opline, this jump, would move into the new block.)
        qb_block *n = qb_jump_split(p, t);
        if (n) {
            l->opcode = plain;
            l->result_type = IS_UNUSED;
            qb_jump_set(p, b, &b->op2_target, n);
            return true;
        }
    }
    qb_jump_thread(p, b, &b->op2_target);
    return false;
}

static bool qb_jump_rules_jmp(qb_jump_pass *p, qb_block *b) {
    qb_block *o = b->op1_target;
    if (!o) return false;
    if (o == b->next) {
        qb_jump_set(p, b, &b->fall_through, o);
        qb_jump_set(p, b, &b->op1_target, nullptr);
        qb_jump_drop_last(p, b);
        return false;
    }
    qb_jump_thread(p, b, &b->op1_target);
    return false;
}

static void qb_jump_rules(qb_jump_pass *p, qb_block *b) {
    p->nhops = 0;
    for (int round = 0; round < QB_JUMP_ROUNDS && b->reachable && b->len > 0; round++) {
        zend_op *l = qb_jump_last(b);
        bool again = false;
        switch (l->opcode) {
            case ZEND_JMPZ: again = qb_jump_rules_jmpz(p, b, l); break;
            case ZEND_JMPNZ: again = qb_jump_rules_jmpnz(p, b, l); break;
            case ZEND_JMPZNZ: again = qb_jump_rules_jmpznz(p, b, l); break;
            case ZEND_JMPZ_EX: again = qb_jump_rules_ex(p, b, l, false); break;
            case ZEND_JMPNZ_EX: again = qb_jump_rules_ex(p, b, l, true); break;
            case ZEND_JMP: again = qb_jump_rules_jmp(p, b); break;
            case ZEND_NEW: case ZEND_FE_FETCH: qb_jump_thread(p, b, &b->op2_target); break;
        }
        if (!again) return;
    }
}

// ---- merging ----------------------------------------------------------------------------

// Moves b's link in x's predecessors over to p.
static void qb_jump_hand_over(qb_block *x, qb_block *b, qb_block *p) {
    qb_replace_pred(x, b, p);
}

// b joins the block before it when that block is its only way in and simply runs into it.
static void qb_jump_merge(qb_jump_pass *p, qb_block *b) {
    if (!b->reachable || b->no_merge || b == p->entry) return;
    if (!b->preds || b->preds->next) return;
    qb_block *pr = b->preds->block;
    if (!pr->reachable || pr->fall_through != b || pr->next != b) return;
    if (pr->op1_target || pr->op2_target || pr->ext_target) return;
    assert(!b->catch_target);   // only try entries have one, and they are no_merge

    qb_remove_pred(b, pr);
    p->maybe_dead = true;
    // Oplines dropped at the end of pr become part of it.
    pr->len = (int32_t)(b->start + b->len - pr->start);
    qb_block **from[4] = {&b->op1_target, &b->op2_target, &b->ext_target, &b->fall_through};
    qb_block **to[4] = {&pr->op1_target, &pr->op2_target, &pr->ext_target, &pr->fall_through};
    pr->fall_through = nullptr;
    for (int k = 0; k < 4; k++) {
        *to[k] = *from[k];
        if (*from[k]) qb_jump_hand_over(*from[k], b, pr);
    }
    b->reachable = 0;
    b->len = 0;
    p->changed = 1;
}

// ---- sweeps -----------------------------------------------------------------------------

static bool qb_jump_dead(const qb_block *x) {
    return !x->reachable || !x->preds;
}

// Deletes the dead blocks that follow `prev` in the chain.
static void qb_jump_delete_after(qb_jump_pass *p, qb_block *prev) {
    while (prev->next && qb_jump_dead(prev->next)) {
        qb_block *x = prev->next;
        qb_delete_block(x);
        prev->next = x->next;
        p->changed = 1;
        p->maybe_dead = true;   // its successors lost a predecessor
    }
}

// Deletes every block that is dead when the sweep begins: a dead block stays dead (no
// field leads to it, so no rule makes one lead there). Blocks that a deletion leaves dead
// behind the sweep's position set the flag again for the next one.
static void qb_jump_sweep(qb_jump_pass *p) {
    if (!p->maybe_dead) return;
    p->maybe_dead = false;
    for (qb_block *b = p->entry; b; b = b->next) qb_jump_delete_after(p, b);
}

unsigned long qb_returns_copied;

// A jump to a lone return (or exit) is replaced by a copy of it. A jump that the block
// builder made from a break or continue is only marked the first time it is seen, and
// copied on a later sweep. The copy may land on the other side of a try boundary: a
// return or exit leaves the frame whatever happens while it runs, so no catch of this
// frame can ever see it, and a try entry that is a lone return has nothing after it in
// its region that the copy could orphan.
static bool qb_jump_copy_returns(qb_jump_pass *p, bool *cleared) {
    bool changed = false;
    *cleared = false;
    for (qb_block *r = p->entry; r; r = r->next) {
        if (!r->reachable || r->len <= 0) continue;
        zend_op *l = qb_jump_last(r);
        qb_block *x = r->op1_target;
        if (l->opcode != ZEND_JMP || !x || x->len != 1) continue;
        zend_uchar op = x->start->opcode;
        if (op != ZEND_RETURN && op != ZEND_RETURN_BY_REF && op != ZEND_EXIT) continue;
        if (l->extended_value == ZEND_BRK || l->extended_value == ZEND_CONT) {
            l->extended_value = 0;
            *cleared = true;
            continue;
        }
        *l = *x->start;
        qb_returns_copied++;
        r->op1_target = nullptr;
        qb_jump_drop_edge(p, r, x);
        changed = true;
    }
    return changed;
}

// ---- the pass ---------------------------------------------------------------------------

bool qb_optimize_jumps(qb_block *entry, zend_op_array *op_array) {
    qb_jump_pass pass;
    pass.entry = entry;
    pass.op_array = op_array;
    pass.changed = 0;
    pass.maybe_dead = true;   // the blocks that qb_build_preds did not reach
    pass.nhops = 0;
    qb_jump_pass *p = &pass;

    // Every sweep that changes something makes the code smaller or a jump shorter, so a
    // few sweeps per block are plenty; the bound only guards against a cycle of rewrites
    // that no real code has been seen to make.
    int blocks = 0;
    for (qb_block *b = entry; b; b = b->next) blocks++;
    long budget = 8L * blocks + 64;

    bool capped = false, cleared = false;
    for (;;) {
        do {
            if (budget-- <= 0) {
                capped = true;
                break;
            }
            p->changed = 0;
            qb_jump_sweep(p);
            for (qb_block *b = entry; b; b = b->next) {
                if (p->maybe_dead) qb_jump_delete_after(p, b);
                if (!b->reachable) continue;
                if (b->len > 0) qb_jump_rules(p, b);
                qb_jump_merge(p, b);
            }
        } while (p->changed);
        if (capped || !qb_jump_copy_returns(p, &cleared)) break;
    }
    if (capped) {
        // Leave as promised: every block of the chain reachable and with a predecessor.
        do {
            p->changed = 0;
            qb_jump_sweep(p);
        } while (p->changed);
    }
    return !capped && !cleared;
}
