// Emission: kept blocks packed in order, every kind of jump renumbered, try/catch
// elements renumbered or dropped, the loop table carried over; temporaries renumbered
// densely without ever letting two live values share a slot, and the early-binding chain
// rebuilt.
#include <gtest/gtest.h>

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
using qbo::VAR;

class Emit : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(qbo::start()); }
};

// What the driver does around emission when no pass changes anything: links, reachability,
// deletion of what nothing reaches, emission and the loop table.
void emit_as_the_driver_does(Graph &g) {
    ASSERT_EQ(g.built, 1);
    qb_mark_oplines(g.op_array);
    qb_build_preds(g.entry());
    for (qb_block *b = g.entry(); b; b = b->next) qb_unlink_block(b);
    qb_mark_reachable(g.entry());
    qb_block *prev = g.entry();
    for (qb_block *b = prev->next; b; b = prev->next) {
        if (b->reachable) { prev = b; continue; }
        qb_delete_block(b);
        prev->next = b->next;
    }
    zend_uint old_last = g.op_array->last;
    qb_emit_blocks(g.op_array, g.entry());
    qb_renumber_brk_cont(g.op_array, old_last);
}

// Code whose every block is kept comes out with the same length, the same jumps and the
// same try/catch and loop tables.
TEST_F(Emit, KeptCodeComesOutTheSame) {
    // (Breaks, continues and returns in branches leave jumps behind them that nothing
    // reaches; these sources have none.)
    const char *sources[] = {
        "<?php function f($a) { $s = 0; foreach ($a as $k => $v) { if ($v > 1 && $k) { $s += $v; } elseif ($v) { $s--; } } switch ($s) { case 1: $s = 'one'; default: $s .= '+'; } return $s ?: -1; }",
        "<?php function f($k) { try { for ($i = 0; $i < $k; $i++) { if ($i == 3) throw new Exception('x'); } } catch (Exception $e) { $k = $e; } return $k ? new ArrayObject(array()) : null; }",
    };
    for (const char *src : sources) {
        qbo::Compiled comp;
        ASSERT_TRUE(comp.compile(src, false));
        zend_op_array *f = comp.function("f");
        Graph g(f);
        std::string before = qb_listing(f);
        std::vector<zend_brk_cont_element> loops(f->brk_cont_array, f->brk_cont_array + f->last_brk_cont);
        std::vector<zend_try_catch_element> tries(f->try_catch_array, f->try_catch_array + f->last_try_catch);
        zend_uint last = f->last;
        emit_as_the_driver_does(g);
        for (qb_block *b = g.entry(); b; b = b->next) ASSERT_TRUE(b->reachable) << g.describe();
        EXPECT_EQ(f->last, last);
        EXPECT_EQ(qb_listing(f), before);
        ASSERT_EQ(f->last_try_catch, (int)tries.size());
        for (size_t i = 0; i < tries.size(); i++) {
            EXPECT_EQ(f->try_catch_array[i].try_op, tries[i].try_op);
            EXPECT_EQ(f->try_catch_array[i].catch_op, tries[i].catch_op);
        }
        for (size_t i = 0; i < loops.size(); i++) {
            EXPECT_EQ(f->brk_cont_array[i].start, loops[i].start) << i;
            EXPECT_EQ(f->brk_cont_array[i].cont, loops[i].cont) << i;
            EXPECT_EQ(f->brk_cont_array[i].brk, loops[i].brk) << i;
        }
    }
}

// One of every jump, behind two oplines that nothing reaches: after packing every target
// is two lower, and the slots behind the new end are fillers.
TEST_F(Emit, PacksTheCodeAndRenumbersEveryKindOfJump) {
    HandOps h;
    uint32_t x = h.cv("x");
    h.op(ZEND_JMP, N(3));                                              // 0
    h.op(ZEND_ECHO, C(h.lit_string("dead")));                          // 1
    h.op(ZEND_ECHO, C(h.lit_string("dead")));                          // 2
    h.op(ZEND_JMPZ, CV(x), N(4));                                      // 3
    h.op(ZEND_JMPNZ, CV(x), N(5));                                     // 4
    h.op(ZEND_JMPZNZ, CV(x), N(6), U(), 7);                            // 5
    h.op(ZEND_JMPZ_EX, CV(x), N(7), TMP(0));                           // 6
    h.op(ZEND_JMPNZ_EX, CV(x), N(8), TMP(1));                          // 7
    h.op(ZEND_JMP_SET, CV(x), N(9), TMP(2));                           // 8
    h.op(ZEND_JMP_SET_VAR, CV(x), N(10), VAR(3));                      // 9
    h.op(ZEND_FE_RESET, CV(x), N(11), VAR(4));                         // 10
    h.op(ZEND_FE_FETCH, VAR(4), N(12), VAR(5));                        // 11
    h.op(ZEND_NEW, VAR(6), N(13), VAR(7));                             // 12
    h.op(ZEND_GOTO, N(14), C(h.lit_long(1)));                          // 13
    h.op(ZEND_CATCH, C(h.lit_string("E")), CV(x), U(), 15);            // 14
    h.op(ZEND_RETURN, C(h.lit_null()));                                // 15
    zend_op_array *a = h.finish();
    {
        Graph g(a);
        emit_as_the_driver_does(g);
    }
    ASSERT_EQ(a->last, 14u) << qb_listing(a);
    struct Want { zend_uint at; zend_uchar opcode; long op1, op2, ext; };   // -1: not a target
    const Want want[] = {
        {0, ZEND_JMP, 1, -1, -1},          {1, ZEND_JMPZ, -1, 2, -1},
        {2, ZEND_JMPNZ, -1, 3, -1},        {3, ZEND_JMPZNZ, -1, 4, 5},
        {4, ZEND_JMPZ_EX, -1, 5, -1},      {5, ZEND_JMPNZ_EX, -1, 6, -1},
        {6, ZEND_JMP_SET, -1, 7, -1},      {7, ZEND_JMP_SET_VAR, -1, 8, -1},
        {8, ZEND_FE_RESET, -1, 9, -1},     {9, ZEND_FE_FETCH, -1, 10, -1},
        {10, ZEND_NEW, -1, 11, -1},        {11, ZEND_GOTO, 12, -1, -1},
        {12, ZEND_CATCH, -1, -1, 13},      {13, ZEND_RETURN, -1, -1, -1},
    };
    for (const auto &w : want) {
        const zend_op &op = a->opcodes[w.at];
        EXPECT_EQ(op.opcode, w.opcode) << w.at << "\n" << qb_listing(a);
        if (w.op1 >= 0) EXPECT_EQ((long)op.op1.opline_num, w.op1) << w.at;
        if (w.op2 >= 0) EXPECT_EQ((long)op.op2.opline_num, w.op2) << w.at;
        if (w.ext >= 0) EXPECT_EQ((long)op.extended_value, w.ext) << w.at;
    }
    for (zend_uint i = 14; i < 16; i++) {
        EXPECT_EQ(a->opcodes[i].opcode, ZEND_NOP);
        EXPECT_EQ(a->opcodes[i].op1_type, IS_UNUSED);
        EXPECT_EQ(a->opcodes[i].op2_type, IS_UNUSED);
        EXPECT_EQ(a->opcodes[i].result_type, IS_UNUSED);
    }
    qbt::free_op_array(a);
}

// A try region behind a jump that skips it is gone with its catch; the other element
// moves down; with none kept the array goes.
TEST_F(Emit, TryCatchElementsFollowTheirBlocks) {
    for (bool keep_second : {true, false}) {
        HandOps h;
        uint32_t x = h.cv("x");
        h.try_catch = {{1, 3}};
        if (keep_second) h.try_catch.push_back({5, 7});
        h.op(ZEND_JMP, N(5));                                      // 0
        h.op(ZEND_ECHO, CV(x));                                    // 1: try, skipped
        h.op(ZEND_JMP, N(5));                                      // 2
        h.op(ZEND_CATCH, C(h.lit_string("E")), CV(x), U(), 5);     // 3
        h.op(ZEND_ECHO, CV(x));                                    // 4
        h.op(ZEND_ECHO, CV(x));                                    // 5: try
        h.op(ZEND_JMP, N(8));                                      // 6
        h.op(ZEND_CATCH, C(h.lit_string("E")), CV(x), U(), 8);     // 7
        h.op(ZEND_RETURN, C(h.lit_null()));                        // 8
        zend_op_array *a = h.finish();
        {
            Graph g(a);
            emit_as_the_driver_does(g);
        }
        if (keep_second) {
            ASSERT_EQ(a->last_try_catch, 1);
            EXPECT_EQ(a->try_catch_array[0].try_op, 1u);
            EXPECT_EQ(a->try_catch_array[0].catch_op, 3u);
            EXPECT_EQ(a->opcodes[3].opcode, ZEND_CATCH) << qb_listing(a);
            EXPECT_EQ(a->opcodes[3].extended_value, 4u);
            EXPECT_EQ(a->last, 5u);
        } else {
            EXPECT_EQ(a->last_try_catch, 0);
            EXPECT_EQ(a->try_catch_array, nullptr);
        }
        qbt::free_op_array(a);
    }
}

// ---- temporaries ------------------------------------------------------------------------

zend_uint slot(const znode_op &n) { return n.var / (zend_uint)sizeof(temp_variable); }

// Runs the temporaries pass over a hand-built op_array whose blocks are all kept, with
// the given temporaries marked cross-block.
void reassign(Graph &g, std::vector<char> cross) {
    ASSERT_EQ(g.built, 1);
    cross.resize(g.op_array->T);
    qb_mark_reachable(g.entry());
    qb_reassign_temporaries(g.op_array, g.entry(), cross.data());
}

TEST_F(Emit, TemporariesInSeparateBlocksShareASlotUnlessOneCrossesBlocks) {
    for (bool cross : {false, true}) {
        HandOps h;
        uint32_t x = h.cv("x"), one = h.lit_long(1);
        h.op(ZEND_ADD, CV(x), C(one), TMP(3));          // 0
        h.op(ZEND_ECHO, TMP(3));                        // 1
        h.op(ZEND_JMPZ, CV(x), N(5));                   // 2
        h.op(ZEND_ADD, CV(x), C(one), TMP(7));          // 3
        h.op(ZEND_ECHO, TMP(7));                        // 4
        h.op(ZEND_RETURN, C(h.lit_null()));             // 5
        zend_op_array *a = h.finish();
        ASSERT_EQ(a->T, 8u);
        {
            Graph g(a);
            std::vector<char> map(8, 0);
            map[3] = cross;
            reassign(g, map);
        }
        EXPECT_EQ(slot(a->opcodes[0].result), slot(a->opcodes[1].op1));
        EXPECT_EQ(slot(a->opcodes[3].result), slot(a->opcodes[4].op1));
        if (cross) {
            EXPECT_NE(slot(a->opcodes[0].result), slot(a->opcodes[3].result));
            EXPECT_EQ(a->T, 2u);
        } else {
            EXPECT_EQ(slot(a->opcodes[0].result), slot(a->opcodes[3].result));
            EXPECT_EQ(a->T, 1u);
        }
        qbt::free_op_array(a);
    }
}

// A value that is live across a chain that builds a string or an array in one temporary
// never shares that temporary's slot, nor does an element value while the array is built.
TEST_F(Emit, AccumulatingChainsKeepTheirSlot) {
    HandOps h;
    uint32_t x = h.cv("x"), one = h.lit_long(1);
    h.op(ZEND_ADD, CV(x), C(one), TMP(9));                           // 0: live across
    h.op(ZEND_ADD_CHAR, U(), C(h.lit_long('a')), TMP(1));            // 1
    h.op(ZEND_ADD_STRING, TMP(1), C(h.lit_string("bc")), TMP(1));    // 2
    h.op(ZEND_ADD_VAR, TMP(1), CV(x), TMP(1));                       // 3
    h.op(ZEND_ECHO, TMP(1));                                         // 4
    h.op(ZEND_INIT_ARRAY, C(one), U(), TMP(2));                      // 5
    h.op(ZEND_ADD, CV(x), C(one), TMP(4));                           // 6: an element value
    h.op(ZEND_ADD_ARRAY_ELEMENT, TMP(4), U(), TMP(2));               // 7
    h.op(ZEND_ADD, CV(x), C(one), TMP(5));                           // 8
    h.op(ZEND_ADD_ARRAY_ELEMENT, TMP(5), U(), TMP(2));               // 9
    h.op(ZEND_SEND_VAL, TMP(2), U(1), U(), ZEND_DO_FCALL);           // 10
    h.op(ZEND_ECHO, TMP(9));                                         // 11
    h.op(ZEND_RETURN, C(h.lit_null()));                              // 12
    zend_op_array *a = h.finish();
    {
        Graph g(a);
        reassign(g, {});
    }
    zend_uint live = slot(a->opcodes[0].result), str = slot(a->opcodes[1].result);
    zend_uint arr = slot(a->opcodes[5].result);
    EXPECT_EQ(slot(a->opcodes[11].op1), live);
    for (int i : {2, 3}) {
        EXPECT_EQ(slot(a->opcodes[i].op1), str) << i;
        EXPECT_EQ(slot(a->opcodes[i].result), str) << i;
    }
    EXPECT_EQ(slot(a->opcodes[4].op1), str);
    EXPECT_NE(str, live);
    for (int i : {7, 9}) EXPECT_EQ(slot(a->opcodes[i].result), arr) << i;
    EXPECT_EQ(slot(a->opcodes[10].op1), arr);
    EXPECT_NE(arr, live);
    for (int i : {6, 8}) {
        EXPECT_NE(slot(a->opcodes[i].result), arr) << i << "\n" << qb_listing(a);
        EXPECT_NE(slot(a->opcodes[i].result), live) << i;
    }
    EXPECT_EQ(a->T, 3u);
    qbt::free_op_array(a);
}

TEST_F(Emit, UnusedResultsCallsAndRedefinitions) {
    {   // a VAR result marked unused is free again at once
        HandOps h;
        uint32_t x = h.cv("x"), one = h.lit_long(1);
        h.op(ZEND_ASSIGN, CV(x), C(one), {IS_VAR | EXT_TYPE_UNUSED, 4 * 16});
        h.op(ZEND_ASSIGN, CV(x), C(one), {IS_VAR | EXT_TYPE_UNUSED, 5 * 16});
        h.op(ZEND_ADD, CV(x), C(one), TMP(6));
        h.op(ZEND_ECHO, TMP(6));
        h.op(ZEND_RETURN, C(h.lit_null()));
        zend_op_array *a = h.finish();
        {
            Graph g(a);
            reassign(g, {});
        }
        EXPECT_EQ(a->T, 1u);
        EXPECT_EQ(a->opcodes[0].result_type, IS_VAR | EXT_TYPE_UNUSED);
        qbt::free_op_array(a);
    }
    {   // a call by name never keeps an op1 (a call ends its block, so its result is
        // read in the next one)
        HandOps h;
        h.op(ZEND_INIT_FCALL_BY_NAME, U(), C(h.lit_string("f")));
        h.op(ZEND_DO_FCALL_BY_NAME, C(h.lit_string("f")), U(), VAR(2), 0);
        h.op(ZEND_ECHO, VAR(2));
        h.op(ZEND_INIT_FCALL_BY_NAME, U(), C(h.lit_string("g")));
        h.op(ZEND_DO_FCALL_BY_NAME, VAR(5), U(), VAR(6), 0);
        h.op(ZEND_ECHO, VAR(6));
        h.op(ZEND_RETURN, C(h.lit_null()));
        zend_op_array *a = h.finish();
        {
            Graph g(a);
            std::vector<char> cross(7, 0);
            cross[2] = cross[6] = 1;
            reassign(g, cross);
        }
        EXPECT_EQ(a->opcodes[1].op1_type, IS_UNUSED);
        EXPECT_EQ(a->opcodes[4].op1_type, IS_UNUSED);
        EXPECT_EQ(slot(a->opcodes[4].result), slot(a->opcodes[5].op1));
        qbt::free_op_array(a);
    }
    {   // one temporary defined twice in a block: the earlier value keeps a slot of its
        // own while another value is live beside it
        HandOps h;
        uint32_t x = h.cv("x"), one = h.lit_long(1);
        h.op(ZEND_QM_ASSIGN, C(one), U(), TMP(1));      // 0: first value of ~1
        h.op(ZEND_ADD, CV(x), C(one), TMP(2));          // 1: ~2, live until 3
        h.op(ZEND_ECHO, TMP(1));                        // 2
        h.op(ZEND_ECHO, TMP(2));                        // 3
        h.op(ZEND_QM_ASSIGN, C(one), U(), TMP(1));      // 4: second value of ~1
        h.op(ZEND_ECHO, TMP(1));                        // 5
        h.op(ZEND_RETURN, C(h.lit_null()));             // 6
        zend_op_array *a = h.finish();
        {
            Graph g(a);
            reassign(g, {});
        }
        EXPECT_EQ(slot(a->opcodes[0].result), slot(a->opcodes[2].op1));
        EXPECT_EQ(slot(a->opcodes[1].result), slot(a->opcodes[3].op1));
        EXPECT_NE(slot(a->opcodes[2].op1), slot(a->opcodes[3].op1)) << qb_listing(a);
        EXPECT_EQ(slot(a->opcodes[4].result), slot(a->opcodes[5].op1));
        qbt::free_op_array(a);
    }
}

// Delayed declarations: the chain is rebuilt over the kept ones in code order, across
// blocks, and the parent class operand follows its temporary.
TEST_F(Emit, EarlyBindingChainFollowsTheCode) {
    for (bool any_kept : {true, false}) {
        HandOps h;
        uint32_t x = h.cv("x");
        auto delayed = [&](uint32_t parent, uint32_t next) {
            h.op(ZEND_FETCH_CLASS, U(), C(h.lit_string("P")), VAR(parent), ZEND_FETCH_CLASS_GLOBAL);
            h.op(ZEND_DECLARE_INHERITED_CLASS_DELAYED, C(h.lit_string("\0c")), C(h.lit_string("c")),
                 U(next), parent * 16);
        };
        if (any_kept) {
            delayed(3, 6);                                       // 0, 1
            h.op(ZEND_JMP, N(5));                                // 2
        } else {
            h.op(ZEND_JMP, N(5));                                // 0
            h.op(ZEND_NOP);                                      // 1
            h.op(ZEND_NOP);                                      // 2
        }
        delayed(7, 8);                                           // 3, 4: never reached
        h.op(ZEND_JMPZ, CV(x), N(9));                            // 5
        if (any_kept) {
            delayed(9, (uint32_t)-1);                            // 6, 7
        } else {
            h.op(ZEND_NOP);
            h.op(ZEND_NOP);
        }
        h.op(ZEND_NOP);                                          // 8
        h.op(ZEND_RETURN, C(h.lit_null()));                      // 9
        zend_op_array *a = h.finish();
        a->early_binding = any_kept ? 1 : 4;
        {
            Graph g(a);
            emit_as_the_driver_does(g);
            std::vector<char> cross(a->T, 0);
            qb_reassign_temporaries(a, g.entry(), cross.data());
        }
        if (!any_kept) {
            EXPECT_EQ(a->early_binding, (zend_uint)-1) << qb_listing(a);
        } else {
            // 0 1 2 | 5->3 | 6->4 7->5 8->6 9->7
            ASSERT_EQ(a->early_binding, 1u) << qb_listing(a);
            EXPECT_EQ(a->opcodes[1].opcode, ZEND_DECLARE_INHERITED_CLASS_DELAYED);
            EXPECT_EQ(a->opcodes[1].result.opline_num, 5u);
            EXPECT_EQ(a->opcodes[5].opcode, ZEND_DECLARE_INHERITED_CLASS_DELAYED);
            EXPECT_EQ(a->opcodes[5].result.opline_num, (zend_uint)-1);
            for (zend_uint d : {1u, 5u})
                EXPECT_EQ(a->opcodes[d].extended_value, (ulong)a->opcodes[d - 1].result.var) << d;
        }
        qbt::free_op_array(a);
    }
}

// ---- the loop table -----------------------------------------------------------------------

// Marks as the passes leave them: a return copied over a jump carries the return's mark,
// and a deleted opline leaves no mark. The loop table must follow the code in its order.
TEST_F(Emit, LoopTableFollowsTheMarksInTheirOrder) {
    // Emitted code, by original number: 0 1 [8, a copy] 4 5 7 8; 2, 3, 6 and 9 are gone.
    const long marks[] = {0, 1, 8, 4, 5, 7, 8};
    const zend_uchar opcodes[] = {ZEND_NOP, ZEND_ECHO, ZEND_RETURN, ZEND_ECHO, ZEND_ECHO,
                                  ZEND_SWITCH_FREE, ZEND_RETURN};
    HandOps h;
    for (int i = 0; i < 7; i++) h.op(opcodes[i]);
    h.brk_cont = {
        {1, 4, 6, -1},   // its FREE at 6 is gone
        {4, 7, 7, 0},    // its SWITCH_FREE at 7 is kept
        {-1, 3, 9, -1},  // a loop without a variable, whose last opline is gone
    };
    zend_op_array *a = h.finish();
    for (int i = 0; i < 7; i++) a->opcodes[i].handler = (opcode_handler_t)(uintptr_t)(marks[i] + 1);
    qb_renumber_brk_cont(a, 10);
    const zend_brk_cont_element *el = a->brk_cont_array;
    EXPECT_EQ(el[0].start, 1);
    EXPECT_EQ(el[0].cont, 3);
    EXPECT_EQ(el[0].brk, 6);      // not the SWITCH_FREE at 5, which frees another loop's value
    EXPECT_EQ(el[1].start, 3);
    EXPECT_EQ(el[1].cont, 5);
    EXPECT_EQ(el[1].brk, 5);
    EXPECT_EQ(el[2].start, -1);
    EXPECT_EQ(el[2].cont, 3);
    EXPECT_EQ(el[2].brk, 6);      // beyond the code: the last opline, which frees nothing
    qbt::free_op_array(a);
}

// Real code with dead oplines before its loops: after the handler, each loop's `brk`
// names the same instruction as before and `start` the same place, and an exception
// thrown inside a foreach over a temporary array frees the array as PHP's code does.
TEST_F(Emit, LoopTableFollowsOptimizedCode) {
    // (The dead code is long enough that stale numbers would put every loop after the
    // throwing opline: nothing would be freed.)
    std::string dead;
    for (int i = 0; i < 40; i++) dead += "echo 'dead';";
    std::string src =
        "<?php function t($v) { if ($v == 3) throw new Exception('x'); return $v; }\n"
        "function f($n) { goto go; " + dead + "\n"
        "  go: $s = 0; foreach (range(1, $n) as $v) { switch (t($v) . '') { case '1': $s++; break; default: foreach (range(1, 200) as $w) { $s += t($w); } } } return $s; }\n"
        "$before = memory_get_usage(); $caught = 0;\n"
        "for ($i = 0; $i < 50; $i++) { try { f(5); } catch (Exception $e) { $caught++; } }\n"
        "echo $caught, ' ', memory_get_usage() - $before < 20000 ? 'freed' : 'leaked';";
    qbo::Compiled off, on;
    ASSERT_TRUE(off.compile(src, false));
    ASSERT_TRUE(on.compile(src, true));
    zend_op_array *a = off.function("f"), *b = on.function("f");
    ASSERT_LT(b->last, a->last) << qb_listing(b);
    ASSERT_EQ(a->last_brk_cont, b->last_brk_cont);
    int with_variable = 0;
    for (int i = 0; i < a->last_brk_cont; i++) {
        const zend_brk_cont_element &x = a->brk_cont_array[i], &y = b->brk_cont_array[i];
        ASSERT_LT((zend_uint)y.brk, b->last);
        EXPECT_EQ(b->opcodes[y.brk].opcode, a->opcodes[x.brk].opcode) << i << "\n" << qb_listing(b);
        EXPECT_EQ(b->opcodes[y.brk].lineno, a->opcodes[x.brk].lineno) << i;
        if (x.start < 0) continue;
        with_variable++;
        EXPECT_EQ(b->opcodes[y.start].opcode, a->opcodes[x.start].opcode) << i;
        EXPECT_LT(y.start, y.brk);
    }
    EXPECT_EQ(with_variable, 3);
    std::string out = qbo::run(src, true);
    EXPECT_EQ(out, "50 freed");
    EXPECT_EQ(out, qbo::run(src, false));
}

}  // namespace
