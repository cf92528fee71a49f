// Relocation of images read from disk: a copy moved to another address and relocated
// equals, field by field, a copy made there; handlers are set again even when nothing
// moves; every image PHP's own test scripts compile to is accepted; and damaged or forged
// images are refused, each by the check meant for it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine.h"
#include "image_fixture.h"
#include "../fuzz/findings.h"
#include "quillbramble.h"

extern "C" {
#include "zend_execute.h"
#include "zend_vm.h"
}

namespace {

// Compiles PHP scripts, stores them as images in memory blocks, and has qb_relocate_image make a
// copy of the bytes valid at another address. The tests share one order of calls: compile, size(),
// store() into a block, set entry()->size, copy the bytes, write the old address into the copy's
// entry()->next, then relocate with the compile's pointer map. Accepted images go to Compare or
// have their handlers checked. Refused ones are judged mostly by the text of qb_relocate_reason().
// Forged narrows the damage to single words, keeping image and map consistent where a case needs
// it.
class Relocate : public ::testing::Test {
  protected:
    // Runs once for the suite, so every test here shares one engine. A test that changes
    // engine-wide state, such as an opcode handler, has to put it back.
    static void SetUpTestSuite() { ASSERT_TRUE(qbt::engine_start({"", qbt::Load::none})); }
};

// ---- field-by-field comparison --------------------------------------------------------

// Compares two images that should be the same image at the same address b: x relocated
// there, y made there and kept aside in a snapshot. Pointer fields must be equal; records
// are walked together, y's through T(), which finds them in the snapshot.
struct Compare {
    // Only the static_members_table check in klass uses this. A table made at a0 + 0x200 in x and
    // at b0 + 0x200 in y gives the offset 0x200 on both sides, although the two pointers differ.
    const char *a0;      // where x was made (the words that are not moved still lead there)
    const char *b0;      // where both images are valid
    const char *snap0;   // where y's bytes are kept
    // The path to the record being compared, put in front of each failure. body and klass append
    // to it and restore it before they return, so it reads like "/class A/m.function_name".
    std::string where;

    // Turns a pointer that is valid at b0 into the same place in the snapshot. With b0 = 0x1000
    // and snap0 = 0x5000, 0x1040 becomes 0x5040, and null stays null. It is for pointers read out
    // of y only: x lies at b0 itself, so its pointers are followed as they are. Forgetting it on
    // y's side would compare x with itself and pass.
    template <class P>
    P *T(P *p) const {
        return p ? (P *)((const char *)p - b0 + snap0) : nullptr;
    }
    // The check does not stop the test, so one run reports every differing field it reaches. The
    // walk goes on after a mismatch.
    void field(bool same, const char *name) { EXPECT_TRUE(same) << where << "." << name; }
    // Compares bytes, not values. That works for unions and structs as well, and a double that is
    // NaN still equals its own copy. For a pointer it compares the address only; what it leads to
    // is compared by the caller.
    template <class V>
    void eq(const V &x, const V &y, const char *name) { field(memcmp(&x, &y, sizeof(V)) == 0, name); }

    // Compares a hash table's header, then its chain heads, then its buckets in list order. elem
    // is the member function that compares one element, so the same walk serves values, properties
    // and methods.
    void table(const HashTable *x, const HashTable *y, void (Compare::*elem)(const void *, const void *)) {
        eq(x->nTableSize, y->nTableSize, "nTableSize");
        eq(x->nTableMask, y->nTableMask, "nTableMask");
        eq(x->nNumOfElements, y->nNumOfElements, "nNumOfElements");
        eq(x->nNextFreeElement, y->nNextFreeElement, "nNextFreeElement");
        eq(x->persistent, y->persistent, "persistent");
        eq(x->pDestructor, y->pDestructor, "pDestructor");
        if (x->nNumOfElements == 0) return;  // the other fields are never followed
        eq(x->arBuckets, y->arBuckets, "arBuckets");
        eq(x->pListHead, y->pListHead, "pListHead");
        eq(x->pListTail, y->pListTail, "pListTail");
        eq(x->pInternalPointer, y->pInternalPointer, "pInternalPointer");
        // x's array is indexed directly. y's head array must be reached through T() first, but the
        // heads read from it are compared untranslated, since both sides should hold addresses in
        // b.
        for (uint32_t i = 0; i < x->nTableSize; i++) eq(x->arBuckets[i], T(y->arBuckets)[i], "arBuckets[i]");
        // Both lists are walked in step. An element is found through pDataPtr when that is set,
        // because PHP keeps a pointer-sized element inside the bucket; otherwise pData leads to a
        // larger record such as a property or a method.
        const Bucket *bx = x->pListHead, *by = T(y->pListHead);
        for (; bx && by; bx = bx->pListNext, by = T(by->pListNext)) {
            eq(bx->h, by->h, "h");
            eq(bx->nKeyLength, by->nKeyLength, "nKeyLength");
            eq(bx->arKey, by->arKey, "arKey");
            // PHP counts the terminating zero in nKeyLength, so the terminator is compared too. A
            // numeric key has length 0, and then no bytes are compared.
            field(memcmp(bx->arKey, T(by->arKey), bx->nKeyLength) == 0, "key bytes");
            eq(bx->pData, by->pData, "pData");
            eq(bx->pDataPtr, by->pDataPtr, "pDataPtr");
            eq(bx->pNext, by->pNext, "pNext");
            eq(bx->pLast, by->pLast, "pLast");
            eq(bx->pListLast, by->pListLast, "pListLast");
            eq(bx->pListNext, by->pListNext, "pListNext");
            (this->*elem)(bx->pDataPtr ? bx->pDataPtr : bx->pData, T(by->pDataPtr ? by->pDataPtr : by->pData));
        }
        // The loop ends as soon as either list does, so a list that stops early shows only here,
        // where one side still has a bucket.
        field(!bx && !by, "list length");
    }
    // Compares the address first, then the bytes. Callers pass the length with the terminating
    // zero counted. When either pointer is null the length is not used, so a null string with a
    // stored length of 0 may be passed with length 1.
    void string(const char *x, const char *y, size_t len, const char *name) {
        eq(x, y, name);
        if (x && y) field(memcmp(x, T(y), len) == 0, name);
    }
    // Takes untyped pointers so that table can call it for each element. It calls table again for
    // nested arrays, so array(1, array('deep' => 3)) is followed to its innermost value.
    void value(const void *xv, const void *yv) {
        const zval *x = (const zval *)xv, *y = (const zval *)yv;
        eq(x->type, y->type, "type");
        eq(x->refcount__gc, y->refcount__gc, "refcount");
        eq(x->is_ref__gc, y->is_ref__gc, "is_ref");
        // PHP keeps flag bits for constant names above the type itself. They are masked off only
        // to choose the branch; the full type byte has already been compared.
        int t = x->type & IS_CONSTANT_TYPE_MASK;
        if (t == IS_STRING || t == IS_CONSTANT) {
            eq(x->value.str.len, y->value.str.len, "str.len");
            string(x->value.str.val, y->value.str.val, x->value.str.len + 1, "str.val");
        } else if (t == IS_ARRAY || t == IS_CONSTANT_ARRAY) {
            // The table pointer may be null, in which case comparing the pointers is all there is
            // to do.
            eq(x->value.ht, y->value.ht, "ht");
            if (x->value.ht) table(x->value.ht, T(y->value.ht), &Compare::value);
        } else {
            // Numbers, booleans and null have nothing to follow. The whole union is compared, so
            // bytes the type does not use must match as well.
            eq(x->value, y->value, "value");
        }
    }
    // The whole record is compared at once, including pointers that are not followed. The strings
    // behind two of those pointers are then compared byte by byte.
    void property(const void *xv, const void *yv) {
        const zend_property_info *x = (const zend_property_info *)xv, *y = (const zend_property_info *)yv;
        field(memcmp(x, y, sizeof *x) == 0, "property");
        string(x->name, y->name, x->name_length + 1, "property name");
        string(x->doc_comment, y->doc_comment, x->doc_comment_len + 1, "property doc_comment");
    }
    // Gives body the untyped signature that table calls its elements with.
    void body_elem(const void *x, const void *y) { body((const qb_body *)x, (const qb_body *)y); }
    // Compares one function record and all it leads to. The record is compared whole first, so the
    // steps after it only need to look behind its pointers. An internal function has just the
    // first QB_BODY_INTERNAL_SIZE bytes, and reading a full qb_body there would run into the next
    // object.
    void body(const qb_body *x, const qb_body *y) {
        std::string outer = where;
        where += std::string("/") + (x->function_name ? x->function_name : "main");
        // Every word of the record, pointers and numbers alike.
        field(memcmp(x, y, x->type == ZEND_USER_FUNCTION ? sizeof(qb_body) : QB_BODY_INTERNAL_SIZE) == 0, "record");
        // No length is stored for this name, so it is measured on x's side. For the nameless main
        // body the length is 0 and string reads nothing.
        string(x->function_name, y->function_name, x->function_name ? strlen(x->function_name) + 1 : 0, "function_name");
        string(x->scope_name, y->scope_name, x->scope_name_len + 1, "scope_name");
        // Arguments are compared for internal functions too, which is why this loop stands before
        // the test of the type.
        for (uint32_t i = 0; i < x->num_args; i++) {
            const zend_arg_info *ax = &x->arg_info[i], *ay = &T(y->arg_info)[i];
            field(memcmp(ax, ay, sizeof *ax) == 0, "arg_info");
            string(ax->name, ay->name, ax->name_len + 1, "arg name");
            string(ax->class_name, ay->class_name, ax->class_name_len + 1, "arg class");
        }
        // The fields from here on lie in the part of the record that an internal function does not
        // have.
        if (x->type == ZEND_USER_FUNCTION) {
            for (int i = 0; i < x->last_literal; i++) {
                // The literals are compared piece by piece because a constant can hold a string or
                // an array that must be followed, which comparing the record's bytes would not do.
                const zend_literal *lx = &x->literals[i], *ly = &T(y->literals)[i];
                value(&lx->constant, &ly->constant);
                eq(lx->hash_value, ly->hash_value, "hash_value");
                eq(lx->cache_slot, ly->cache_slot, "cache_slot");
            }
            // Whole instructions are compared, handlers and operand pointers included. So
            // relocation must turn jumps and constants into b's addresses and also set the same
            // handler as the copy made at b has.
            for (zend_uint i = 0; i < x->last; i++)
                field(memcmp(&x->opcodes[i], &T(y->opcodes)[i], sizeof(zend_op)) == 0, "instruction");
            for (int i = 0; i < x->last_var; i++) {
                field(memcmp(&x->vars[i], &T(y->vars)[i], sizeof(zend_compiled_variable)) == 0, "var");
                string(x->vars[i].name, T(y->vars)[i].name, x->vars[i].name_len + 1, "var name");
            }
            // The count guards the comparison, so the array pointer of a body without loops is
            // never read through. The same holds for the try blocks below.
            if (x->last_brk_cont)
                field(memcmp(x->brk_cont_array, T(y->brk_cont_array), x->last_brk_cont * sizeof(zend_brk_cont_element)) == 0, "brk_cont");
            if (x->last_try_catch)
                field(memcmp(x->try_catch_array, T(y->try_catch_array), x->last_try_catch * sizeof(zend_try_catch_element)) == 0, "try_catch");
            // The pointer itself was compared with the record; only the table behind it is left.
            if (x->static_variables) table(x->static_variables, T(y->static_variables), &Compare::value);
            string(x->filename, y->filename, x->filename ? strlen(x->filename) + 1 : 0, "filename");
            string(x->doc_comment, y->doc_comment, x->doc_comment_len + 1, "doc_comment");
            if (x->script) script(x->script, T(y->script));
        }
        where = outer;
    }
    // The record's bytes cover the count and the halt fields. The messages lie elsewhere in the
    // image and are followed one by one.
    void script(const qb_script *x, const qb_script *y) {
        field(memcmp(x, y, sizeof *x) == 0, "script");
        for (uint32_t i = 0; i < x->message_count; i++) {
            const qb_message *mx = &x->messages[i], *my = &T(y->messages)[i];
            field(memcmp(mx, my, sizeof *mx) == 0, "message");
            string(mx->text, my->text, mx->text_len + 1, "message text");
            // A message may have no file name. The length is then 0 and only the null pointers are
            // compared.
            string(mx->file, my->file, mx->file ? strlen(mx->file) + 1 : 0, "message file");
        }
    }
    // Used for both kinds of trait rule. The class name may be null, as in "a as c", where no
    // trait is named; string accepts that.
    void method_ref(const zend_trait_method_reference *x, const zend_trait_method_reference *y) {
        field(memcmp(x, y, sizeof *x) == 0, "method reference");
        string(x->method_name, y->method_name, x->mname_len + 1, "method_name");
        string(x->class_name, y->class_name, x->cname_len + 1, "class_name");
    }
    // Both rule lists are arrays of pointers closed by a null, and a class without rules has no
    // array at all. The loop conditions test the array before its element for that reason.
    void trait_rules(const qb_class *x, const qb_class *y) {
        for (int i = 0; x->trait_aliases && x->trait_aliases[i]; i++) {
            // T() is needed twice: once to reach y's array in the snapshot, and again because the
            // pointer read from it still leads into b.
            const zend_trait_alias *ax = x->trait_aliases[i], *ay = T(T(y->trait_aliases)[i]);
            eq(x->trait_aliases[i], T(y->trait_aliases)[i], "alias");
            field(memcmp(ax, ay, sizeof *ax) == 0, "alias record");
            method_ref(ax->trait_method, T(ay->trait_method));
            string(ax->alias, ay->alias, ax->alias_len + 1, "alias name");
        }
        for (int i = 0; x->trait_precedences && x->trait_precedences[i]; i++) {
            const zend_trait_precedence *px = x->trait_precedences[i], *py = T(T(y->trait_precedences)[i]);
            eq(x->trait_precedences[i], T(y->trait_precedences)[i], "precedence");
            field(memcmp(px, py, sizeof *px) == 0, "precedence record");
            method_ref(px->trait_method, T(py->trait_method));
            // The field is declared as class pointers, but until PHP binds the rule it holds
            // names, so both sides are cast. This list too is closed by a null and may be missing.
            char **nx = (char **)px->exclude_from_classes, **ny = T((char **)py->exclude_from_classes);
            for (int j = 0; nx && nx[j]; j++) string(nx[j], ny[j], strlen(nx[j]) + 1, "excluded trait");
        }
    }
    // Compares the class record field by field, not as one block of bytes, because
    // static_members_table is allowed to differ between the two images.
    void klass(const qb_class *x, const qb_class *y) {
        std::string outer = where;
        where += std::string("/class ") + x->name;
        eq(x->type, y->type, "type");
        eq(x->name_length, y->name_length, "name_length");
        string(x->name, y->name, x->name_length + 1, "name");
        // The parent is held as a name, since the class may extend one that is not declared yet,
        // as D extends NotYet in kScripts.
        string(x->parent, y->parent, x->parent ? strlen(x->parent) + 1 : 0, "parent");
        string(x->filename, y->filename, x->filename ? strlen(x->filename) + 1 : 0, "filename");
        eq(x->line_start, y->line_start, "line_start");
        eq(x->line_end, y->line_end, "line_end");
        eq(x->ce_flags, y->ce_flags, "ce_flags");
        eq(x->num_interfaces, y->num_interfaces, "num_interfaces");
        eq(x->default_properties_count, y->default_properties_count, "default_properties_count");
        eq(x->default_static_members_count, y->default_static_members_count, "default_static_members_count");
        eq(x->default_properties_table, y->default_properties_table, "default_properties_table");
        eq(x->default_static_members_table, y->default_static_members_table, "default_static_members_table");
        // Not moved: it still leads to where the copy was made.
        if (x->static_members_table || y->static_members_table)
            EXPECT_EQ((uint32_t)((const char *)x->static_members_table - a0),
                      (uint32_t)((const char *)y->static_members_table - b0))
                << where << ".static_members_table";
        // A slot of the table may be null. The slots are compared as pointers first, and only a
        // filled one is followed.
        for (int i = 0; i < x->default_properties_count; i++) {
            zval *px = x->default_properties_table[i], *py = T(y->default_properties_table)[i];
            eq(px, py, "default property");
            if (px) value(px, T(py));
        }
        for (int i = 0; i < x->default_static_members_count; i++) {
            zval *px = x->default_static_members_table[i], *py = T(y->default_static_members_table)[i];
            eq(px, py, "static member");
            if (px) value(px, T(py));
        }
        // These tables lie inside the class record, so y's already stand in the snapshot and are
        // passed without T(). Only pointers read out of them need translating.
        table(&x->constants_table, &y->constants_table, &Compare::value);
        table(&x->properties_info, &y->properties_info, &Compare::property);
        table(&x->function_table, &y->function_table, &Compare::body_elem);
        eq(x->doc_comment_len, y->doc_comment_len, "doc_comment_len");
        string(x->doc_comment, y->doc_comment, x->doc_comment_len + 1, "doc_comment");
        eq(x->trait_aliases, y->trait_aliases, "trait_aliases");
        eq(x->trait_precedences, y->trait_precedences, "trait_precedences");
        trait_rules(x, y);
        where = outer;
    }
    // Walks two declaration lists in step. The flag says what the list holds and so which
    // comparison its bodies get, because a qb_decl does not tell by itself in this code.
    void decls(const qb_decl *x, const qb_decl *y, bool classes) {
        for (; x && y; x = x->next, y = T(y->next)) {
            eq(x->key_len, y->key_len, "key_len");
            field(memcmp(x->key, y->key, x->key_len) == 0, "key");
            eq(x->body, y->body, "body");
            eq(x->next, y->next, "next");
            if (classes)
                klass(qb_decl_class(x), T(qb_decl_class(y)));
            else
                body(qb_decl_function(x), T(qb_decl_function(y)));
        }
        // Catches a list that ended early on one side, which the loop alone would pass over.
        field(!x && !y, "declaration list length");
    }
    // Starts the whole comparison from the header. The header is not compared as one block because
    // x's next has been used up by relocation, while y's is whatever store() left there.
    void entry(const qb_entry *x, const qb_entry *y) {
        // Relocation takes the old address from next and must leave null behind, or the field
        // would go on holding an address of another block.
        field(x->next == nullptr, "next cleared");
        eq(x->op_array, y->op_array, "op_array");
        eq(x->functions, y->functions, "functions");
        eq(x->classes, y->classes, "classes");
        field(strcmp(x->realfilename, y->realfilename) == 0, "realfilename");
        decls(qb_entry_classes(x), T(qb_entry_classes(y)), true);
        decls(qb_entry_functions(x), T(qb_entry_functions(y)), false);
        body(qb_entry_main(x), T(qb_entry_main(y)));
    }
};

// Each script brings in record kinds the others lack: arguments and defaults, class members, an
// unresolved parent, static variables, loops and try blocks, namespaces and closures, comments and
// trait rules. The script at index 5 is also used by the two handler tests, which need more than
// ten instructions and an echo in its main body. New scripts belong at the end, so that the index
// stays right.
const char *kScripts[] = {
    "<?php ",
    "<?php function f(array $a, Countable $c = null, &$r, $d = array(1, 'x' => array(2))) { return $a; }",
    "<?php interface I {} class A implements I { const C = 'x'; public $p = 1; "
    "protected static $s = array(1, 2, array('deep' => 3)); private $q; function m() { return self::C; } }\n"
    "class B extends A { public $q2 = 'two'; static function n() { return parent::m() . static::C; } }",
    "<?php class D extends NotYet { function x() {} } abstract class E { abstract function y(); }",
    "<?php function g() { static $n = 0, $arr = array(1, 'k' => 'v', 7 => array()); return $n++; }",
    "<?php for ($i = 0; $i < 3; $i++) { if ($i == 1) continue; echo $i ? 'a' : 'b'; }\n"
    "foreach (array(1, 2) as $k => $v) { switch ($v) { case 1: break; default: echo $k; } }\n"
    "try { throw new Exception('e'); } catch (LogicException $e) { echo 1; } catch (Exception $e) { echo $e->getMessage(); }\n"
    "$x = $i ?: 5; while (true) { break; } a: goto b; b: echo PHP_EOL, M_PI; $o = new stdClass; $o->p .= 'x'; $z[1] += 2;",
    "<?php namespace N; const K = 1; function h() { return K + \\strlen('ab') + namespace\\K; } "
    "$f = function ($x) use (&$y) { static $z = 1; return $x + $y + $z; }; echo $f(1), h(), __LINE__;",
    // doc comments everywhere they stand, and trait rules of both kinds
    "<?php /** class */ class Dc { /** property */ public $p; /** static */ static $s; /** method */ function m() {} }\n"
    "/** function */ function dc() {} trait T1 { function a() {} } trait T2 { function a() {} }\n"
    "class U { use T1, T2 { T1::a insteadof T2; T2::a as protected b; a as c; } }",
};

// Copy at a, copy at b (kept aside), a's bytes moved to b and relocated: the same image.
TEST_F(Relocate, MovedCopyEqualsCopyMadeThere) {
    for (const char *src : kScripts) {
        SCOPED_TRACE(src);
        qbt::IsolatedCompile c;
        ASSERT_TRUE(c.compile(src));
        uint32_t size = c.size();
        // a holds the image that gets moved, b is the address it moves to, and made keeps aside
        // what a copy made at b looks like.
        qbt::Block a(size), b(size), made(size);
        c.store(a.entry());
        c.store(b.entry());
        // The size is set before any bytes are copied, so that all three blocks carry it.
        a.entry()->size = b.entry()->size = size;
        // This must come before the next line, which overwrites b. The bytes in made still hold
        // pointers into b, which is why Compare needs T() to read them.
        memcpy(made.bytes(), b.bytes(), size);
        memcpy(b.bytes(), a.bytes(), size);
        // Tells relocation where the bytes were valid. It has to follow the copy, which overwrites
        // the header. If a is at 0x1000 and b at 0x9000, a listed word holding 0x1040 must become
        // 0x9040, the value the copy made at b has.
        b.entry()->next = a.entry();
        ASSERT_TRUE(qb_relocate_image(b.entry(), c.map.data())) << qb_relocate_reason();
        // `made` was made at b: its pointers lead into b, as the relocated ones must.
        Compare cmp{a.bytes(), b.bytes(), made.bytes(), ""};
        cmp.entry(b.entry(), made.entry());
        c.close();
    }
}

// Read back at the very address it was written from: nothing moves, every handler is set.
TEST_F(Relocate, SameAddressSetsHandlersAgain) {
    qbt::IsolatedCompile c;
    ASSERT_TRUE(c.compile(kScripts[5]));
    uint32_t size = c.size();
    qbt::Block a(size), kept(size);
    c.store(a.entry());
    a.entry()->size = size;
    qb_body *main = qb_entry_main(a.entry());
    // Keeps the loops below from passing on a body with next to no instructions.
    ASSERT_GT(main->last, 10u);
    // With every handler cleared before the snapshot is taken, a handler found later can only have
    // been set by relocation.
    for (zend_uint i = 0; i < main->last; i++) main->opcodes[i].handler = nullptr;
    memcpy(kept.bytes(), a.bytes(), size);
    // The old address equals the present one, so the distance to move is zero. Handlers must be
    // set all the same, since those in a file may belong to another process.
    a.entry()->next = a.entry();
    ASSERT_TRUE(qb_relocate_image(a.entry(), c.map.data())) << qb_relocate_reason();
    EXPECT_EQ(a.entry()->next, nullptr);
    for (zend_uint i = 0; i < main->last; i++) {
        // The expected handler is the one in the compile's own instructions. It is cleared again
        // right after, so that the comparison of all bytes at the end is not upset by it.
        EXPECT_EQ(main->opcodes[i].handler, c.main->opcodes[i].handler) << i;
        main->opcodes[i].handler = nullptr;
    }
    // next is cleared on both sides because the snapshot still has what store() left there. After
    // that any differing byte is something relocation changed without need.
    a.entry()->next = nullptr;
    kept.entry()->next = nullptr;
    EXPECT_EQ(memcmp(a.bytes(), kept.bytes(), size), 0);
}

// The handlers relocation sets follow the engine's table as it stands: an extension that
// installs a user opcode handler between two loads gets it in the second, and the
// engine's own back once it removes it.
int echo_by_user(ZEND_OPCODE_HANDLER_ARGS) { return ZEND_USER_OPCODE_DISPATCH; }

// Loads the same stored bytes three times: with the engine's own handlers, with a user handler for
// echo, and with that handler removed. Each load is compared with what the engine's table gives at
// that moment, so handlers remembered from an earlier load would fail.
TEST_F(Relocate, FollowsUserOpcodeHandlers) {
    qbt::IsolatedCompile c;
    ASSERT_TRUE(c.compile(kScripts[5]));
    uint32_t size = c.size();
    qbt::Block a(size), b(size);
    c.store(a.entry());
    a.entry()->size = size;
    // Points into b and is set again by each load, so the loops below always look at the latest
    // one.
    qb_body *main = nullptr;
    auto load = [&] {
        // Each load starts from the untouched bytes in a. After a relocation b's pointers already
        // lead into b, and moving them by the same distance again would take them elsewhere.
        memcpy(b.bytes(), a.bytes(), size);
        b.entry()->next = a.entry();
        EXPECT_TRUE(qb_relocate_image(b.entry(), c.map.data())) << qb_relocate_reason();
        main = qb_entry_main(b.entry());
    };
    // What the engine gives each instruction of the loaded body now.
    auto engine = [&](zend_uint i) {
        // Works on a copy, since the engine writes the handler into the instruction it is given.
        // Asking on the loaded one would replace the very value under test.
        zend_op probe = main->opcodes[i];
        zend_vm_set_opcode_handler(&probe);
        return probe.handler;
    };
    load();
    std::vector<opcode_handler_t> before;
    int echoes = 0;
    for (zend_uint i = 0; i < main->last; i++) {
        // Kept as values because the second load overwrites the instructions they came from.
        before.push_back(main->opcodes[i].handler);
        EXPECT_EQ(main->opcodes[i].handler, engine(i)) << i;
        echoes += main->opcodes[i].opcode == ZEND_ECHO;
    }
    // Without an echo in the body the check for a changed handler below would never run.
    ASSERT_GT(echoes, 0);

    ASSERT_EQ(zend_set_user_opcode_handler(ZEND_ECHO, echo_by_user), SUCCESS);
    load();
    for (zend_uint i = 0; i < main->last; i++) {
        EXPECT_EQ(main->opcodes[i].handler, engine(i)) << i;
        // Comparing with engine() alone would pass if the user handler had no effect on either
        // side. Differing from the first load shows that it did.
        if (main->opcodes[i].opcode == ZEND_ECHO) EXPECT_NE(main->opcodes[i].handler, before[i]) << i;
    }

    // Passing null removes the handler. This also leaves the shared engine as the other tests
    // expect it.
    ASSERT_EQ(zend_set_user_opcode_handler(ZEND_ECHO, nullptr), SUCCESS);
    load();
    for (zend_uint i = 0; i < main->last; i++) EXPECT_EQ(main->opcodes[i].handler, before[i]) << i;
}

// Every script of PHP's own test suites (Zend/tests, tests/ and all their subdirectories)
// that compiles and can be stored gives an image that the checks accept, where it was made
// and moved elsewhere: they refuse nothing PHP's compiler produces.
void php_test_scripts(const std::string &path, std::vector<std::string> &out) {
    DIR *d = opendir(path.c_str());
    // A missing directory adds nothing. If both are missing the list stays empty and the test is
    // skipped.
    if (!d) return;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        // Leaves out "." and "..", without which the recursion would not end, along with hidden
        // files.
        if (name[0] == '.') continue;
        std::string full = path + "/" + name;
        if (e->d_type == DT_DIR) {
            php_test_scripts(full, out);
            continue;
        }
        // The length is tested first, as size() - 5 would wrap round for a shorter name.
        if (name.size() < 5 || name.substr(name.size() - 5) != ".phpt") continue;
        std::ifstream f(full, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        std::string text = ss.str();
        // The marker must fill a line of its own. It is 10 bytes long with both line breaks, which
        // is what gets added to reach the script. In "--TEST--\nx\n--FILE--\n<?php echo
        // 1;\n--EXPECT--" it is found at 10, so the script starts at 20 and ends at 33, where the
        // next line opens with "--".
        size_t at = text.find("\n--FILE--\n");
        if (at == std::string::npos) continue;
        at += 10;
        size_t end = text.find("\n--", at);
        // If no section follows, the script runs to the end of the file.
        std::string body = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Scripts that stop the compiler for good or read their own file are left out.
        if (body.find("__halt_compiler") != std::string::npos || body.find("<?php") == std::string::npos) continue;
        out.push_back(body);
    }
    closedir(d);
}

std::vector<std::string> php_test_scripts() {
    std::vector<std::string> out;
    for (const char *dir : {"Zend/tests", "tests"}) php_test_scripts(std::string(QB_PHP_DIR) + "/src/" + dir, out);
    return out;
}

TEST_F(Relocate, AcceptsEveryImageOfPhpsOwnTests) {
    std::vector<std::string> scripts = php_test_scripts();
    // The tests need PHP's sources, not just its library, so a machine without them skips instead
    // of failing.
    if (scripts.empty()) GTEST_SKIP() << "no PHP source tree under " << QB_PHP_DIR;
    int stored = 0;
    for (size_t n = 0; n < scripts.size(); n++) {
        qbt::IsolatedCompile c;
        // Many of these scripts are meant not to compile. A failed one is passed over, and the new
        // request clears what it left in the engine. The number in the name gives each script a
        // file name of its own.
        if (!c.compile(scripts[n], "phpt" + std::to_string(n) + ".php")) {
            qbt::new_request();
            continue;
        }
        // Working out the size can end in a bailout, which jumps out of the block, so it runs
        // inside zend_try. Both variables are declared outside to be readable afterwards, and the
        // size is used only if no bailout happened.
        uint32_t size = 0;
        bool bailed = false;
        zend_try {
            size = c.size();
        } zend_catch {
            bailed = true;
        } zend_end_try();
        // Such a script cannot be stored, so it is left out and not counted. The request is
        // replaced before the next script, since a bailout may have left it half done.
        if (bailed) {
            c.close();
            qbt::new_request();
            continue;
        }
        qbt::Block a(size), b(size);
        c.store(a.entry());
        a.entry()->size = size;
        // Checked where it was made before it is moved, so a refusal here points at the walk and
        // one only below points at the map or the move. Neither stops the loop, and the script's
        // text is printed with the reason.
        EXPECT_TRUE(qb_image_check(a.entry(), size)) << qb_relocate_reason() << "\n" << scripts[n];
        memcpy(b.bytes(), a.bytes(), size);
        b.entry()->next = a.entry();
        EXPECT_TRUE(qb_relocate_image(b.entry(), c.map.data())) << qb_relocate_reason() << "\n" << scripts[n];
        stored++;
        c.close();
        // Starts a new request after the scripts numbered 49, 99, 149 and so on, so that what
        // successful compiles leave behind does not pile up over the whole run. The skipped
        // scripts have already started one.
        if (n % 50 == 49) qbt::new_request();
    }
    // A floor on the count, so that the test cannot pass because the search found few scripts or
    // nearly all were skipped.
    EXPECT_GT(stored, 1500);
}

// ---- forged images ---------------------------------------------------------------------

// The image the forgeries start from: a class, a function with loops, a static array, a
// constant, properties, a method.
const char *kForgeSource =
    "<?php class P { const K = 'k'; public $x = array(1, 2); static $s = 3; function m($a) { return $a . self::K; } }\n"
    "function f($n) { static $c = array('a' => 1, 'b' => 2, 'c' => 3, 'd' => 4, 'e' => 5, 'f' => 6, 'g' => 7, 'h' => 8, 'i' => 9);\n"
    "  for ($i = 0; $i < $n; $i++) { if ($i) continue; } foreach ($c as $k => $v) { echo $k; }\n"
    "  $o = new P; $o->x[] = 1; return $n > 1 ? f($n - 1) : strlen('abc'); }\n"
    "echo f(3), P::K, PHP_VERSION;\n";

// Gives the forgers named places in an image compiled from kForgeSource, and relies on that
// source's order: P is the first class, f the first function, m the first method. The accessors
// follow the image's own pointers on every call, so after a forger has changed a pointer, the
// accessors that go through it lead somewhere else.
struct Forged {
    qb_entry *e;
    uint32_t size;
    uint32_t *map;   // the pointer map that goes with the image; a forger writes it too
    // Lists a word the forgery made a pointer, as a forged file's map would.
    void list(const void *slot) const {
        // The map has one bit for each 4-byte word of the image, lowest bit first. A slot 140
        // bytes into the entry is word 35, which is bit 3 of map[1].
        uint32_t k = uint32_t((const char *)slot - (const char *)e) / 4;
        map[k / 32] |= 1u << (k % 32);
    }
    void unlist(const void *slot) const {
        // Needed when a forger sets a pointer to null or makes it a plain number. Left in the map,
        // the word would be refused there and the check the case is meant for would not be
        // reached.
        uint32_t k = uint32_t((const char *)slot - (const char *)e) / 4;
        map[k / 32] &= ~(1u << (k % 32));
    }
    qb_body *f() const { return qb_decl_function(qb_entry_functions(e)); }
    qb_body *main() const { return qb_entry_main(e); }
    qb_class *p() const { return qb_decl_class(qb_entry_classes(e)); }
    // P::m and P's first property
    qb_body *m() const { return (qb_body *)p()->function_table.pListHead->pData; }
    // A property record is larger than a pointer, so it lies behind pData. The elements of
    // statics() are value pointers and are found through pDataPtr.
    zend_property_info *prop() const { return (zend_property_info *)p()->properties_info.pListHead->pData; }
    HashTable *statics() const { return f()->static_variables; }
    // the nine-element array that f's static $c starts with
    HashTable *array() const { return ((zval *)statics()->pListHead->pDataPtr)->value.ht; }
    // Finds the first instruction with this opcode. If there is none the test is marked as failed,
    // and the body's first instruction is returned so that the forger still has something valid to
    // write to.
    zend_op *first(qb_body *b, zend_uchar opcode) const {
        for (zend_uint i = 0; i < b->last; i++)
            if (b->opcodes[i].opcode == opcode) return &b->opcodes[i];
        ADD_FAILURE() << "no opcode " << (int)opcode;
        return &b->opcodes[0];
    }
    // An address 64 bytes past the block's end. The forgers only store it in a pointer and do not
    // read through it.
    char *outside() const { return (char *)e + size + 64; }
};

// One damaged image: forge makes the change, reason is the exact text qb_relocate_reason() must
// then give.
struct ForgeCase {
    const char *name;
    const char *reason;
    std::function<void(Forged &)> forge;
    // Why relocation refuses it, when its pointer map refuses it before the walk does
    // (a listed word leading outside the block); null: the same reason.
    const char *moved = nullptr;
};

// Each case starts from a sound image and should break one rule only, or another check may refuse
// it first. A word that becomes a pointer must be listed, and one that stops being a pointer must
// be unlisted. A word that is already listed and is made to lead outside the block, or to null, is
// caught by the map during relocation, and needs its second reason given.
const ForgeCase kForgeries[] = {
    {"body pointer past the end", "pointer outside the block",
     [](Forged &g) { qb_entry_functions(g.e)->body = g.outside(); }, "table entry outside the block"},
    {"opcodes before the block", "pointer outside the block",
     [](Forged &g) { g.f()->opcodes = (zend_op *)((char *)g.e - 4096); }, "table entry outside the block"},
    {"string pointer outside", "pointer outside the block",
     [](Forged &g) { g.f()->function_name = g.outside(); }, "table entry outside the block"},
    // A listed word may lead to the block's very end: the room after it is still checked.
    {"string at the block's end", "pointer outside the block",
     [](Forged &g) { g.f()->function_name = (const char *)g.e + g.size; }},
    {"too many instructions", "pointer outside the block", [](Forged &g) { g.f()->last = 0x10000000; }},
    {"too many literals", "pointer outside the block", [](Forged &g) { g.main()->last_literal = 100000; }},
    {"negative literal count", "negative count", [](Forged &g) { g.main()->last_literal = -1; }},
    {"too many arguments", "pointer outside the block", [](Forged &g) { g.f()->num_args = 0x7fffffff; g.f()->required_num_args = 0; }},
    // PHP reads an interned string's hash in front of it: a wrong one would only lose keys,
    // but a planted image gets no further
    {"literal with a wrong hash in front", "string with a wrong head",
     [](Forged &g) {
         // Takes the first string literal, since only strings have a bucket head in front of them.
         // Flipping the lowest bit of the hash there leaves the string itself intact.
         for (int i = 0; i < g.main()->last_literal; i++) {
             zval *z = &g.main()->literals[i].constant;
             if (Z_TYPE_P(z) != IS_STRING) continue;
             ((Bucket *)(Z_STRVAL_P(z) - sizeof(Bucket)))->h ^= 1;
             break;
         }
     }},
    {"property name with a wrong length in front", "string with a wrong head",
     [](Forged &g) { ((Bucket *)(g.prop()->name - sizeof(Bucket)))->nKeyLength += 1; }},
    {"variable name without room for its head", "string without its head",
     [](Forged &g) { g.f()->vars[0].name = (const char *)g.e + QB_ENTRY_HEADER; }},
    {"key away from its bucket", "key not behind its bucket",
     [](Forged &g) { g.array()->pListHead->arKey = g.array()->pListTail->arKey; }},
    {"key of another hash", "key of another hash",
     [](Forged &g) { ((char *)g.array()->pListHead->arKey)[0] = 'z'; }},
    {"table count too large", "table list shorter than its count", [](Forged &g) { g.array()->nNumOfElements += 1; }},
    {"table count too small", "table list longer than its count", [](Forged &g) { g.array()->nNumOfElements -= 1; }},
    {"cyclic hash chain", "chain leaves its table or loops",
     [](Forged &g) {
         // Takes the first chain that has a bucket and links that bucket to itself. Its pNext may
         // have been null and so not in the map, which is why it is listed.
         HashTable *ht = g.array();
         for (uint32_t i = 0; i < ht->nTableSize; i++)
             if (ht->arBuckets[i]) {
                 ht->arBuckets[i]->pNext = ht->arBuckets[i];
                 g.list(&ht->arBuckets[i]->pNext);
                 return;
             }
     }},
    {"cyclic list", "table list longer than its count",
     [](Forged &g) { g.array()->pListTail->pListNext = g.array()->pListHead; g.list(&g.array()->pListTail->pListNext); }},
    {"bucket on the wrong chain", "bucket on the wrong chain", [](Forged &g) { g.array()->pListHead->h ^= 1; }},
    {"chain into another table", "chain leaves its table or loops",
     [](Forged &g) {
         // Looks for an empty chain head. PHP doubles a table of 8 at its ninth element, so nine
         // buckets share 16 heads and at least seven are free.
         HashTable *ht = g.array();
         for (uint32_t i = 0; i < ht->nTableSize; i++)
             if (!ht->arBuckets[i]) {
                 // The borrowed bucket is a real one inside the block, so neither its address nor
                 // its contents give it away. Only the check that a chain stays in its own table
                 // can refuse it.
                 ht->arBuckets[i] = g.p()->constants_table.pListHead;
                 g.list(&ht->arBuckets[i]);
                 return;
             }
     }},
    {"bad table mask", "bad table mask", [](Forged &g) { g.array()->nTableMask = 0xffff; }},
    {"huge empty table", "bad table size", [](Forged &g) { g.p()->properties_info.nTableSize = 1u << 30; }},
    {"string unterminated", "string not terminated", [](Forged &g) { ((char *)g.p()->name)[1] = 'x'; }},
    {"value string unterminated", "string not terminated",
     [](Forged &g) {
         // The loop does not stop at a match, so the last string literal is the one changed. The
         // write then lands on the terminating zero, one byte past the counted length.
         zval *z = &g.main()->literals[0].constant;
         for (int i = 0; i < g.main()->last_literal; i++)
             if (Z_TYPE(g.main()->literals[i].constant) == IS_STRING) z = &g.main()->literals[i].constant;
         Z_STRVAL_P(z)[Z_STRLEN_P(z)] = '!';
     }},
    {"key unterminated", "string not terminated",
     [](Forged &g) { ((char *)g.array()->pListHead->arKey)[g.array()->pListHead->nKeyLength - 1] = 'z'; }},
    {"bad opcode", "bad opcode", [](Forged &g) { g.f()->opcodes[0].opcode = 200; }},
    {"unassigned opcode", "no such instruction", [](Forged &g) { g.f()->opcodes[0].opcode = 120; }},
    {"no handler for the operands", "no such instruction",
     [](Forged &g) {
         // PHP has no handler for assigning a reference to a constant. The operand gets a valid
         // literal of the same body and is listed, so that the missing handler is the only thing
         // wrong.
         zend_op *o = g.first(g.f(), ZEND_ASSIGN_REF);
         o->op1_type = IS_CONST;
         o->op1.literal = g.f()->literals;
         g.list(&o->op1);
     }},
    {"bad operand type", "bad operand type", [](Forged &g) { g.f()->opcodes[1].op1_type = 3; }},
    {"operand type beyond the engine's table", "bad operand type", [](Forged &g) { g.f()->opcodes[1].op2_type = 200; }},
    {"jump out of range", "jump out of range",
     [](Forged &g) { g.first(g.f(), ZEND_JMP)->op1.jmp_addr = g.f()->opcodes + g.f()->last; }},
    {"jump between instructions", "jump out of range",
     [](Forged &g) { zend_op *o = g.first(g.f(), ZEND_JMPZ); o->op2.jmp_addr = (zend_op *)((char *)o->op2.jmp_addr + 4); }},
    {"jump into another body", "jump out of range",
     [](Forged &g) { g.first(g.f(), ZEND_JMP)->op1.jmp_addr = g.main()->opcodes; }},
    // Jumps and constants are bounded by their body's arrays, not by the block.
    {"jump before the body", "jump out of range",
     [](Forged &g) { g.first(g.f(), ZEND_JMP)->op1.jmp_addr = g.f()->opcodes - 1; }},
    {"jump outside the block", "jump out of range",
     [](Forged &g) { g.first(g.f(), ZEND_JMP)->op1.jmp_addr = (zend_op *)g.outside(); },
     "table entry outside the block"},
    {"null jump", "jump out of range", [](Forged &g) { g.first(g.f(), ZEND_JMP)->op1.jmp_addr = nullptr; },
     "table entry outside the block"},
    {"numbered jump out of range", "jump out of range",
     [](Forged &g) { g.first(g.f(), ZEND_FE_RESET)->op2.opline_num = g.f()->last; }},
    {"literal index out of range", "literal out of range",
     [](Forged &g) {
         zend_op *o = &g.main()->opcodes[g.main()->last - 1];  // RETURN 1
         // One past the last literal. The address is still inside the block and the word is
         // already listed, so only the bound of the literal array can refuse it.
         o->op1.literal = g.main()->literals + g.main()->last_literal;
     }},
    {"constant leading into another body", "literal out of range",
     [](Forged &g) { g.main()->opcodes[g.main()->last - 1].op1.literal = g.f()->literals; }},
    {"constant between literals", "literal out of range",
     [](Forged &g) {
         // Eight bytes on is still inside the block and aligned to a word, but it falls in the
         // middle of a literal.
         zend_op *o = &g.main()->opcodes[g.main()->last - 1];
         o->op1.literal = (zend_literal *)((char *)o->op1.literal + 8);
     }},
    {"constant before the literals", "literal out of range",
     [](Forged &g) { g.main()->opcodes[g.main()->last - 1].op1.literal = g.main()->literals - 1; }},
    {"constant outside the block", "literal out of range",
     [](Forged &g) { g.main()->opcodes[g.main()->last - 1].op1.literal = (zend_literal *)g.outside(); },
     "table entry outside the block"},
    {"temporary out of range", "temporary out of range",
     [](Forged &g) {
         for (zend_uint i = 0; i < g.f()->last; i++)
             if (g.f()->opcodes[i].result_type == IS_TMP_VAR) {
                 // A temporary is named by its byte offset, so the number of slots times the slot
                 // size is the first offset past the end. With 10 slots the last valid one is 9 *
                 // sizeof(temp_variable).
                 g.f()->opcodes[i].result.var = g.f()->T * sizeof(temp_variable);
                 return;
             }
     }},
    {"temporary between slots", "temporary out of range",
     [](Forged &g) {
         for (zend_uint i = 0; i < g.f()->last; i++)
             if (g.f()->opcodes[i].result_type == IS_TMP_VAR) {
                 // Still within the range of the temporaries, but no longer a multiple of the slot
                 // size.
                 g.f()->opcodes[i].result.var += 1;
                 return;
             }
     }},
    {"variable out of range", "variable out of range",
     [](Forged &g) {
         for (zend_uint i = 0; i < g.f()->last; i++)
             if (g.f()->opcodes[i].op1_type == IS_CV) {
                 // A compiled variable is named by its index here, not by an offset, so last_var
                 // is the first value out of range.
                 g.f()->opcodes[i].op1.var = g.f()->last_var;
                 return;
             }
     }},
    {"no end to the body", "body runs past its last instruction",
     [](Forged &g) { g.f()->opcodes[g.f()->last - 1].opcode = ZEND_EXT_NOP; }},
    {"assignment without its data", "missing operand data",
     [](Forged &g) {
         // A foreach fetch takes its data from the instruction after it. The condition i + 1 <
         // last keeps that next instruction inside the body, and is written as a sum so that
         // nothing is subtracted from an unsigned count.
         for (zend_uint i = 0; i + 1 < g.f()->last; i++)
             if (g.f()->opcodes[i].opcode == ZEND_FE_FETCH) {
                 g.f()->opcodes[i + 1].opcode = ZEND_NOP;
                 g.f()->opcodes[i + 1].result_type = IS_UNUSED;   // as a NOP has it
                 return;
             }
     }},
    {"loop record out of range", "loop out of range",
     [](Forged &g) { g.f()->brk_cont_array[0].brk = (int)g.f()->last; }},
    {"loop parent out of range", "loop out of range",
     [](Forged &g) { g.f()->brk_cont_array[0].parent = g.f()->last_brk_cont; }},
    {"cache slot out of range", "cache slot out of range",
     [](Forged &g) {
         zend_op *o = g.first(g.f(), ZEND_INIT_FCALL_BY_NAME);
         // Slots are counted from zero, so the body's own count is the first slot it does not
         // have.
         o->op2.literal->cache_slot = g.f()->last_cache_slot;
     }},
    {"name literal not a string", "name literal is not a string",
     [](Forged &g) {
         zend_op *o = g.first(g.f(), ZEND_INIT_FCALL_BY_NAME);
         // The operand points at the first of several neighbouring literals. The one after it
         // belongs to the same name and must be a string as well.
         Z_TYPE(o->op2.literal[1].constant) = IS_LONG;
     }},
    {"too many temporaries", "too many temporaries", [](Forged &g) { g.f()->T = 0x40000000; }},
    {"argument number out of range", "argument out of range",
     [](Forged &g) { g.first(g.f(), ZEND_RECV)->op1.num = 2; }},
    {"$this out of range", "bad $this variable", [](Forged &g) { g.f()->this_var = g.f()->last_var; }},
    {"declaration list loops", "objects overlap",
     [](Forged &g) { qb_entry_functions(g.e)->next = qb_entry_functions(g.e); g.list(&qb_entry_functions(g.e)->next); }},
    {"main body sharing a function's", "objects overlap",
     [](Forged &g) { g.e->op_array = qb_entry_functions(g.e)->body; }},
    {"string over a record", "string overlaps another object",
     [](Forged &g) { g.f()->filename = (const char *)&g.f()->opcodes[0].lineno; g.f()->opcodes[0].lineno = 0; }},
    {"bad function type", "bad function type", [](Forged &g) { g.f()->type = 3; }},
    {"internal main body", "bad function type", [](Forged &g) { g.main()->type = ZEND_INTERNAL_FUNCTION; }},
    {"bad class type", "bad class type", [](Forged &g) { g.p()->type = ZEND_INTERNAL_CLASS; }},
    {"value type out of range", "bad value type", [](Forged &g) { Z_TYPE(g.main()->literals[0].constant) = 12; }},
    {"resource value", "bad value type", [](Forged &g) { Z_TYPE(g.main()->literals[0].constant) = IS_RESOURCE; }},
    {"value held in place of its pointer", "value held by value",
     [](Forged &g) { g.array()->pListHead->pData = g.array()->pListHead->pDataPtr; }},
    {"property out of range", "property out of range",
     [](Forged &g) { ((zend_property_info *)g.p()->properties_info.pListHead->pData)->offset = 5; }},
    {"property comment unterminated", "string not terminated",
     [](Forged &g) {
         auto *info = (zend_property_info *)g.p()->properties_info.pListHead->pData;
         // With a length of 0 the zero is expected at once, but the byte found there is 'f'. The
         // string is otherwise sound and inside the block, so no earlier check objects.
         info->doc_comment = g.f()->function_name;   // "f" and its zero, read as one byte
         info->doc_comment_len = 0;
         g.list(&info->doc_comment);
     }},
    {"comment length without a comment", "comment length without a comment",
     [](Forged &g) { g.p()->doc_comment_len = 5; }},
    {"script record in a function", "script record in a function",
     [](Forged &g) { g.f()->script = (qb_script *)g.main(); g.list(&g.f()->script); }},
    {"too many interfaces", "too many interfaces", [](Forged &g) { g.p()->num_interfaces = 1u << 30; }},
    {"interfaces nothing adds", "more interfaces than are added", [](Forged &g) { g.p()->num_interfaces = 1; }},
    {"misaligned body", "misaligned object", [](Forged &g) { qb_entry_functions(g.e)->body = (char *)qb_entry_functions(g.e)->body + 4; }},
    {"key without its zero", "key not terminated",
     [](Forged &g) { memset(g.e->realfilename, 'k', g.size - 53); }, "table entry outside the block"},
    {"bad early binding", "bad early binding", [](Forged &g) { g.main()->early_binding = g.main()->last; }},
    // What the compiler never makes, each refused before it is rebuilt or run.
    {"internal method", "bad function type", [](Forged &g) { g.m()->type = ZEND_INTERNAL_FUNCTION; }},
    {"internal function", "bad function type", [](Forged &g) { g.f()->type = ZEND_INTERNAL_FUNCTION; }},
    {"trampoline flag", "function flags the compiler never sets",
     [](Forged &g) { g.m()->fn_flags |= ZEND_ACC_CALL_VIA_HANDLER; }},
    {"internal function's flag", "function flags the compiler never sets",
     [](Forged &g) { g.f()->fn_flags |= ZEND_ACC_PASS_REST_BY_REFERENCE; }},
    {"class flag of the executor", "class flags the compiler never sets",
     [](Forged &g) { g.p()->ce_flags |= ZEND_ACC_CONSTANTS_UPDATED; }},
    {"property of two visibilities", "property flags the compiler never sets",
     [](Forged &g) { g.prop()->flags |= ZEND_ACC_PRIVATE; }},
    {"property of none", "property flags the compiler never sets",
     [](Forged &g) { g.prop()->flags &= ~ZEND_ACC_PPP_MASK; }},
    {"shadow property", "property flags the compiler never sets", [](Forged &g) { g.prop()->flags |= ZEND_ACC_SHADOW; }},
    {"function's pad bytes", "bad pad bytes", [](Forged &g) { g.f()->pad[1] = 1; }},
    {"class's pad bytes", "bad class type", [](Forged &g) { g.p()->pad[2] = 1; }},
    {"auto-global record's flags", "bad auto-global record", [](Forged &g) { g.main()->pad[0] |= 4; }},
    {"auto-global code", "bad auto-global record", [](Forged &g) { g.main()->pad[2] = 0x50; }},
    {"bad type hint", "bad type hint", [](Forged &g) { g.m()->arg_info[0].type_hint = IS_STRING; }},
    {"class hint without a class", "class hint without a class",
     [](Forged &g) { g.m()->arg_info[0].type_hint = IS_OBJECT; }},
    {"argument by reference twice", "bad argument flags", [](Forged &g) { g.m()->arg_info[0].pass_by_reference = 2; }},
    {"argument without a name", "missing string",
     [](Forged &g) { g.m()->arg_info[0].name = nullptr; g.unlist(&g.m()->arg_info[0].name); }},
    {"class without a name", "missing string", [](Forged &g) { g.p()->name = nullptr; g.unlist(&g.p()->name); }},
    {"named main body", "main body with a name",
     [](Forged &g) { g.main()->function_name = g.f()->function_name; g.list(&g.main()->function_name); }},
    {"method without its class", "function without its name or class",
     [](Forged &g) { g.m()->scope_name = nullptr; g.m()->scope_name_len = 0; g.unlist(&g.m()->scope_name); }},
    {"function without a name", "function without its name or class",
     [](Forged &g) { g.f()->function_name = nullptr; g.unlist(&g.f()->function_name); }},
    {"call taking arguments never sent", "more arguments than were sent",
     [](Forged &g) { g.first(g.f(), ZEND_DO_FCALL_BY_NAME)->extended_value = 1000; }},
    {"argument sent to no kind of call", "bad argument send",
     [](Forged &g) { g.first(g.f(), ZEND_SEND_VAL)->extended_value = 0; }},
    {"temporary nothing writes", "temporary read but never written",
     [](Forged &g) {
         // Moves the result to a new slot, so the instruction that reads the class is left with a
         // slot nothing writes. With T = 5 the offset is first that of slot 4, then T becomes 6
         // and the offset that of slot 5. The new slot is in range only because T has grown too.
         zend_op *fetch = g.first(g.f(), ZEND_FETCH_CLASS);
         fetch->result.var = (g.f()->T - 1) * (zend_uint)sizeof(temp_variable);
         g.f()->T += 1;
         fetch->result.var += (zend_uint)sizeof(temp_variable);
     }},
    {"no instruction with operands", "no instruction with operands",
     [](Forged &g) { g.first(g.f(), ZEND_SEND_VAL)->opcode = ZEND_NOP; }},
    {"value written as a variable", "result of another kind than its instruction writes",
     [](Forged &g) { g.first(g.f(), ZEND_IS_SMALLER)->result_type = IS_VAR; }},
    {"result of an instruction that has none", "result of an instruction that writes none",
     [](Forged &g) { g.first(g.f(), ZEND_JMP)->result_type = IS_VAR; }},
    {"class fetched by no name", "bad class fetch",
     [](Forged &g) {
         // The operand no longer names a class, and DEFAULT does not say which class is meant
         // either. The operand word has stopped being a pointer and leaves the map, or it would be
         // refused as a listed word that is no pointer.
         zend_op *o = g.first(g.f(), ZEND_FETCH_CLASS);
         o->op2_type = IS_UNUSED;
         o->extended_value = ZEND_FETCH_CLASS_DEFAULT;
         g.unlist(&o->op2);
     }},
};

// Runs each forgery twice: against the walk alone where the image was made, and through relocation
// with the forged map. One compile serves all cases, while image and map are made afresh for each.
TEST_F(Relocate, RefusesForgedImages) {
    qbt::IsolatedCompile c;
    ASSERT_TRUE(c.compile(kForgeSource));
    uint32_t size = c.size();
    for (const auto &k : kForgeries) {
        SCOPED_TRACE(k.name);
        qbt::Block a(size), b(size);
        c.store(a.entry());
        a.entry()->size = size;
        // Sound before the forgery.
        ASSERT_TRUE(qb_image_check(a.entry(), size)) << qb_relocate_reason();
        // A copy, because list and unlist write to it. Changes made in c.map itself would carry
        // over into the next case.
        std::vector<uint32_t> map = c.map;
        Forged g{a.entry(), size, map.data()};
        k.forge(g);
        // Where it was made and moved elsewhere, each refused by the check meant for it.
        EXPECT_FALSE(qb_image_check(a.entry(), size));
        // Comparing the text shows that the intended check refused the image, and not some other
        // one that happened to come first.
        EXPECT_STREQ(qb_relocate_reason(), k.reason);
        // The forged bytes are moved as they are, with pointers that still lead into a. The
        // forgers therefore write addresses in a and leave it to relocation to translate them.
        memcpy(b.bytes(), a.bytes(), size);
        b.entry()->next = a.entry();
        EXPECT_FALSE(qb_relocate_image(b.entry(), map.data()));
        EXPECT_STREQ(qb_relocate_reason(), k.moved ? k.moved : k.reason);
    }
}

// What a compile left beside the code (its messages, a halt offset) and a class's trait
// rules: moved with the image, and refused when forged, each by the check meant for it.
// The end of the block a script forgery is made in.
static char *g_forged_end;

// Like ForgeCase, but the forger gets the main body and the class, and has no map to change.
struct ScriptForgery {
    const char *name, *reason;
    std::function<void(qb_body *main, qb_class *w)> forge;
};
// These cases rely on the fixture below: two messages, a halt offset, one insteadof rule and one
// alias. The map stays as it was, so relocation may refuse some of them at the map, with another
// reason than the one given here.
const ScriptForgery kScriptForgeries[] = {
    {"fatal message type", "bad message type", [](qb_body *m, qb_class *) { m->script->messages[0].type = E_COMPILE_ERROR; }},
    {"two types in one message", "bad message type",
     [](qb_body *m, qb_class *) { m->script->messages[1].type = E_STRICT | E_NOTICE; }},
    {"message text unterminated", "string not terminated",
     [](qb_body *m, qb_class *) { ((char *)m->script->messages[1].text)[m->script->messages[1].text_len] = '!'; }},
    {"too many messages", "pointer outside the block", [](qb_body *m, qb_class *) { m->script->message_count = 1u << 20; }},
    {"bad halt flag", "bad halt offset", [](qb_body *m, qb_class *) { m->script->halted = 2; }},
    {"bound trait rule", "bound trait rule",
     [](qb_body *, qb_class *w) { w->trait_precedences[0]->trait_method->ce = (zend_class_entry *)w; }},
    {"alias without its method", "trait rule without a method",
     [](qb_body *, qb_class *w) { w->trait_aliases[0]->trait_method = nullptr; }},
    // to the block's end: a name that runs into the string after it reads its bytes only
    {"excluded trait unterminated", "string not terminated",
     [](qb_body *, qb_class *w) {
         char *name = ((char **)w->trait_precedences[0]->exclude_from_classes)[0];
         memset(name, 'x', (size_t)(g_forged_end - name));
     }},
};

// First moves an image that has a script record and compares it as the scripts above are compared,
// then forges the record and the trait rules one at a time.
TEST_F(Relocate, ScriptRecordAndTraitRules) {
    qbt::IsolatedCompile c;
    ASSERT_TRUE(c.compile("<?php class W { use T1, T2 { T1::a insteadof T2; a as protected b; } }\necho 1;"));
    // The text lengths do not count the zero: "first" has 5 bytes and "the second message" has 18.
    qb_message messages[] = {
        {E_DEPRECATED, 3, c.path(), "first", 5, 0},
        {E_STRICT, 7, c.path(), "the second message", 18, 0},
    };
    qb_script script = {messages, 2, 1, 1234, 9, 0};
    // Set before size() is called, so that the room for the record and its messages is counted in
    // the blocks.
    c.script = &script;
    uint32_t size = c.size();
    {
        qbt::Block a(size), b(size), made(size);
        c.store(a.entry());
        c.store(b.entry());
        a.entry()->size = b.entry()->size = size;
        memcpy(made.bytes(), b.bytes(), size);
        memcpy(b.bytes(), a.bytes(), size);
        b.entry()->next = a.entry();
        ASSERT_TRUE(qb_relocate_image(b.entry(), c.map.data())) << qb_relocate_reason();
        Compare cmp{a.bytes(), b.bytes(), made.bytes(), ""};
        cmp.entry(b.entry(), made.entry());
        // Read from the moved image and checked against the numbers above. Compare only shows that
        // two stored copies agree, and would not notice a value that store() had put wrongly into
        // both.
        const qb_script *s = qb_entry_main(b.entry())->script;
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->halt_offset, 1234u);
        EXPECT_STREQ(s->messages[1].text, "the second message");
        EXPECT_EQ(s->messages[1].line, 7u);
        EXPECT_STREQ(s->messages[0].file, c.path());
    }
    for (const auto &k : kScriptForgeries) {
        SCOPED_TRACE(k.name);
        qbt::Block a(size), b(size);
        c.store(a.entry());
        a.entry()->size = size;
        ASSERT_TRUE(qb_image_check(a.entry(), size)) << qb_relocate_reason();
        // Must be set before the forger runs, since the case that overruns a name writes up to
        // this address and no further.
        g_forged_end = a.bytes() + size;
        k.forge(qb_entry_main(a.entry()), qb_decl_class(qb_entry_classes(a.entry())));
        EXPECT_FALSE(qb_image_check(a.entry(), size));
        EXPECT_STREQ(qb_relocate_reason(), k.reason);
        memcpy(b.bytes(), a.bytes(), size);
        b.entry()->next = a.entry();
        // Only the refusal is checked here, not its reason. An alias method set to null, for one,
        // is still listed in the map and may be refused there.
        EXPECT_FALSE(qb_relocate_image(b.entry(), c.map.data()));
    }
    // The record is a local declared after c, so it is gone before c is. Clearing the pointer
    // keeps c from holding on to it.
    c.script = nullptr;
}

// The pointer map itself forged or damaged, the image intact: every word it lists must
// lead into the block, every pointer the walk follows must be listed, and nothing else.
const ForgeCase kMapForgeries[] = {
    {"table entry pointing outside the block", "table entry outside the block",
     [](Forged &g) { g.f()->line_start = (uint32_t)(uintptr_t)g.outside(); g.list(&g.f()->line_start); }},
    {"table entry past the block's last word", "table entry outside the block",
     [](Forged &g) { g.map[qb_pointer_map_words(g.size) - 1] |= 0x80000000u; }},
    {"table entry for `next`", "table entry outside the block", [](Forged &g) { g.list(&g.e->next); }},
    {"missing table entry", "pointer not in the table", [](Forged &g) { g.unlist(&g.f()->opcodes); }},
    {"jump not in the table", "pointer not in the table",
     [](Forged &g) { g.unlist(&g.first(g.f(), ZEND_JMP)->op1); }},
    {"constant not in the table", "pointer not in the table",
     [](Forged &g) { g.unlist(&g.main()->opcodes[g.main()->last - 1].op1); }},
    {"pointer word not in the table changed", "pointer not in the table",
     [](Forged &g) { g.array()->pListHead->pLast = g.array()->pListTail; }},
    {"pointer word not in the table, pointing outside", "pointer not in the table",
     [](Forged &g) { g.array()->pListHead->pLast = (Bucket *)g.outside(); }},
    {"table entry for a number that looks like a pointer", "table lists a word that is no pointer",
     [](Forged &g) { g.f()->line_start = (uint32_t)(uintptr_t)g.e + 64; g.list(&g.f()->line_start); }},
};

// Only relocation is tried, because qb_image_check is not given a map and would have nothing to
// find wrong in most of these images.
TEST_F(Relocate, RefusesForgedPointerMaps) {
    qbt::IsolatedCompile c;
    ASSERT_TRUE(c.compile(kForgeSource));
    uint32_t size = c.size();
    for (const auto &k : kMapForgeries) {
        SCOPED_TRACE(k.name);
        qbt::Block a(size), b(size);
        c.store(a.entry());
        a.entry()->size = size;
        // Each case damages its own copy, so the compile's map stays sound for the next one.
        std::vector<uint32_t> map = c.map;
        Forged g{a.entry(), size, map.data()};
        k.forge(g);
        memcpy(b.bytes(), a.bytes(), size);
        b.entry()->next = a.entry();
        EXPECT_FALSE(qb_relocate_image(b.entry(), map.data()));
        EXPECT_STREQ(qb_relocate_reason(), k.reason);
    }
}

// The inputs kept from fuzzing (tests/fuzz/regressions), replayed as the fuzz target runs
// them: an entry of as many bytes as its `size` says and the pointer map after it,
// relocated; one that is accepted is sound where it now lies. The entry without code is
// accepted, as made today.
TEST_F(Relocate, ReplaysTheFuzzersFindings) {
    std::string dir = std::string(QB_SOURCE_DIR) + "/tests/fuzz/regressions";
    DIR *d = opendir(dir.c_str());
    // A missing directory must fail the test, as there would be nothing to replay.
    ASSERT_NE(d, nullptr) << dir;
    std::vector<std::string> accepted;
    int replayed = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(dir + "/" + e->d_name, std::ios::binary);
        // The extra parentheses round the first argument are needed: without them the line would
        // declare a function, not a string.
        std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(e->d_name);
        std::string reason;
        replayed++;
        if (qbt::replay(bytes, reason)) accepted.push_back(e->d_name);
        // rfind with position 0 matches only at the start. "in place: bad opcode" gives 0 and
        // fails; "bad opcode" gives npos and passes. A reason with this prefix means that the
        // image was accepted and then found unsound where it lay.
        EXPECT_NE(reason.rfind("in place: ", 0), 0u) << reason;
    }
    closedir(d);
    EXPECT_GE(replayed, 9);
    // Names the single file that may be accepted. With one name the order in which the directory
    // is read does not matter.
    EXPECT_EQ(accepted, std::vector<std::string>{"entry-without-code"});
    std::string reason;
    // Built by the code as it stands, so acceptance is tested even if the kept file no longer has
    // the present layout.
    EXPECT_TRUE(qbt::replay(qbt::entry_without_code(), reason)) << reason;
}

// The findings that crashed php-cgi once relocation had accepted them (and the forged
// internal method), made again from their sources (tests/fuzz/findings.h): each accepted
// without its one patch, so that the patch is what is refused, and refused with it by the
// check it led to.
TEST_F(Relocate, RefusesWhatCrashedTheExecutor) {
    for (const auto &k : qbt::kFindings) {
        SCOPED_TRACE(k.file);
        std::string sound, forged, reason;
        // Gives the same image twice, without the patch and with it. It fails if the patch had
        // nothing to work on, which would otherwise leave two equal images and prove nothing.
        ASSERT_TRUE(qbt::make_finding(k, sound, forged)) << "the patch found nothing to forge";
        // The unpatched image must pass, or the refusal below could come from something the patch
        // did not touch.
        EXPECT_TRUE(qbt::replay(sound, reason)) << reason;
        EXPECT_FALSE(qbt::replay(forged, reason));
        EXPECT_EQ(reason, k.reason);
        // One word forged; the internal method's body also loses its user part and its
        // pointers from the map.
        ASSERT_EQ(forged.size(), sound.size());
        int words = 0;
        // Counts the 4-byte words in which the two differ. The last one may be shorter: for 10
        // bytes the pieces are 4, 4 and 2. Both strings must have the same size, or the second
        // would be read past its end.
        for (size_t i = 0; i < sound.size(); i += 4) words += memcmp(&sound[i], &forged[i], std::min<size_t>(4, sound.size() - i)) != 0;
        if (k.patch != qbt::findings::make_internal) EXPECT_EQ(words, 1);
    }
}

// The files the fuzz target reads as seeds are the findings in today's layout, each still
// refused for its own reason (a file of an older layout is refused for another).
TEST_F(Relocate, KeepsTheFindingsInTodaysLayout) {
    for (const auto &k : qbt::kFindings) {
        SCOPED_TRACE(k.file);
        std::ifstream f(std::string(QB_SOURCE_DIR) + "/tests/fuzz/regressions/" + k.file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()), reason;
        // If the file cannot be opened the string stays empty, and the comparison of the reason
        // then shows which finding it was.
        EXPECT_FALSE(qbt::replay(bytes, reason));
        EXPECT_EQ(reason, k.reason) << "made for another layout: write the findings again with "
                                       "build/linux/tests/fuzz/disk_loader_seeds --findings tests/fuzz/regressions";
    }
}

// Damage anywhere: each single flipped byte of the header and records is either refused
// or leaves an image whose every pointer still lies inside the block (the walk passed).
TEST_F(Relocate, SurvivesEveryFlippedByte) {
    qbt::IsolatedCompile c;
    ASSERT_TRUE(c.compile(kForgeSource));
    uint32_t size = c.size();
    qbt::Block a(size), b(size);
    c.store(a.entry());
    // Set once on the sound image, since every round copies the whole of it again.
    a.entry()->size = size;
    int refused = 0;
    for (uint32_t off = 0; off < size; off++) {
        // Leaves out the four bytes of the size, offsets 24 to 27. The walk takes the block's
        // length from there, so a larger number would send it past the end of b.
        if (off >= 24 && off < 28) continue;  // `size`: the loader has matched it with the file
        // Each round begins with sound bytes, so that only one byte is damaged at a time and the
        // relocation before it leaves no trace.
        memcpy(b.bytes(), a.bytes(), size);
        // Changes four bits at once, 0x00 into 0x5a for example. As the mask is not zero, the byte
        // never keeps its value.
        b.bytes()[off] ^= 0x5a;
        // Written after the flip, so damage to the bytes of next is undone here and those rounds
        // relocate a sound image.
        b.entry()->next = a.entry();
        // An accepted image is no failure, since a changed line number, for example, harms no
        // pointer. What each round shows is that relocation comes back with an answer.
        if (!qb_relocate_image(b.entry(), c.map.data())) refused++;
    }
    // At least shows that the checks take effect: for an image of 4000 bytes, more than 1000 of
    // the flips must be refused.
    EXPECT_GT(refused, (int)size / 4);
}

}  // namespace
