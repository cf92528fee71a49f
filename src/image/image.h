// Images of compiled scripts: relocating an image read from disk to where it now lies,
// and checking that an image is sound before anything follows its pointers.
#pragma once

#include <stdint.h>

#include "cache/cache.h"

// Moves every word that `pointers` lists (the file's pointer map: a bit per word of the
// entry, qb_pointer_map_words(entry->size) words) by the distance between where the entry
// lies now and where it was written (its `next`), and sets every instruction's handler
// for the running engine. A file is outside input: each listed word must lead inside the
// block, and a walk then checks everything the rebuild and the executor follow (see
// docs/image-format.md), every pointer among it listed and nothing else, and refuses a
// damaged or forged entry. 1 when the entry is sound and relocated (its `next` is then
// null), 0 when it must be rejected; a rejected entry is left half moved and must be
// thrown away. Needs a running request (its map of the block lives in request memory).
int qb_relocate_image(qb_entry *entry, const uint32_t *pointers);

// The same walk over an image that lies where it was built (nothing is moved or written):
// 1 when every pointer of the `size` bytes at `entry` leads inside them and every count,
// string, table and instruction passes the checks of qb_relocate_image.
int qb_image_check(const qb_entry *entry, uint32_t size);

// Why the last qb_relocate_image or qb_image_check refused its entry (a static text), or
// "" after one that accepted.
const char *qb_relocate_reason();

// ---- Rebuilding a cached script in the request ----------------------------------------
//
// What PHP changes or frees while code runs (function and class records, their tables,
// static variables, constants, default values and the strings inside them) is rebuilt in
// request memory; the large read-only parts of every body (instructions, literals,
// argument and variable descriptions, names, file names) are used in place in the image.

extern "C" {
#include "php.h"
#include "zend_compile.h"
}

struct qb_decl;
struct qb_body;
struct qb_class;

// A function body in `target` (a zend_function's room, or null to allocate one). Its
// class is found by `scope_name`, else from the class being rebuilt.
zend_function *qb_rebuild_body(zend_function *target, const qb_body *body);
// A class in `target` (null to allocate), its parent found by name, inherited from.
zend_class_entry *qb_rebuild_class(zend_class_entry *target, const qb_class *c);
// Rebuilds one declaration and adds it to CG(class_table) / CG(function_table); a name
// already taken is PHP's fatal "Cannot redeclare" error at `current_filename`.
// `main` (or null) is the script's rebuilt main body, whose delayed declarations are
// bound once its classes are declared.
void qb_declare_class(const qb_decl *d, const zend_op_array *main = nullptr);
// The parent of the declaration that `main`'s instruction n binds later (a link of its
// early-binding chain), if a class of that name is declared; no autoloader runs.
zend_class_entry *qb_delayed_parent(const zend_op_array *main, zend_uint n);
// The same, taken from what qb_declare_class found for `main` where it looked already;
// and the end of those findings (before and after a script's declarations and binding).
zend_class_entry *qb_waiting_parent(const zend_op_array *main, zend_uint n);
void qb_waiting_parents_forget();
void qb_declare_function(const qb_decl *d);
// Puts the destructor of classes rebuilt from the segment on `class_table` (PHP's for
// every other class), and takes it off again.
void qb_class_dtor_install(HashTable *class_table);
void qb_class_dtor_remove(HashTable *class_table);

// The pieces, for the tests of the embedded engine.
typedef void *(*qb_element_rebuilder)(const void *element);
HashTable *qb_rebuild_table(HashTable *target, const HashTable *image, qb_element_rebuilder rebuild);
// The same, with what `run` names (QB_RUN_BUCKETS, QB_RUN_INDEX in restore.cpp) cut from
// the request's run of class pieces, which nothing frees one by one.
HashTable *qb_rebuild_table_in(HashTable *target, const HashTable *image, qb_element_rebuilder rebuild,
                               unsigned run, uint32_t room);
// `delayed_parent`: the class a declaration without a parent of its own is bound to right
// after (or null); its tables get room for what inheritance adds.
zend_class_entry *qb_rebuild_class_in(zend_class_entry *target, const qb_class *c, unsigned run,
                                      zend_class_entry *delayed_parent);
// Starts the run of class pieces (and the record of the scripts that declared) anew: at
// every request's start and end.
void qb_restore_request_reset();
// Whether the script of real file name `name` (len bytes, `hash` PHP's hash of them) has
// made its declarations in this request; and the record that it has.
bool qb_script_declared(const char *name, uint32_t len, ulong hash);
void qb_script_declares(const char *name, uint32_t len, ulong hash);
void qb_rebuild_value(zval *z);
zval *qb_rebuild_value_ref(const zval *image);
zend_property_info *qb_rebuild_property(const zend_property_info *image);
// The destructor of a rebuilt class's property table: frees what the rebuild or PHP copied.
void qb_rebuilt_property_info_dtor(void *element);
void qb_bind_parent(const char *name, uint32_t len, zend_class_entry *ce);
void qb_find_magic_methods(zend_class_entry *ce);
// A class's trait rules (`insteadof`, `as`) from the image, as the compiler leaves them.
void qb_rebuild_trait_rules(zend_class_entry *ce, const qb_class *c);
