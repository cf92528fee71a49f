// The records of a cached script's image and the two passes that make one.
//
// An image is one block: the qb_entry header (53 bytes and the key), then every object
// the script's compilation produced, each starting at a multiple of 8. Apart from a few
// words listed below, every pointer in it leads into the same block, so the block can be
// used in place by every process mapping the segment and written to disk byte for byte.
//
// Our own records (qb_decl, qb_body, qb_class) hold only 4-byte words, pointers and
// HashTables, so they have one layout on every 32-bit compiler. PHP's structures inside
// the image are carried in the layout of the engine the library is built against; their
// sizes are the same for gcc i386 and MSVC x86 (zval 16, zend_literal 24, zend_op 28,
// HashTable 40, Bucket 36, zend_arg_info 20, zend_compiled_variable 12,
// zend_property_info 32), only their alignment differs: MSVC aligns a zval, and with it
// zend_literal, to 8, gcc to 4. Every object of an image starts at a multiple of 8, which
// satisfies both. The one size that differs, zval_gc_info (20 gcc, 24 MSVC), never
// appears in an image.
//
// Words that do not lead into the block, and are never followed when an image is
// relocated or rebuilt:
//   - `handler` of every zend_op: the executor's handler, set again after relocation;
//   - `value.ht` of a value whose table is EG(symbol_table);
//   - the pointer fields of a HashTable with no elements (copied as compiled);
//   - `ce` of a stored zend_property_info (the compiled class);
//   - `ce` and `function` of a stored trait rule (null as compiled);
//   - `static_members_table` of qb_class (equal to default_static_members_table).
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {
#include "php.h"
#include "zend_compile.h"
}

#include "cache/cache.h"

// n raised to a multiple of 8: the room an object of n bytes takes in an image.
#define QB_A8(n) ((((uint32_t)(n)) + 7u) & ~7u)

// Fixed sizes of the records as laid out in an image.
#define QB_ENTRY_HEADER 53u       // fixed fields of qb_entry before the key
#define QB_DECL_HEADER 12u        // qb_decl before its key
#define QB_BODY_USER_SIZE 120u    // qb_body of a user function
#define QB_BODY_INTERNAL_SIZE 40u // qb_body of an internal function: up to fn_flags
#define QB_CLASS_SIZE 192u
#define QB_SCRIPT_SIZE 24u        // qb_script
#define QB_MESSAGE_SIZE 24u       // qb_message

// Strings up to this length (terminating zero included) are stored once per image.
#define QB_POOL_MAX 256u

// The head in front of a string that PHP may take for interned: a Bucket, whose hash and
// length PHP reads (INTERNED_HASH, INTERNED_LEN).
#define QB_STRING_HEAD 36u
static_assert(sizeof(Bucket) == QB_STRING_HEAD, "a string's head is one Bucket");

// One function or class the compilation entered into its table.
struct qb_decl {
    void *body;          // qb_body for a function, qb_class for a class
    qb_decl *next;       // next of the same list, null in the last
    uint32_t key_len;    // the table's key length: a lower-case name with its zero, or a
                         // run-time declaration key, which PHP hashes without one
    char key[1];         // lower-case name, or a run-time declaration key (first byte 0)
};
static_assert(offsetof(qb_decl, body) == 0 && offsetof(qb_decl, next) == 4);
static_assert(offsetof(qb_decl, key_len) == 8 && offsetof(qb_decl, key) == QB_DECL_HEADER);

// Bytes a qb_decl with a key of key_len bytes takes in an image.
inline uint32_t qb_decl_size(uint32_t key_len) { return QB_A8(QB_DECL_HEADER + key_len); }

struct qb_script;

// One function body. An internal function (type 1) fills only the words up to fn_flags;
// a user function (type 2) fills all of them. The compiled body's scope, prototype,
// refcount, run-time cache and reserved words have no place here: the scope is found
// again through scope_name, the rest is the process's own.
struct qb_body {
    zend_uchar type;                         // ZEND_INTERNAL_FUNCTION or ZEND_USER_FUNCTION
    zend_uchar pad[3];                       // zero; in the main body, its auto-globals
                                             // (src/cache/compile.cpp, docs/image-format.md)
    uint32_t num_args;
    uint32_t required_num_args;
    zend_arg_info *arg_info;                 // num_args records, null when num_args is 0
    const char *function_name;               // as declared (case kept), or null
    const char *scope_name;                  // key of the class in the compile's class table
    uint32_t scope_name_len;                 // the key's length less one; 0 with none
    uint32_t fn_flags;
    zend_op *opcodes;                        // `last` instructions, or null
    uint32_t last;
    zend_compiled_variable *vars;            // `last_var` records, or null
    int32_t last_var;
    uint32_t T;                              // temporaries
    zend_brk_cont_element *brk_cont_array;   // `last_brk_cont` records, or null
    int32_t last_brk_cont;
    zend_try_catch_element *try_catch_array; // `last_try_catch` records, or null
    int32_t last_try_catch;
    HashTable *static_variables;             // initial values as compiled, or null
    uint32_t this_var;
    const char *filename;
    uint32_t line_start;
    uint32_t line_end;
    uint32_t early_binding;                  // head of the delayed class declarations
    zend_literal *literals;                  // `last_literal` records, or null
    int32_t last_literal;
    int32_t last_cache_slot;
    const char *doc_comment;                 // doc_comment_len bytes and a zero, or null
    uint32_t doc_comment_len;
    qb_script *script;                       // the main body's: what its compile left
                                             // beside the code; null in every other body
    uint32_t reserved;                       // zero
};
static_assert(sizeof(qb_body) == QB_BODY_USER_SIZE);
static_assert(offsetof(qb_body, num_args) == 4 && offsetof(qb_body, required_num_args) == 8);
static_assert(offsetof(qb_body, arg_info) == 12 && offsetof(qb_body, function_name) == 16);
static_assert(offsetof(qb_body, scope_name) == 20 && offsetof(qb_body, scope_name_len) == 24);
static_assert(offsetof(qb_body, fn_flags) == 28 && offsetof(qb_body, opcodes) == 32);
static_assert(offsetof(qb_body, last) == 36 && offsetof(qb_body, vars) == 40);
static_assert(offsetof(qb_body, last_var) == 44 && offsetof(qb_body, T) == 48);
static_assert(offsetof(qb_body, brk_cont_array) == 52 && offsetof(qb_body, last_brk_cont) == 56);
static_assert(offsetof(qb_body, try_catch_array) == 60 && offsetof(qb_body, last_try_catch) == 64);
static_assert(offsetof(qb_body, static_variables) == 68 && offsetof(qb_body, this_var) == 72);
static_assert(offsetof(qb_body, filename) == 76 && offsetof(qb_body, line_start) == 80);
static_assert(offsetof(qb_body, line_end) == 84 && offsetof(qb_body, early_binding) == 88);
static_assert(offsetof(qb_body, literals) == 92 && offsetof(qb_body, last_literal) == 96);
static_assert(offsetof(qb_body, last_cache_slot) == 100 && offsetof(qb_body, doc_comment) == 104);
static_assert(offsetof(qb_body, doc_comment_len) == 108 && offsetof(qb_body, script) == 112);
// An internal function's record ends after fn_flags plus the two words that stay zero.
static_assert(offsetof(qb_body, fn_flags) + 4 <= QB_BODY_INTERNAL_SIZE);

// One class. Interfaces, traits, constructor and magic-method slots, iterator and
// handler functions and refcount are not stored: a rebuilt class finds its magic methods
// by name and gets the rest from inheritance and from PHP at declaration. Its trait rules
// (`insteadof` and `as`) are stored as compiled, before the code binds the traits: each
// list a null-terminated array of PHP's own records, their method references with the
// names as written and no class, a precedence's excluded traits as names.
struct qb_class {
    char type;                               // always ZEND_USER_CLASS
    char pad[3];
    const char *name;                        // as declared (case kept)
    uint32_t name_length;                    // without the terminating zero
    const char *parent;                      // the parent's own spelling of its name, or null
    HashTable function_table;                // methods this class declares: qb_body records
    HashTable properties_info;               // zend_property_info of its own properties
    zval **default_properties_table;         // null or a zval per slot; null when count is 0
    zval **default_static_members_table;     // the same; null when count is not positive
    zval **static_members_table;             // equal to the above, never moved nor read
    HashTable constants_table;               // zval pointers
    int32_t default_properties_count;
    int32_t default_static_members_count;
    uint32_t ce_flags;
    uint32_t num_interfaces;                 // empty slots the class names itself
    const char *filename;
    uint32_t line_start;
    uint32_t line_end;
    const char *doc_comment;                 // doc_comment_len bytes and a zero, or null
    uint32_t doc_comment_len;
    zend_trait_alias **trait_aliases;        // null-terminated, or null
    zend_trait_precedence **trait_precedences; // null-terminated, or null
};
static_assert(sizeof(HashTable) == 40, "a release engine: HashTable without `inconsistent`");
static_assert(sizeof(Bucket) == 36 && sizeof(zval) == 16 && sizeof(zend_op) == 28);
static_assert(sizeof(zend_literal) == 24 && sizeof(zend_arg_info) == 20);
static_assert(sizeof(zend_compiled_variable) == 12 && sizeof(zend_property_info) == 32);
static_assert(sizeof(zend_brk_cont_element) == 16 && sizeof(zend_try_catch_element) == 8);
static_assert(sizeof(qb_class) == QB_CLASS_SIZE);
static_assert(offsetof(qb_class, name) == 4 && offsetof(qb_class, name_length) == 8);
static_assert(offsetof(qb_class, parent) == 12 && offsetof(qb_class, function_table) == 16);
static_assert(offsetof(qb_class, properties_info) == 56);
static_assert(offsetof(qb_class, default_properties_table) == 96);
static_assert(offsetof(qb_class, default_static_members_table) == 100);
static_assert(offsetof(qb_class, static_members_table) == 104);
static_assert(offsetof(qb_class, constants_table) == 108);
static_assert(offsetof(qb_class, default_properties_count) == 148);
static_assert(offsetof(qb_class, default_static_members_count) == 152);
static_assert(offsetof(qb_class, ce_flags) == 156 && offsetof(qb_class, num_interfaces) == 160);
static_assert(offsetof(qb_class, filename) == 164 && offsetof(qb_class, line_start) == 168);
static_assert(offsetof(qb_class, line_end) == 172 && offsetof(qb_class, doc_comment) == 176);
static_assert(offsetof(qb_class, doc_comment_len) == 180 && offsetof(qb_class, trait_aliases) == 184);
static_assert(offsetof(qb_class, trait_precedences) == 188);
static_assert(sizeof(zend_trait_method_reference) == 20 && sizeof(zend_trait_alias) == 20);
static_assert(sizeof(zend_trait_precedence) == 12);

// One message PHP raised while it compiled the script (deprecated syntax, a strict
// standards notice, a compile warning): raised again through zend_error, at the same
// file and line, on every hit.
struct qb_message {
    uint32_t type;                           // E_DEPRECATED, E_STRICT, E_COMPILE_WARNING, ...
    uint32_t line;
    const char *file;                        // as the compiler named it
    const char *text;                        // the formatted message: text_len bytes, a zero
    uint32_t text_len;
    uint32_t reserved;                       // zero
};
static_assert(sizeof(qb_message) == QB_MESSAGE_SIZE);
static_assert(offsetof(qb_message, file) == 8 && offsetof(qb_message, text) == 12);

// What a script's compile left outside its code, pointed to by the main body: the messages
// it raised, in order, and the data offset __halt_compiler() registered as the constant
// "\0__COMPILER_HALT_OFFSET__\0<file>" (the file being the main body's file name).
struct qb_script {
    qb_message *messages;                    // `message_count` records, or null
    uint32_t message_count;
    uint32_t halted;                         // 1: the script stops at __halt_compiler()
    uint32_t halt_offset;                    // the constant's value
    uint32_t halt_line;                      // the line of __halt_compiler()
    uint32_t reserved;                       // zero
};
static_assert(sizeof(qb_script) == QB_SCRIPT_SIZE);
static_assert(offsetof(qb_script, message_count) == 4 && offsetof(qb_script, halt_line) == 16);

// ---- Reading an image ------------------------------------------------------------------

// The main body of an entry (null when the entry holds none).
inline qb_body *qb_entry_main(const qb_entry *e) { return (qb_body *)e->op_array; }
// The first record of the function and of the class list (null when empty); each runs on
// through `next` in the order the compilation added them.
inline qb_decl *qb_entry_functions(const qb_entry *e) { return (qb_decl *)e->functions; }
inline qb_decl *qb_entry_classes(const qb_entry *e) { return (qb_decl *)e->classes; }
// What a record declares: a function's body, a class's record.
inline qb_body *qb_decl_function(const qb_decl *d) { return (qb_body *)d->body; }
inline qb_class *qb_decl_class(const qb_decl *d) { return (qb_class *)d->body; }
// A run-time declaration key (PHP binds the declaration when the code runs) begins with
// a zero byte; a compile-time key is the lower-case name.
inline bool qb_decl_is_runtime(const qb_decl *d) { return d->key_len != 0 && d->key[0] == 0; }

// The value type that decides what a zval of an image holds: the type byte without the
// constant flags (IS_CONSTANT_INDEX and the like).
inline int qb_value_type(const zval *z) { return z->type & IS_CONSTANT_TYPE_MASK; }
// A value holding a string in value.str (IS_OBJECT's stored form, IS_STRING, IS_CONSTANT).
inline bool qb_value_has_string(int t) { return t == IS_OBJECT || t == IS_STRING || t == IS_CONSTANT; }
// A value holding a table in value.ht (IS_ARRAY, IS_CONSTANT_ARRAY).
inline bool qb_value_has_table(int t) { return t == IS_ARRAY || t == IS_CONSTANT_ARRAY; }
// A value's table that the image carries: neither null nor the process's global symbol
// table, whose address is kept as it was and never followed.
inline bool qb_value_table_stored(const zval *z) {
    return z->value.ht && z->value.ht != &EG(symbol_table);
}
// Whether a table's element lives in the bucket's pDataPtr (a zval pointer) or at pData
// (a function body or a property description held by value).
inline void *qb_bucket_element(const Bucket *b) { return b->pDataPtr ? b->pDataPtr : b->pData; }

// The instruction's operand that holds a jump target as an address, for the jumps whose
// target is stored as a pointer: 1 for op1 (ZEND_JMP, ZEND_GOTO), 2 for op2 (ZEND_JMPZ,
// ZEND_JMPNZ, ZEND_JMPZ_EX, ZEND_JMPNZ_EX, ZEND_JMP_SET, ZEND_JMP_SET_VAR), 0 for any
// other opcode, whose jump operands (e.g. ZEND_JMPZNZ's) stay instruction numbers.
constexpr int qb_jump_operand(zend_uchar opcode) {
    switch (opcode) {
    case ZEND_JMP: case ZEND_GOTO: return 1;
    case ZEND_JMPZ: case ZEND_JMPNZ: case ZEND_JMPZ_EX: case ZEND_JMPNZ_EX:
    case ZEND_JMP_SET: case ZEND_JMP_SET_VAR: return 2;
    default: return 0;
    }
}

// ---- Making an image -------------------------------------------------------------------
//
// Both passes take the lists of what one compilation added to its private tables: the
// first new Bucket of the function table and of the class table (either may be null),
// each list running on through pListNext. A function bucket's pData is the zend_function;
// a class bucket's pData points to the zend_class_entry pointer. CG(class_table) must still
// be the compile's class table while the passes run: a method's scope_name is looked up
// in it.

// Sizing pass: the bytes of the whole entry (header, key and image), A8 of each object in
// layout order, short strings counted once. A script that cannot be stored (a resource
// value, a function of another type than 1 or 2, a class that is not a user class) ends
// the pass in PHP's bailout: the caller guards the call with zend_try.
// `script` (or null) is what the compile left beside the code, its strings anywhere:
// stored when it holds a message or a halt offset.
uint32_t qb_image_size(const char *realfilename, zend_op_array *op_array, Bucket *functions,
                       Bucket *classes, const qb_script *script = nullptr);

// Words of the pointer map of an entry of `size` bytes: a bit per 4-byte word.
inline uint32_t qb_pointer_map_words(uint32_t size) { return (size / 4 + 31) / 32; }

// The pointer map the last copy pass recorded, if it was for `entry` of `size` bytes (else
// null): bit k % 32 of word k / 32 is set for the word at byte 4k when that word leads
// into the block. Valid until the next copy pass.
const uint32_t *qb_image_pointer_map(const qb_entry *entry, uint32_t size);

// Copy pass: fills `block`, which is zero-filled, 8-aligned and as big as the sizing pass
// said, with the header's hits, usecount, removed, realfilename, op_array, functions and
// classes and the whole image. name_len is strlen(realfilename). Writes no other header
// field; raises no error (the sizing pass has refused what cannot be stored).
void qb_image_store(qb_entry *block, const char *realfilename, uint32_t name_len,
                    zend_op_array *op_array, Bucket *functions, Bucket *classes,
                    const qb_script *script = nullptr);
