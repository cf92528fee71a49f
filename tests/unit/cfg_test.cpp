// Blocks of real compiled PHP and of hand-built code: where blocks begin, how breaks and
// continues become jumps, the links and fall-throughs of every kind of last opline, try
// and catch, predecessor lists, reachability and deletion.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "optimizer_fixture.h"

namespace {

using qbo::C;
using qbo::CV;
using qbo::Graph;
using qbo::HandOps;
using qbo::N;
using qbo::TMP;
using qbo::U;

class Cfg : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(qbo::start()); }
};

// Where a jump of opline `op` leads, for the opcodes whose operands are targets.
std::vector<zend_uint> targets_of(const zend_op &op) {
    switch (op.opcode) {
        case ZEND_JMP: case ZEND_GOTO: return {op.op1.opline_num};
        case ZEND_JMPZNZ: return {op.op2.opline_num, (zend_uint)op.extended_value};
        case ZEND_JMPZ: case ZEND_JMPNZ: case ZEND_JMPZ_EX: case ZEND_JMPNZ_EX: case ZEND_NEW:
        case ZEND_FE_RESET: case ZEND_FE_FETCH: case ZEND_JMP_SET: case ZEND_JMP_SET_VAR:
            return {op.op2.opline_num};
        case ZEND_CATCH: return {(zend_uint)op.extended_value};
    }
    return {};
}

bool ends_block(zend_uchar opcode) {
    switch (opcode) {
        case ZEND_RETURN: case ZEND_EXIT: case ZEND_RETURN_BY_REF:
        case ZEND_JMP: case ZEND_GOTO: case ZEND_JMPZNZ:
        case ZEND_JMPZ: case ZEND_JMPNZ: case ZEND_JMPZ_EX: case ZEND_JMPNZ_EX: case ZEND_NEW:
        case ZEND_FE_RESET: case ZEND_FE_FETCH: case ZEND_JMP_SET: case ZEND_JMP_SET_VAR:
        case ZEND_BRK: case ZEND_CONT: case ZEND_CATCH: case ZEND_THROW:
            return true;
    }
    return false;
}

// What holds for every graph the builder makes: the chain covers the code in order
// without gaps, every target and every opline after a block-ending one begins a block,
// and the links of each block follow its last opline.
void expect_well_formed(Graph &g, const std::string &what) {
    zend_op_array *a = g.op_array;
    zend_uint covered = 0;
    for (qb_block *b = g.entry(); b; b = b->next) {
        ASSERT_EQ(b->start, a->opcodes + covered) << what << "\n" << g.describe();
        ASSERT_GT(b->len, 0) << what;
        covered += b->len;
        if (b->next) EXPECT_EQ(g.index(b->next), (long)covered) << what;
    }
    EXPECT_EQ(covered, a->last) << what;
    for (zend_uint n = 0; n < a->last; n++) {
        const zend_op &op = a->opcodes[n];
        for (zend_uint t : targets_of(op)) EXPECT_NE(g.at(t)->start, nullptr) << what << " target of " << n;
        if (ends_block(op.opcode) && n + 1 < a->last) EXPECT_NE(g.at(n + 1)->start, nullptr) << what << " after " << n;
    }
    for (qb_block *b = g.entry(); b && b->next; b = b->next) {
        const zend_op &l = b->start[b->len - 1];
        std::vector<zend_uint> t = targets_of(l);
        switch (l.opcode) {
            case ZEND_JMP: case ZEND_GOTO:
                EXPECT_EQ(b->op1_target, g.at(t[0])) << what;
                break;
            case ZEND_JMPZNZ:
                EXPECT_EQ(b->op2_target, g.at(t[0])) << what;
                EXPECT_EQ(b->ext_target, g.at(t[1])) << what;
                EXPECT_EQ(b->fall_through, nullptr) << what;
                break;
            case ZEND_CATCH:
                EXPECT_EQ(b->ext_target, g.at(t[0])) << what;
                EXPECT_EQ(b->fall_through, b->next) << what;
                break;
            case ZEND_RETURN: case ZEND_EXIT: case ZEND_RETURN_BY_REF: case ZEND_BRK: case ZEND_CONT:
                EXPECT_NE(b->fall_through, nullptr) << what;
                break;
            default:
                if (!t.empty()) EXPECT_EQ(b->op2_target, g.at(t[0])) << what;
                EXPECT_EQ(b->fall_through, b->next) << what;
        }
    }
}

// The break and continue oplines of an op_array with the element they name and their
// level, read before the builder rewrites them.
struct Brk {
    zend_uint opline;
    zend_uchar opcode;
    int index;
    long level;
};
std::vector<Brk> brk_conts(zend_op_array *a) {
    std::vector<Brk> out;
    for (zend_uint n = 0; n < a->last; n++) {
        zend_op &op = a->opcodes[n];
        if (op.opcode != ZEND_BRK && op.opcode != ZEND_CONT) continue;
        long level = op.op2_type == IS_CONST ? Z_LVAL(a->literals[op.op2.constant].constant) : -1;
        out.push_back({n, op.opcode, (int)op.op1.opline_num, level});
    }
    return out;
}

// Where a break or continue of `level` from loop `index` goes, by walking the loop table.
long resolve(zend_op_array *a, const Brk &b) {
    int index = b.index;
    zend_brk_cont_element *el = nullptr;
    long level = b.level;
    do {
        if (index < 0) return -1;
        el = &a->brk_cont_array[index];
        index = el->parent;
    } while (--level > 0);
    return b.opcode == ZEND_BRK ? el->brk : el->cont;
}

struct LoopCase {
    const char *what;
    const char *source;   // defines f(), which is examined; the script prints something
    int breaks;           // breaks and continues that f has
};
const LoopCase kLoops[] = {
    {"break and continue at level 1",
     "<?php function f($n) { $s = ''; for ($i = 0; $i < $n; $i++) { if ($i == 1) continue; if ($i == 4) break; $s .= $i; } while (true) { break; } return $s; } echo f(9);",
     3},
    {"break 2 and continue 2 out of nested loops",
     "<?php function f($a) { $s = ''; foreach ($a as $x) { $j = 0; while (true) { if (++$j > $x) continue 2; if ($x == 3) break 2; $s .= $j; } } return $s; } echo f(array(1, 2, 3, 4));",
     2},
    {"continue inside a switch inside a loop, at level 1 and 2",
     "<?php function f() { $s = ''; foreach (array(1, 2, 3) as $v) { switch ($v) { case 1: continue; case 2: $s .= 'two'; continue 2; default: $s .= $v; } $s .= ';'; } return $s; } echo f();",
     2},
    {"do-while with continue and break 1",
     "<?php function f() { $i = 0; $s = ''; do { $i++; if ($i % 2) continue; $s .= $i; if ($i > 6) break 1; } while ($i < 20); return $s; } echo f();",
     2},
};

TEST_F(Cfg, BreaksAndContinuesBecomeJumpsToTheirLoop) {
    for (const auto &c : kLoops) {
        qbo::Compiled comp;
        ASSERT_TRUE(comp.compile(c.source, false)) << c.what;
        zend_op_array *f = comp.function("f");
        std::string before = qb_listing(f);
        qb_undo_pass_two(f);
        std::vector<Brk> brks = brk_conts(f);
        ASSERT_EQ((int)brks.size(), c.breaks) << c.what << "\n" << before;
        std::vector<long> want;
        for (const Brk &b : brks) want.push_back(resolve(f, b));
        Graph g(f);
        ASSERT_EQ(g.built, 1) << c.what;
        for (size_t i = 0; i < brks.size(); i++) {
            const zend_op &op = f->opcodes[brks[i].opline];
            EXPECT_EQ(op.opcode, ZEND_JMP) << c.what << "\n" << qb_listing(f);
            EXPECT_EQ(op.extended_value, (ulong)brks[i].opcode) << c.what;
            EXPECT_EQ((long)op.op1.opline_num, want[i]) << c.what;
            EXPECT_EQ(op.op2_type, IS_UNUSED) << c.what;
            EXPECT_NE(g.at(want[i])->start, nullptr) << c.what;
            EXPECT_NE(g.at(brks[i].opline + 1)->start, nullptr) << c.what;   // it ends its block
            if (g.at(brks[i].opline)->start)
                EXPECT_EQ(g.at(brks[i].opline)->op1_target, g.at(want[i])) << c.what;
        }
        expect_well_formed(g, c.what);
        std::string off = qbo::run(c.source, false);
        EXPECT_EQ(qbo::run(c.source, true), off) << c.what;
    }
}

// A break that names more loops than it is in: PHP reports it when it runs, so the
// builder must leave it, and the op_array stays unoptimized, but every other opline is
// normalized and every other break resolved, in the handler's output too.
TEST_F(Cfg, UnresolvableBreakLeavesTheCodeUnoptimizedButNormalized) {
    const char *src =
        "<?php function f($a) { foreach ($a as $v) { if ($v == 9) break 2; if ($v == 2) break; echo $v; } return 'x'; }\n"
        "echo f(array(1, 2, 3)), f(array(9));";
    qbo::Compiled off;
    ASSERT_TRUE(off.compile(src, false));
    zend_op_array *f = off.function("f");
    Graph g(f);
    EXPECT_EQ(g.built, 0);
    int brk = 0, jmp50 = 0;
    for (zend_uint n = 0; n < f->last; n++) {
        brk += f->opcodes[n].opcode == ZEND_BRK;
        jmp50 += f->opcodes[n].opcode == ZEND_JMP && f->opcodes[n].extended_value == ZEND_BRK;
    }
    EXPECT_EQ(brk, 1);
    EXPECT_EQ(jmp50, 1);
    std::string normalized = qb_listing(f);

    qbo::Compiled on;
    ASSERT_TRUE(on.compile(src, true));
    EXPECT_EQ(qb_listing(on.function("f")), normalized);
    EXPECT_EQ(on.function("f")->T, f->T);

    std::string out = qbo::run(src, true);
    EXPECT_EQ(out, qbo::run(src, false));
    EXPECT_NE(out.find("Cannot break/continue 2 levels"), std::string::npos) << out;
}

// Levels PHP's compiler refuses ("non-constant operand", "only positive numbers") but
// other code may hold; and a level of 0 resolves like 1.
TEST_F(Cfg, BreakLevelsFromHandBuiltCode) {
    struct Case {
        const char *what;
        int level_kind;    // 0 long literal, 1 string literal, 2 CV
        long level;
        int built;
        long target;       // of the resolved jump, when built
    };
    const Case cases[] = {
        {"level 1", 0, 1, 1, 5},
        {"level 0 is level 1", 0, 0, 1, 5},
        {"level -3 is level 1", 0, -3, 1, 5},
        {"level 2", 0, 2, 1, 6},
        {"level 3 with two loops", 0, 3, 0, 0},
        {"level as a string", 1, 1, 0, 0},
        {"level in a variable", 2, 1, 0, 0},
    };
    for (const auto &c : cases) {
        HandOps h;
        uint32_t lv = c.level_kind == 1 ? h.lit_string("1") : h.lit_long(c.level);
        uint32_t x = h.cv("x");
        qbo::Operand level = c.level_kind == 2 ? CV(x) : C(lv);
        h.brk_cont = {{0, 1, 6, -1}, {1, 2, 5, 0}};   // start, cont, brk, parent
        h.op(ZEND_NOP);                                  // 0
        h.op(ZEND_NOP);                                  // 1
        uint32_t b = h.op(ZEND_BRK, N(1), level);        // 2
        h.op(ZEND_ECHO, CV(x));                          // 3
        h.op(ZEND_JMP, N(1));                            // 4
        h.op(ZEND_JMP, N(0));                            // 5
        h.op(ZEND_RETURN, C(h.lit_null()));              // 6
        zend_op_array *a = h.finish();
        Graph g(a);
        EXPECT_EQ(g.built, c.built) << c.what;
        if (c.built) {
            EXPECT_EQ(a->opcodes[b].opcode, ZEND_JMP) << c.what;
            EXPECT_EQ((long)a->opcodes[b].op1.opline_num, c.target) << c.what;
            EXPECT_EQ(a->opcodes[b].extended_value, (ulong)ZEND_BRK) << c.what;
            EXPECT_EQ(g.index(g.at(1)->op1_target), c.target) << c.what;   // block 1..2
        } else {
            EXPECT_EQ(a->opcodes[b].opcode, ZEND_BRK) << c.what;
            EXPECT_NE(g.at(3)->start, nullptr) << c.what;   // still ends its block
        }
        qbt::free_op_array(a);
    }
}

TEST_F(Cfg, SwitchCasesBeginBlocks) {
    const char *src =
        "<?php function f($x) { switch ($x) { case 1: $r = 'one'; break; case 'two': case 2: $r = 'two'; break; default: $r = 'other'; case 4: $r .= '+4'; } return $r; }\n"
        "foreach (array(1, 2, 'two', 4, 5) as $v) echo f($v), ' ';";
    qbo::Compiled comp;
    ASSERT_TRUE(comp.compile(src, false));
    zend_op_array *f = comp.function("f");
    Graph g(f);
    ASSERT_EQ(g.built, 1);
    expect_well_formed(g, "switch");
    // Each CASE is tested in a block that ends with its conditional jump.
    int cases = 0;
    for (qb_block *b = g.entry(); b; b = b->next) {
        const zend_op &l = b->start[b->len - 1];
        if (b->len >= 2 && b->start[b->len - 2].opcode == ZEND_CASE) {
            cases++;
            EXPECT_TRUE(l.opcode == ZEND_JMPZ || l.opcode == ZEND_JMPNZ) << qb_listing(f);
            EXPECT_NE(b->op2_target, nullptr);
            EXPECT_EQ(b->fall_through, b->next);
        }
    }
    EXPECT_EQ(cases, 4);
    EXPECT_EQ(qbo::run(src, true), qbo::run(src, false));
}

TEST_F(Cfg, TryAndCatchBlocksNeverMergeAndStayReachable) {
    const char *src =
        "<?php function f($k) { try { if ($k) return g($k); echo 'in'; } catch (Exception $e) { echo 'caught ', $e->getMessage(); } return 'end'; }\n"
        "function g($k) { throw new Exception('e' . $k); }\n"
        "echo f(0), ' ', f(1);";
    qbo::Compiled comp;
    ASSERT_TRUE(comp.compile(src, false));
    zend_op_array *f = comp.function("f");
    ASSERT_EQ(f->last_try_catch, 1);
    zend_uint try_op = f->try_catch_array[0].try_op, catch_op = f->try_catch_array[0].catch_op;
    Graph g(f);
    ASSERT_EQ(g.built, 1);
    expect_well_formed(g, "try");
    EXPECT_TRUE(g.at(try_op)->no_merge);
    EXPECT_TRUE(g.at(catch_op)->no_merge);
    EXPECT_EQ(g.at(try_op)->catch_target, g.at(catch_op));
    // The return inside the try region falls through to the catch block; the return
    // after it, to the final opline's block.
    int returns_in_try = 0;
    for (qb_block *b = g.entry(); b; b = b->next) {
        const zend_op &l = b->start[b->len - 1];
        zend_uint n = (zend_uint)(&l - f->opcodes);
        if (l.opcode != ZEND_RETURN || !b->next) continue;
        if (n >= try_op && n < catch_op) {
            returns_in_try++;
            EXPECT_EQ(b->fall_through, g.at(catch_op));
        } else {
            EXPECT_EQ(b->fall_through, g.at(f->last - 1));
        }
    }
    EXPECT_EQ(returns_in_try, 1);
    qb_build_preds(g.entry());
    EXPECT_TRUE(g.at(catch_op)->reachable);
    EXPECT_TRUE(g.has_pred(g.at(catch_op), g.at(try_op)));
    EXPECT_EQ(qbo::run(src, true), qbo::run(src, false));
}

// try inside try at the same opline: the try block leads to the inner catch, the inner
// catch to the outer one, and what the inner catch throws on is still caught.
TEST_F(Cfg, NestedTryAtOneOplineKeepsBothCatches) {
    const char *src =
        "<?php class E1 extends Exception {} class E2 extends Exception {}\n"
        "function f($k) { try { try { if ($k == 1) throw new E1('one'); if ($k == 2) throw new E2('two'); } catch (E1 $e) { throw new E2('from one'); } } catch (E2 $e) { return 'outer ' . $e->getMessage(); } return 'none'; }\n"
        "echo f(0), ';', f(1), ';', f(2);";
    qbo::Compiled comp;
    ASSERT_TRUE(comp.compile(src, false));
    zend_op_array *f = comp.function("f");
    ASSERT_EQ(f->last_try_catch, 2);
    zend_try_catch_element outer = f->try_catch_array[0], inner = f->try_catch_array[1];
    ASSERT_EQ(outer.try_op, inner.try_op);
    ASSERT_LT(inner.catch_op, outer.catch_op);
    Graph g(f);
    ASSERT_EQ(g.built, 1);
    EXPECT_EQ(g.at(inner.try_op)->catch_target, g.at(inner.catch_op));
    EXPECT_EQ(g.at(inner.catch_op)->catch_target, g.at(outer.catch_op));
    qb_build_preds(g.entry());
    EXPECT_TRUE(g.at(outer.catch_op)->reachable);

    qbo::Compiled on;
    ASSERT_TRUE(on.compile(src, true));
    EXPECT_EQ(on.function("f")->last_try_catch, 2);
    std::string out = qbo::run(src, true);
    EXPECT_EQ(out, "none;outer from one;outer two");
    EXPECT_EQ(out, qbo::run(src, false));
}

// A goto into the middle of a try region enters it past its first block: not optimized.
TEST_F(Cfg, GotoIntoATryRegionIsNotOptimized) {
    const char *src =
        "<?php function f() { goto inside; try { echo 'a'; inside: echo 'b'; throw new Exception('x'); } catch (Exception $e) { echo 'c'; } echo 'd'; }\n"
        "f();";
    qbo::Compiled off;
    ASSERT_TRUE(off.compile(src, false));
    Graph g(off.function("f"));
    EXPECT_EQ(g.built, 0);
    std::string normalized = qb_listing(off.function("f"));
    qbo::Compiled on;
    ASSERT_TRUE(on.compile(src, true));
    EXPECT_EQ(qb_listing(on.function("f")), normalized);
    EXPECT_EQ(qbo::run(src, true), "bcd");
    EXPECT_EQ(qbo::run(src, false), "bcd");
}

TEST_F(Cfg, UnreachableCodeIsDeleted) {
    const char *src =
        "<?php function f($x) { if ($x) { return 'yes'; echo 'dead1'; } else { return 'no'; echo 'dead2'; } echo 'dead3'; }\n"
        "function g() { goto out; echo 'dead4'; echo 'dead5'; out: return 'g'; }\n"
        "echo f(1), f(0), g();";
    qbo::Compiled off, on;
    ASSERT_TRUE(off.compile(src, false));
    ASSERT_TRUE(on.compile(src, true));
    for (const char *name : {"f", "g"}) {
        std::string before = qb_listing(off.function(name)), after = qb_listing(on.function(name));
        EXPECT_NE(before.find("'dead"), std::string::npos) << before;
        EXPECT_EQ(after.find("'dead"), std::string::npos) << after;
        EXPECT_LE(on.function(name)->last, off.function(name)->last) << after;
    }
    std::string out = qbo::run(src, true);
    EXPECT_EQ(out, "yesnog");
    EXPECT_EQ(out, qbo::run(src, false));
}

// Shapes from the edge of the rules, built by hand.
TEST_F(Cfg, SmallShapes) {
    {   // one opline: one block of length 1, no successors
        HandOps h;
        h.op(ZEND_RETURN, C(h.lit_null()));
        zend_op_array *a = h.finish();
        Graph g(a);
        ASSERT_EQ(g.built, 1);
        EXPECT_EQ(g.entry()->len, 1);
        EXPECT_EQ(g.entry()->next, nullptr);
        EXPECT_EQ(g.entry()->fall_through, nullptr);
        qbt::free_op_array(a);
    }
    {   // no oplines: one block of length 0
        HandOps h;
        zend_op_array *a = h.finish();
        Graph g(a);
        ASSERT_EQ(g.built, 1);
        EXPECT_EQ(g.entry()->len, 0);
        EXPECT_EQ(g.entry()->start, a->opcodes);
        qbt::free_op_array(a);
    }
    {   // a jump to the next opline still begins a block there; a call does not end a
        // block (the block goes on to the test of its result); a conditional jump to the
        // next block is one predecessor link
        HandOps h;
        uint32_t x = h.cv("x");
        h.op(ZEND_JMP, N(1));                                    // 0
        h.op(ZEND_DO_FCALL, C(h.lit_string("f")), U(), qbo::VAR(0), 0);   // 1
        h.op(ZEND_JMPZ, CV(x), N(3));                            // 2
        h.op(ZEND_ECHO, CV(x));                                  // 3
        h.op(ZEND_RETURN, C(h.lit_null()));                      // 4
        zend_op_array *a = h.finish();
        Graph g(a);
        ASSERT_EQ(g.built, 1);
        EXPECT_EQ(g.entry()->len, 1);
        EXPECT_EQ(g.entry()->op1_target, g.at(1));
        EXPECT_EQ(g.entry()->fall_through, nullptr);
        EXPECT_EQ(g.at(1)->len, 2);
        EXPECT_EQ(g.at(2)->start, nullptr);
        EXPECT_EQ(g.at(1)->op2_target, g.at(3));
        EXPECT_EQ(g.at(1)->fall_through, g.at(3));
        qb_build_preds(g.entry());
        EXPECT_EQ(g.pred_count(g.at(3)), 1);
        EXPECT_EQ(g.pred_count(g.at(1)), 1);
        qbt::free_op_array(a);
    }
    {   // a break outside any loop stays, and leaves to the innermost catch, or to the
        // final opline outside any try
        HandOps h;
        uint32_t x = h.cv("x");
        h.try_catch = {{1, 6}, {2, 4}};
        h.op(ZEND_BRK, N((uint32_t)-1), C(h.lit_long(1)));       // 0: outside every try
        h.op(ZEND_ECHO, CV(x));                                  // 1: outer try
        h.op(ZEND_BRK, N((uint32_t)-1), C(h.lit_long(1)));       // 2: inner try
        h.op(ZEND_JMP, N(7));                                    // 3
        h.op(ZEND_CATCH, C(h.lit_string("E")), CV(x), U(), 6);   // 4: inner catch
        h.op(ZEND_RETURN, CV(x));                                // 5: in the outer try
        h.op(ZEND_CATCH, C(h.lit_string("E")), CV(x), U(), 7);   // 6: outer catch
        h.op(ZEND_RETURN, C(h.lit_null()));                      // 7
        zend_op_array *a = h.finish();
        Graph g(a);
        ASSERT_EQ(g.built, 1);
        EXPECT_EQ(a->opcodes[0].opcode, ZEND_BRK);
        EXPECT_EQ(g.entry()->fall_through, g.at(7));
        EXPECT_EQ(g.at(2)->fall_through, g.at(4));
        EXPECT_EQ(g.at(5)->fall_through, g.at(6));
        EXPECT_EQ(g.at(1)->catch_target, g.at(6));
        EXPECT_EQ(g.at(2)->catch_target, g.at(4));
        qbt::free_op_array(a);
    }
    {   // two elements with one try_op: the later one's catch is the try block's
        HandOps h;
        uint32_t x = h.cv("x");
        h.try_catch = {{0, 4}, {0, 2}};
        h.op(ZEND_ECHO, CV(x));                                  // 0
        h.op(ZEND_JMP, N(5));                                    // 1
        h.op(ZEND_CATCH, C(h.lit_string("A")), CV(x), U(), 4);   // 2
        h.op(ZEND_THROW, CV(x), N((uint32_t)-1));                // 3
        h.op(ZEND_CATCH, C(h.lit_string("B")), CV(x), U(), 5);   // 4
        h.op(ZEND_RETURN, C(h.lit_null()));                      // 5
        zend_op_array *a = h.finish();
        Graph g(a);
        ASSERT_EQ(g.built, 1);
        EXPECT_EQ(g.entry()->catch_target, g.at(2));
        EXPECT_EQ(g.at(2)->catch_target, g.at(4));
        EXPECT_EQ(g.at(2)->ext_target, g.at(4));
        EXPECT_EQ(g.at(3)->op2_target, nullptr);   // a throw whose op2 is -1
        qbt::free_op_array(a);
    }
}

// Code no compiler emits is refused rather than indexed out of bounds.
TEST_F(Cfg, MalformedCodeIsRefused) {
    struct Case { const char *what; int shape; };
    const Case cases[] = {
        {"jump beyond the code", 0},
        {"jump as the last opline", 1},
        {"try element beyond the code", 2},
        {"break naming a loop that does not exist", 3},
    };
    for (const auto &c : cases) {
        HandOps h;
        uint32_t x = h.cv("x");
        if (c.shape == 0) h.op(ZEND_JMPZ, CV(x), N(40));
        if (c.shape == 2) h.try_catch = {{0, 9}};
        if (c.shape == 3) h.op(ZEND_BRK, N(3), C(h.lit_long(1)));
        h.op(ZEND_RETURN, C(h.lit_null()));
        if (c.shape == 1) h.op(ZEND_JMP, N(0));
        zend_op_array *a = h.finish();
        Graph g(a);
        EXPECT_EQ(g.built, 0) << c.what;
        qbt::free_op_array(a);
    }
}

// Predecessors are built once per edge, unlinking takes every link down again (none is
// left in use), marking finds the same blocks without links, and deletion turns a block
// into NOPs.
TEST_F(Cfg, PredecessorsReachabilityAndDeletion) {
    const char *src =
        "<?php function f($a) { $s = 0; foreach ($a as $k => $v) { if ($v > 1 && $k) { $s += $v; } elseif ($v) { continue; } else { break; } } return $s ?: -1; echo 'dead'; }\n"
        "echo f(array(1, 2, 0, 3));";
    qbo::Compiled comp;
    ASSERT_TRUE(comp.compile(src, false));
    zend_op_array *f = comp.function("f");
    Graph g(f);
    ASSERT_EQ(g.built, 1);
    size_t links = qb_links_in_use();
    qb_build_preds(g.entry());
    std::set<long> reached;
    for (qb_block *b = g.entry(); b; b = b->next) {
        if (!b->reachable) continue;
        reached.insert(g.index(b));
        for (qb_block *t : {b->op1_target, b->op2_target, b->ext_target, b->catch_target, b->fall_through}) {
            if (!t) continue;
            EXPECT_TRUE(t->reachable);
            EXPECT_TRUE(g.has_pred(t, b));
        }
        std::set<const qb_block *> seen;
        for (qb_block_link *l = b->preds; l; l = l->next) EXPECT_TRUE(seen.insert(l->block).second) << "listed twice";
    }
    EXPECT_LT(reached.size(), (size_t)0 + [&] { size_t n = 0; for (qb_block *b = g.entry(); b; b = b->next) n++; return n; }());
    EXPECT_GT(qb_links_in_use(), links);
    for (qb_block *b = g.entry(); b; b = b->next) qb_unlink_block(b);
    for (qb_block *b = g.entry(); b; b = b->next) {
        EXPECT_FALSE(b->reachable);
        EXPECT_EQ(b->preds, nullptr);
    }
    EXPECT_EQ(qb_links_in_use(), links);

    qb_mark_reachable(g.entry());
    std::set<long> marked;
    for (qb_block *b = g.entry(); b; b = b->next) {
        if (b->reachable) marked.insert(g.index(b));
        EXPECT_EQ(b->preds, nullptr);
    }
    EXPECT_EQ(marked, reached);
    EXPECT_EQ(qb_links_in_use(), links);

    for (qb_block *b = g.entry(); b; b = b->next) {
        if (b->reachable) continue;
        zend_op *start = b->start;
        int32_t len = b->len;
        ASSERT_GT(len, 0);
        qb_delete_block(b);
        EXPECT_EQ(b->len, 0);
        EXPECT_EQ(b->start, start);
        for (int32_t i = 0; i < len; i++) {
            EXPECT_EQ(start[i].opcode, ZEND_NOP);
            EXPECT_EQ(start[i].op1_type, IS_UNUSED);
            EXPECT_EQ(start[i].op2_type, IS_UNUSED);
            EXPECT_EQ(start[i].result_type, IS_UNUSED);
        }
    }
}

// The handler skips its looks at reachability while no link into a block that keeps
// others was taken away: qb_cuts counts exactly those removals, not the removal of a
// block's last link, nor of a link that is not there.
TEST_F(Cfg, CutsCountOnlyLinksTakenFromBlocksThatKeepOthers) {
    const char *src =
        "<?php function f($a) { $s = 0; foreach ($a as $v) { if ($v > 1) { $s += $v; } elseif ($v) { continue; } } return $s; }\n"
        "echo f(array(1, 2, 0, 3));";
    qbo::Compiled comp;
    ASSERT_TRUE(comp.compile(src, false));
    Graph g(comp.function("f"));
    ASSERT_EQ(g.built, 1);
    qb_build_preds(g.entry());
    int several = 0;
    for (qb_block *b = g.entry(); b; b = b->next) {
        std::vector<qb_block *> preds;
        for (qb_block_link *l = b->preds; l; l = l->next) preds.push_back(l->block);
        if (preds.size() > 1) several++;
        // A block that is no predecessor of b: taking it out changes nothing.
        for (qb_block *x = g.entry(); x; x = x->next) {
            if (std::find(preds.begin(), preds.end(), x) != preds.end()) continue;
            unsigned long before = qb_cuts();
            qb_remove_pred(b, x);
            EXPECT_EQ(qb_cuts(), before) << g.index(b) << " " << g.index(x);
            break;
        }
        while (!preds.empty()) {
            unsigned long before = qb_cuts();
            qb_remove_pred(b, preds.back());
            preds.pop_back();
            EXPECT_EQ(qb_cuts() - before, preds.empty() ? 0u : 1u) << g.index(b);
        }
        EXPECT_EQ(b->preds, nullptr);
    }
    EXPECT_GT(several, 0);   // the loop's head and the join after the if have several
}

// A long chain of blocks is walked without recursion: 300,000 blocks, each a conditional
// jump to the next opline, the last one returning.
TEST_F(Cfg, LongChainsAreWalkedWithoutRecursion) {
    const uint32_t n = 300000;
    HandOps h;
    uint32_t x = h.cv("x");
    h.ops.reserve(n + 1);
    for (uint32_t i = 0; i < n; i++) h.op(ZEND_JMPZ, CV(x), N(i + 1));
    h.op(ZEND_RETURN, C(h.lit_null()));
    zend_op_array *a = h.finish();
    {
        Graph g(a);
        ASSERT_EQ(g.built, 1);
        size_t heap = zend_memory_usage(0);
        size_t links = qb_links_in_use();
        qb_build_preds(g.entry());
        EXPECT_EQ(qb_links_in_use(), links + n);
        uint32_t reachable = 0;
        for (qb_block *b = g.entry(); b; b = b->next) {
            reachable += b->reachable;
            if (b != g.entry()) EXPECT_EQ(g.pred_count(b), 1);
        }
        EXPECT_EQ(reachable, n + 1);
        for (qb_block *b = g.entry(); b; b = b->next) qb_unlink_block(b);
        EXPECT_EQ(zend_memory_usage(0), heap);
        EXPECT_EQ(qb_links_in_use(), links);
        qb_mark_reachable(g.entry());
        EXPECT_TRUE(g.at(n)->reachable);
    }
    qbt::free_op_array(a);
}

}  // namespace
