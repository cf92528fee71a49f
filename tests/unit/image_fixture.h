// Compiled scripts as the compile hook hands them to the sizing and copy passes: PHP's
// own compiler run with the function and class tables pointed at two fresh tables and
// with compile-time binding of internal classes and delayed binding switched as the hook
// switches them, so that what the script declares lands in those tables only.
//
// While an IsolatedCompile is open its class table stays the compiler's class table, as
// the passes require (a method's class is looked up in it). close() (or the end of its
// scope) puts PHP's tables back and frees what the compile made.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine.h"

extern "C" {
#include "php.h"
#include "zend_compile.h"
}

#include "image/image.h"
#include "image/records.h"

namespace qbt {

struct IsolatedCompile {
    HashTable functions;
    HashTable classes;
    zend_op_array *main = nullptr;
    HashTable *saved_functions = nullptr, *saved_classes = nullptr, *saved_eg_classes = nullptr;
    bool open = false;

    // Compiles `source` (with its open tag) under the file name `name` in the scratch
    // directory. False when it does not compile (the tables are put back then).
    bool compile(const std::string &source, const std::string &name = "") {
        zend_hash_init_ex(&functions, 100, NULL, ZEND_FUNCTION_DTOR, 1, 0);
        zend_hash_init_ex(&classes, 10, NULL, ZEND_CLASS_DTOR, 1, 0);
        saved_functions = CG(function_table);
        saved_classes = CG(class_table);
        saved_eg_classes = EG(class_table);
        CG(function_table) = &functions;
        CG(class_table) = EG(class_table) = &classes;
        open = true;
        zend_uint options = CG(compiler_options);
        CG(compiler_options) |= ZEND_COMPILE_IGNORE_INTERNAL_CLASSES | ZEND_COMPILE_DELAYED_BINDING;
        main = compile_source(source, name);
        CG(compiler_options) = options;
        if (!main) close();
        return main != nullptr;
    }

    Bucket *first_function() const { return functions.pListHead; }
    Bucket *first_class() const { return classes.pListHead; }
    zend_class_entry *class_at(int i) const {
        Bucket *b = classes.pListHead;
        while (i-- > 0 && b) b = b->pListNext;
        return b ? *(zend_class_entry **)b->pData : nullptr;
    }
    zend_op_array *function_at(int i) const {
        Bucket *b = functions.pListHead;
        while (i-- > 0 && b) b = b->pListNext;
        return b ? (zend_op_array *)b->pData : nullptr;
    }
    const char *path() const { return main->filename; }

    // What the compile left beside the code (messages, a halt offset), stored with it.
    const qb_script *script = nullptr;

    uint32_t size() { return sized = qb_image_size(path(), main, first_function(), first_class(), script); }

    // The image in `block` (zero-filled, 8-aligned, at least size() bytes); `map` gets the
    // pointer map the copy pass recorded for it, as the disk cache writes it.
    // `resize`: measure again first, as the copy pass records its map (and holds itself to
    // the size) only for the script the last sizing pass measured.
    void store(void *block, bool resize = true) {
        if (resize) size();
        qb_image_store((qb_entry *)block, path(), (uint32_t)strlen(path()), main, first_function(),
                       first_class(), script);
        const uint32_t *m = qb_image_pointer_map((qb_entry *)block, sized);
        map.assign(qb_pointer_map_words(sized), 0);
        if (m) map.assign(m, m + qb_pointer_map_words(sized));
    }
    uint32_t sized = 0;
    std::vector<uint32_t> map;

    // A test that ends without close() must not leave PHP pointed at these tables: the
    // next request start would hand them to the executor. (No bailout crosses a frame
    // holding one: the tests catch theirs where the compile lives.)
    ~IsolatedCompile() { close(); }

    void close() {
        if (!open) return;
        CG(function_table) = saved_functions;
        CG(class_table) = saved_classes;
        EG(class_table) = saved_eg_classes;
        if (main) free_op_array(main);
        main = nullptr;
        zend_hash_destroy(&functions);
        zend_hash_destroy(&classes);
        open = false;
    }
};

// An 8-aligned, zero-filled buffer for one block (with a spare word after it).
struct Block {
    std::vector<uint64_t> words;
    explicit Block(uint32_t size) : words((size + 7) / 8 + 1, 0) {}
    qb_entry *entry() { return (qb_entry *)words.data(); }
    char *bytes() { return (char *)words.data(); }
};

}  // namespace qbt
