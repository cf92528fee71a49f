// Making the image of a compiled script: the sizing pass, which measures the block before
// anything is allocated, and the copy pass, which fills the block that was allocated for
// that size.
//
// The two passes walk the same objects in the same way; the copy pass places each object
// at a cursor that advances by A8 of the object's length, so the sizing pass only has to
// add up those A8 lengths. The copy pass never compares its cursor with the block's end
// during normal operation: what keeps it inside is that it visits a subset of what the
// sizing pass counted (two filters drop inherited methods and properties) and that each
// string shared through the pool is placed at most once in either pass. Any rule added to
// one pass must be added to the other; the checks at the end of this file catch a pass
// that strays.
//
// Nothing here may raise a C++ exception or own anything with a destructor: the sizing
// pass ends in PHP's bailout (a longjmp) when a script cannot be stored.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quillbramble.h"
#include "image/image.h"
#include "image/records.h"
#include "log/log.h"
#include "os/os.h"

// ---- The string pool -------------------------------------------------------------------
//
// Strings of up to QB_POOL_MAX bytes are stored once per image. The pool maps (bytes,
// length) to the image address of the copy in the copy pass; in the sizing pass only the
// presence of a key matters. It is a table of its own, open addressing with linear
// probing, each slot keeping the key's hash, so that a string is hashed once per look-up
// and entered without another search, and nothing is allocated per string. It lives in
// request memory for one pass: created at the pass's start, freed at its end. A pass cut
// short by a bailout leaves it for the request to take back.

struct qb_pool_slot {
    const char *key;     // null: a free slot
    uint32_t len;
    uint32_t h;
    char *at;
    bool headed;         // the copy has the head of an interned string in front of it
};

static qb_pool_slot *qb_pool;
static uint32_t qb_pool_mask;   // slots - 1, slots a power of two
static uint32_t qb_pool_used;

static void qb_pool_start() {
    qb_pool_mask = 255;
    qb_pool_used = 0;
    qb_pool = (qb_pool_slot *)ecalloc(qb_pool_mask + 1, sizeof(qb_pool_slot));
}

static void qb_pool_end() {
    efree(qb_pool);
    qb_pool = nullptr;
}

// The slot that holds (s, len) (with a head, if `headed`), or the free slot where it would
// go. Both kinds of one string may be in the table: the one without a head comes first.
static qb_pool_slot *qb_pool_slot_of(const char *s, uint32_t len, uint32_t h, bool headed) {
    for (uint32_t i = h & qb_pool_mask;; i = (i + 1) & qb_pool_mask) {
        qb_pool_slot *e = &qb_pool[i];
        if (!e->key) return e;
        if (e->h == h && e->len == len && (e->headed || !headed) && memcmp(e->key, s, len) == 0) return e;
    }
}

// Fills the free slot e with (s, len) at `at`; at half full the table doubles.
static void qb_pool_fill(qb_pool_slot *e, const char *s, uint32_t len, uint32_t h, char *at,
                         bool headed) {
    *e = {s, len, h, at, headed};
    if (++qb_pool_used <= qb_pool_mask / 2) return;
    qb_pool_slot *old = qb_pool;
    uint32_t slots = qb_pool_mask + 1;
    qb_pool_mask = slots * 2 - 1;
    qb_pool = (qb_pool_slot *)ecalloc(slots * 2, sizeof(qb_pool_slot));
    for (uint32_t i = 0; i < slots; i++) {
        if (!old[i].key) continue;
        uint32_t j = old[i].h & qb_pool_mask;
        while (qb_pool[j].key) j = (j + 1) & qb_pool_mask;
        qb_pool[j] = old[i];
    }
    efree(old);
}

static uint32_t qb_pool_hash(const char *s, uint32_t len) { return (uint32_t)zend_inline_hash_func(s, len); }

// Enters the key (s, len) with the image address `at`, which has no head: only names may
// point there. A key already present keeps its address.
static void qb_pool_enter(const char *s, uint32_t len, char *at) {
    uint32_t h = qb_pool_hash(s, len);
    qb_pool_slot *e = qb_pool_slot_of(s, len, h, false);
    if (!e->key) qb_pool_fill(e, s, len, h, at, false);
}

// The key under which the compile's class table holds `ce`, or null: a method's class is
// stored by that key, which the rebuilt method looks up again.
static Bucket *qb_class_key(zend_class_entry *ce) {
    for (Bucket *b = CG(class_table)->pListHead; b; b = b->pListNext)
        if (*(zend_class_entry **)b->pData == ce) return b;
    return nullptr;
}

// ---- Sizing pass -----------------------------------------------------------------------
//
// The bailouts name this file and a line of their own, so that a debugger or a log of
// PHP's can tell the three reasons apart: a resource value, a function of an unknown
// type, a class that is not a user class.
#define QB_BAIL_RESOURCE 148
#define QB_BAIL_FUNCTION 167
#define QB_BAIL_CLASS 268

[[noreturn]] static void qb_size_bail(uint lineno) {
    _zend_bailout((char *)"image/store", lineno);
    abort();  // PHP's bailout does not come back
}

// A string that PHP may take for interned once it is used in place (a value, a property's
// or a variable's name, each of which can become a value or a key the executor hashes
// again; an argument's name, which is its variable's) has a head, the Bucket that PHP
// reads its hash and length in; any other string (names of functions, classes and files,
// doc comments, ...) is its bytes only.
static uint32_t qb_string_room(uint32_t len, bool headed) {
    return QB_A8((headed ? QB_STRING_HEAD : 0) + len);
}

static uint32_t qb_size_string_as(const char *s, uint32_t len, bool headed) {
    if (len > QB_POOL_MAX) return qb_string_room(len, headed);
    uint32_t h = qb_pool_hash(s, len);
    qb_pool_slot *e = qb_pool_slot_of(s, len, h, headed);
    if (e->key) return 0;
    qb_pool_fill(e, s, len, h, (char *)s, headed);
    return qb_string_room(len, headed);
}

static uint32_t qb_size_string(const char *s, uint32_t len) { return qb_size_string_as(s, len, true); }
static uint32_t qb_size_name(const char *s, uint32_t len) { return qb_size_string_as(s, len, false); }

static uint32_t qb_size_cstring(const char *s) {
    return s ? qb_size_name(s, (uint32_t)strlen(s) + 1) : 0;
}

typedef uint32_t (*qb_size_element)(void *element);

static uint32_t qb_size_value(zval *z);

static uint32_t qb_size_table(HashTable *ht, qb_size_element rule) {
    if (ht->nNumOfElements == 0) return 0;
    uint32_t size = QB_A8(ht->nTableSize * 4);
    // No bucket is left out here, even those the copy pass filters: the result is a bound.
    for (Bucket *b = ht->pListHead; b; b = b->pListNext)
        size += QB_A8(sizeof(Bucket) + b->nKeyLength) + rule(qb_bucket_element(b));
    return size;
}

static uint32_t qb_size_value_ref(void *z) {
    return QB_A8(sizeof(zval)) + qb_size_value((zval *)z);
}

static uint32_t qb_size_value(zval *z) {
    int t = qb_value_type(z);
    if (t == IS_RESOURCE) qb_size_bail(QB_BAIL_RESOURCE);
    if (qb_value_has_string(t)) return qb_size_string(z->value.str.val, (uint32_t)z->value.str.len + 1);
    if (qb_value_has_table(t) && qb_value_table_stored(z))
        return QB_A8(sizeof(HashTable)) + qb_size_table(z->value.ht, qb_size_value_ref);
    return 0;
}

// A doc comment is its bytes and the zero PHP's scanner gave it.
static uint32_t qb_size_comment(const char *s, zend_uint len) {
    return s ? qb_size_name(s, (uint32_t)len + 1) : 0;
}

static uint32_t qb_size_property(void *element) {
    zend_property_info *p = (zend_property_info *)element;
    uint32_t size = QB_A8(sizeof(zend_property_info));
    if (p->name) size += qb_size_string(p->name, (uint32_t)p->name_length + 1);
    size += qb_size_comment(p->doc_comment, (zend_uint)p->doc_comment_len);
    return size;
}

static uint32_t qb_size_body(void *element) {
    zend_function *f = (zend_function *)element;
    uint32_t size;
    if (f->type == ZEND_INTERNAL_FUNCTION)
        size = QB_A8(QB_BODY_INTERNAL_SIZE);
    else if (f->type == ZEND_USER_FUNCTION)
        size = QB_A8(QB_BODY_USER_SIZE);
    else
        qb_size_bail(QB_BAIL_FUNCTION);

    auto *c = &f->common;
    if (c->num_args > 0) {
        size += QB_A8(c->num_args * sizeof(zend_arg_info));
        for (zend_uint i = 0; i < c->num_args; i++) {
            zend_arg_info *a = &c->arg_info[i];
            if (a->name) size += qb_size_string(a->name, a->name_len + 1);
            if (a->class_name) size += qb_size_name(a->class_name, a->class_name_len + 1);
        }
    }
    size += qb_size_cstring(c->function_name);
    if (c->scope) {
        Bucket *key = qb_class_key(c->scope);
        if (key) size += qb_size_name(key->arKey, key->nKeyLength);
    }
    if (f->type == ZEND_INTERNAL_FUNCTION) return size;

    zend_op_array *op = &f->op_array;
    if (op->opcodes) size += QB_A8(op->last * sizeof(zend_op));
    if (op->literals) {
        size += QB_A8(op->last_literal * sizeof(zend_literal));
        for (int i = 0; i < op->last_literal; i++) size += qb_size_value(&op->literals[i].constant);
    }
    if (op->brk_cont_array) size += QB_A8(op->last_brk_cont * sizeof(zend_brk_cont_element));
    if (op->try_catch_array) size += QB_A8(op->last_try_catch * sizeof(zend_try_catch_element));
    if (op->static_variables)
        size += QB_A8(sizeof(HashTable)) + qb_size_table(op->static_variables, qb_size_value_ref);
    if (op->vars) {
        size += QB_A8(op->last_var * sizeof(zend_compiled_variable));
        for (int i = 0; i < op->last_var; i++)
            size += qb_size_string(op->vars[i].name, (uint32_t)op->vars[i].name_len + 1);
    }
    size += qb_size_cstring(op->filename);
    size += qb_size_comment(op->doc_comment, op->doc_comment_len);
    return size;
}

// A compiled count of slots is never negative; the guard only keeps a bad one from
// turning into a huge unsigned size.
static uint32_t qb_size_slots(zval **table, int count) {
    if (count <= 0) return 0;
    uint32_t size = QB_A8((uint32_t)count * 4);
    for (int i = 0; i < count; i++)
        if (table[i]) size += qb_size_value_ref(table[i]);
    return size;
}

// A null-terminated list of PHP's records: its length without the null.
static uint32_t qb_list_length(void *const *list) {
    uint32_t n = 0;
    if (list)
        while (list[n]) n++;
    return n;
}

static uint32_t qb_size_method_ref(const zend_trait_method_reference *r) {
    uint32_t size = QB_A8(sizeof(zend_trait_method_reference));
    if (r->method_name) size += qb_size_name(r->method_name, r->mname_len + 1);
    if (r->class_name) size += qb_size_name(r->class_name, r->cname_len + 1);
    return size;
}

static uint32_t qb_size_trait_rules(const zend_class_entry *ce) {
    uint32_t size = 0;
    if (ce->trait_aliases) {
        uint32_t n = qb_list_length((void *const *)ce->trait_aliases);
        size += QB_A8((n + 1) * 4);
        for (uint32_t i = 0; i < n; i++) {
            const zend_trait_alias *a = ce->trait_aliases[i];
            size += QB_A8(sizeof(zend_trait_alias));
            if (a->trait_method) size += qb_size_method_ref(a->trait_method);
            if (a->alias) size += qb_size_name(a->alias, a->alias_len + 1);
        }
    }
    if (ce->trait_precedences) {
        uint32_t n = qb_list_length((void *const *)ce->trait_precedences);
        size += QB_A8((n + 1) * 4);
        for (uint32_t i = 0; i < n; i++) {
            const zend_trait_precedence *p = ce->trait_precedences[i];
            size += QB_A8(sizeof(zend_trait_precedence));
            if (p->trait_method) size += qb_size_method_ref(p->trait_method);
            // Until the code binds the traits, the excluded ones are names.
            void *const *names = (void *const *)p->exclude_from_classes;
            if (!names) continue;
            uint32_t m = qb_list_length(names);
            size += QB_A8((m + 1) * 4);
            for (uint32_t j = 0; j < m; j++) size += qb_size_cstring((const char *)names[j]);
        }
    }
    return size;
}

static uint32_t qb_size_class(zend_class_entry *ce) {
    if (ce->type != ZEND_USER_CLASS) qb_size_bail(QB_BAIL_CLASS);
    uint32_t size = QB_A8(QB_CLASS_SIZE);
    if (ce->name) size += qb_size_name(ce->name, ce->name_length + 1);
    if (ce->parent && ce->parent->name)
        size += qb_size_name(ce->parent->name, ce->parent->name_length + 1);
    size += qb_size_cstring(ce->info.user.filename);
    size += qb_size_table(&ce->constants_table, qb_size_value_ref);
    size += qb_size_table(&ce->properties_info, qb_size_property);
    size += qb_size_slots(ce->default_properties_table, ce->default_properties_count);
    size += qb_size_slots(ce->default_static_members_table, ce->default_static_members_count);
    size += qb_size_table(&ce->function_table, qb_size_body);
    size += qb_size_comment(ce->info.user.doc_comment, ce->info.user.doc_comment_len);
    size += qb_size_trait_rules(ce);
    return size;
}

// A script record is stored only when it has something to say.
static bool qb_script_stored(const qb_script *script) {
    return script && (script->message_count || script->halted);
}

static uint32_t qb_size_script(const qb_script *script) {
    if (!qb_script_stored(script)) return 0;
    uint32_t size = QB_A8(QB_SCRIPT_SIZE) + QB_A8(script->message_count * QB_MESSAGE_SIZE);
    for (uint32_t i = 0; i < script->message_count; i++) {
        const qb_message *m = &script->messages[i];
        size += qb_size_cstring(m->file);
        size += qb_size_name(m->text, m->text_len + 1);
    }
    return size;
}

static zend_class_entry *qb_bucket_class(Bucket *b) { return *(zend_class_entry **)b->pData; }
static zend_function *qb_bucket_function(Bucket *b) { return (zend_function *)b->pData; }

// What the last sizing pass measured, so that the copy pass that follows it for the same
// script can hold itself to that size.
struct qb_sized_script {
    zend_op_array *op_array;
    Bucket *functions;
    Bucket *classes;
    const qb_script *script;
    uint32_t size;
};
static qb_sized_script qb_last_sized;

uint32_t qb_image_size(const char *realfilename, zend_op_array *op_array, Bucket *functions,
                       Bucket *classes, const qb_script *script) {
    qb_last_sized.op_array = nullptr;
    qb_pool_start();
    uint32_t n = (uint32_t)strlen(realfilename);
    qb_pool_enter(realfilename, n + 1, (char *)realfilename);
    uint32_t size = QB_A8(QB_ENTRY_HEADER + n + 1);
    for (Bucket *b = classes; b; b = b->pListNext) {
        size += qb_decl_size(b->nKeyLength);
        qb_pool_enter(b->arKey, b->nKeyLength, (char *)b->arKey);
    }
    for (Bucket *b = functions; b; b = b->pListNext) {
        size += qb_decl_size(b->nKeyLength);
        qb_pool_enter(b->arKey, b->nKeyLength, (char *)b->arKey);
    }
    for (Bucket *b = classes; b; b = b->pListNext) size += qb_size_class(qb_bucket_class(b));
    for (Bucket *b = functions; b; b = b->pListNext) size += qb_size_body(qb_bucket_function(b));
    size += qb_size_body(op_array);
    size += qb_size_script(script);
    qb_pool_end();
    qb_last_sized = {op_array, functions, classes, script, size};
    return size;
}

// ---- Copy pass -------------------------------------------------------------------------

struct qb_cursor {
    char *pos;            // next free byte, a multiple of 8 from the block's start
    char *block;
    char *limit;          // block + the sized length, or null when not known
    uint32_t *map;        // the pointer map being recorded: a bit per word of the block
};

// ---- The pointer map -------------------------------------------------------------------
//
// The copy pass records every word it makes a pointer into the block, where it stores it
// and only when it is not null: bit (k % 32) of map word k / 32 for the word at byte 4k.
// So the map lists exactly the words that lead into the block; the disk cache writes it
// after the entry and relocation moves those words and no other (docs/disk-format.md).
// One buffer of process memory, reused by every image.

static uint32_t *qb_map_words;
static uint32_t qb_map_room;       // words of qb_map_words
static const qb_entry *qb_map_entry;
static uint32_t qb_map_size;       // the entry's size the map was made for

// Records the word at `slot`, which holds a pointer into the block.
static inline void qb_mark(qb_cursor *c, const void *slot) {
    if (!c->map) return;
    uint32_t k = (uint32_t)((const char *)slot - c->block) >> 2;
    c->map[k >> 5] |= 1u << (k & 31);
}

// Records the word at `slot` if it holds a pointer (one of the block's, or null).
static inline void qb_mark_set(qb_cursor *c, const void *slot) {
    if (*(void *const *)slot) qb_mark(c, slot);
}

const uint32_t *qb_image_pointer_map(const qb_entry *entry, uint32_t size) {
    return entry && entry == qb_map_entry && size == qb_map_size ? qb_map_words : nullptr;
}

// The copy pass outgrew what the sizing pass measured: the two passes are out of step and
// the block's neighbour has been (or is about to be) written over. Nothing sane can
// follow, so the process stops here rather than publish the block.
[[noreturn]] static void qb_copy_overrun(const qb_cursor *c, const char *what, uint32_t need) {
    qb_error_printf("[%d] QUILLBRAMBLE image overrun: %s needs %u bytes at offset %u of a block "
                    "sized %u\n", (int)qb_os_pid(), what, need, (unsigned)(c->pos - c->block),
                    (unsigned)(c->limit - c->block));
    abort();
}

static char *qb_claim(qb_cursor *c, uint32_t n, const char *what) {
#if QB_DEBUG_CHECKS
    if (c->limit && n > (uint32_t)(c->limit - c->pos)) qb_copy_overrun(c, what, n);
#endif
    char *at = c->pos;
    c->pos += QB_A8(n);
    return at;
}

static char *qb_claim_copy(qb_cursor *c, const void *src, uint32_t n, const char *what) {
    char *at = qb_claim(c, n, what);
    if (n) memcpy(at, src, n);
    return at;
}

// Places a string, behind its head when it has one: a Bucket of zeros but for the hash
// and the length, as PHP lays out the strings it interns.
static char *qb_place_string(qb_cursor *c, const char *s, uint32_t len, uint32_t h, bool headed) {
    if (!headed) return qb_claim_copy(c, s, len, "string");
    Bucket *head = (Bucket *)qb_claim(c, QB_STRING_HEAD + len, "string");
    head->h = h;
    head->nKeyLength = len;
    char *at = (char *)(head + 1);
    memcpy(at, s, len);
    return at;
}

static char *qb_copy_string_as(qb_cursor *c, const char *s, uint32_t len, bool headed) {
    uint32_t h = qb_pool_hash(s, len);
    if (len > QB_POOL_MAX) return qb_place_string(c, s, len, h, headed);
    qb_pool_slot *e = qb_pool_slot_of(s, len, h, headed);
    if (e->key) return e->at;
    char *at = qb_place_string(c, s, len, h, headed);
    qb_pool_fill(e, at, len, h, at, headed);
    return at;
}

static char *qb_copy_string(qb_cursor *c, const char *s, uint32_t len) {
    return qb_copy_string_as(c, s, len, true);
}
static char *qb_copy_name(qb_cursor *c, const char *s, uint32_t len) {
    return qb_copy_string_as(c, s, len, false);
}

static char *qb_copy_cstring(qb_cursor *c, const char *s) {
    return s ? qb_copy_name(c, s, (uint32_t)strlen(s) + 1) : nullptr;
}

typedef void *(*qb_copy_element)(qb_cursor *c, void *element);
// Whether a bucket's element is left out of the copy (true) for the class being copied.
typedef bool (*qb_copy_filter)(Bucket *b, zend_class_entry *ce);

static void qb_copy_value(qb_cursor *c, zval *z);

static void qb_copy_table(qb_cursor *c, HashTable *dst, HashTable *src, qb_copy_element copy,
                          qb_copy_filter filter, zend_class_entry *ce) {
    memcpy(dst, src, sizeof(HashTable));
    // An empty table keeps its compiled fields; nobody follows them.
    if (src->nNumOfElements == 0) return;
    dst->arBuckets = (Bucket **)qb_claim(c, src->nTableSize * 4, "bucket array");
    memset(dst->arBuckets, 0, src->nTableSize * 4);
    dst->pDestructor = NULL;
    dst->pInternalPointer = dst->pListHead = dst->pListTail = NULL;
    dst->persistent = 1;

    Bucket *prev = nullptr;
    for (Bucket *s = src->pListHead; s; s = s->pListNext) {
        if (filter && filter(s, ce)) {
            dst->nNumOfElements--;
            continue;
        }
        // The key right behind its bucket, which is the head PHP reads an interned key's
        // hash in. An integer key has no bytes; arKey then marks where they would begin.
        Bucket *b = (Bucket *)qb_claim(c, sizeof(Bucket) + s->nKeyLength, "bucket");
        memcpy(b, s, sizeof(Bucket));
        if (s->nKeyLength) memcpy(b + 1, s->arKey, s->nKeyLength);
        b->arKey = (const char *)(b + 1);
        qb_mark(c, &b->arKey);

        // Each bucket goes to the head of its chain, as zend_hash does.
        uint32_t slot = s->h % src->nTableSize;
        b->pNext = dst->arBuckets[slot];
        b->pLast = NULL;
        if (b->pNext) {
            b->pNext->pLast = b;
            qb_mark(c, &b->pNext);
            qb_mark(c, &b->pNext->pLast);
        }
        dst->arBuckets[slot] = b;
        qb_mark(c, &dst->arBuckets[slot]);

        if (s->pDataPtr == NULL) {
            b->pData = copy(c, s->pData);
            b->pDataPtr = NULL;
            qb_mark_set(c, &b->pData);
        } else {
            b->pDataPtr = copy(c, s->pDataPtr);
            b->pData = &b->pDataPtr;
            qb_mark(c, &b->pData);
            qb_mark(c, &b->pDataPtr);
        }

        b->pListLast = prev;
        b->pListNext = NULL;
        if (prev) {
            prev->pListNext = b;
            qb_mark(c, &prev->pListNext);
            qb_mark(c, &b->pListLast);
        } else {
            dst->pListHead = b;
        }
        prev = b;
    }
    dst->pListTail = prev;
    zend_hash_internal_pointer_reset_ex(dst, NULL);
    // A class whose every method or property is inherited keeps an empty table whose
    // fields are never followed: its bucket array is no pointer to move.
    if (dst->nNumOfElements == 0) return;
    qb_mark(c, &dst->arBuckets);
    qb_mark(c, &dst->pListHead);
    qb_mark(c, &dst->pListTail);
    qb_mark(c, &dst->pInternalPointer);
}

static void *qb_copy_value_ref(qb_cursor *c, void *element) {
    zval *z = (zval *)qb_claim_copy(c, element, sizeof(zval), "value");
    qb_copy_value(c, z);
    return z;
}

static void qb_copy_value(qb_cursor *c, zval *z) {
    int t = qb_value_type(z);
    if (qb_value_has_string(t)) {
        z->value.str.val = qb_copy_string(c, z->value.str.val, (uint32_t)z->value.str.len + 1);
        qb_mark(c, &z->value.str.val);
    } else if (qb_value_has_table(t) && qb_value_table_stored(z)) {
        HashTable *ht = (HashTable *)qb_claim(c, sizeof(HashTable), "array");
        qb_copy_table(c, ht, z->value.ht, qb_copy_value_ref, nullptr, nullptr);
        z->value.ht = ht;
        qb_mark(c, &z->value.ht);
    }
}

static const char *qb_copy_comment(qb_cursor *c, const char *s, zend_uint len) {
    return s ? qb_copy_name(c, s, (uint32_t)len + 1) : nullptr;
}

static void *qb_copy_property(qb_cursor *c, void *element) {
    zend_property_info *p =
        (zend_property_info *)qb_claim_copy(c, element, sizeof(zend_property_info), "property");
    if (p->name) {
        p->name = qb_copy_string(c, p->name, (uint32_t)p->name_length + 1);
        qb_mark(c, &p->name);
    }
    p->doc_comment = qb_copy_comment(c, p->doc_comment, (zend_uint)p->doc_comment_len);
    qb_mark_set(c, &p->doc_comment);
    // p->ce stays the compiled class: it is replaced when the class is rebuilt.
    return p;
}

// The index of the record that `p` points to in an array of records of `size` bytes.
static uint32_t qb_index(const void *p, const void *start, uint32_t size) {
    return (uint32_t)(((const char *)p - (const char *)start) / size);
}

static void *qb_copy_body(qb_cursor *c, void *element) {
    zend_function *f = (zend_function *)element;
    qb_body *r;
    if (f->type == ZEND_INTERNAL_FUNCTION)
        r = (qb_body *)qb_claim(c, QB_BODY_INTERNAL_SIZE, "internal function");
    else if (f->type == ZEND_USER_FUNCTION)
        r = (qb_body *)qb_claim(c, QB_BODY_USER_SIZE, "function body");
    else
        return nullptr;

    auto *fc = &f->common;
    r->type = fc->type;
    r->num_args = fc->num_args;
    r->required_num_args = fc->required_num_args;
    if (fc->num_args != 0) {
        r->arg_info = (zend_arg_info *)qb_claim_copy(c, fc->arg_info,
                                                     fc->num_args * sizeof(zend_arg_info), "arguments");
        for (zend_uint i = 0; i < fc->num_args; i++) {
            zend_arg_info *a = &r->arg_info[i];
            if (a->name) {
                a->name = qb_copy_string(c, a->name, a->name_len + 1);
                qb_mark(c, &a->name);
            }
            if (a->class_name) {
                a->class_name = qb_copy_name(c, a->class_name, a->class_name_len + 1);
                qb_mark(c, &a->class_name);
            }
        }
        qb_mark(c, &r->arg_info);
    }
    r->function_name = qb_copy_cstring(c, fc->function_name);
    qb_mark_set(c, &r->function_name);
    r->fn_flags = fc->fn_flags;
    r->scope_name = nullptr;
    r->scope_name_len = 0;
    if (fc->scope) {
        Bucket *key = qb_class_key(fc->scope);
        if (key) {
            r->scope_name = qb_copy_name(c, key->arKey, key->nKeyLength);
            r->scope_name_len = key->nKeyLength - 1;
            qb_mark(c, &r->scope_name);
        }
    }
    if (f->type == ZEND_INTERNAL_FUNCTION) return r;

    zend_op_array *op = &f->op_array;
    r->last = op->last;
    r->T = op->T;
    r->this_var = op->this_var;
    r->early_binding = op->early_binding;

    // Literals before instructions: the instructions' constant operands are pointed at them.
    r->literals = nullptr;
    if (op->literals) {
        r->literals = (zend_literal *)qb_claim_copy(c, op->literals,
                                                    op->last_literal * sizeof(zend_literal), "literals");
        for (int i = 0; i < op->last_literal; i++) qb_copy_value(c, &r->literals[i].constant);
        qb_mark(c, &r->literals);
    }
    r->last_literal = op->last_literal;
    r->last_cache_slot = op->last_cache_slot;

    if (op->opcodes) {
        r->opcodes = (zend_op *)qb_claim_copy(c, op->opcodes, op->last * sizeof(zend_op), "opcodes");
        qb_mark(c, &r->opcodes);
        for (zend_uint i = 0; i < op->last; i++) {
            zend_op *o = &r->opcodes[i];
            const zend_op *s = &op->opcodes[i];
            int jump = qb_jump_operand(o->opcode);
            if (jump == 1) o->op1.jmp_addr = r->opcodes + qb_index(s->op1.jmp_addr, op->opcodes, sizeof(zend_op));
            if (jump == 2) o->op2.jmp_addr = r->opcodes + qb_index(s->op2.jmp_addr, op->opcodes, sizeof(zend_op));
            if (o->op1_type == IS_CONST)
                o->op1.literal = r->literals + qb_index(s->op1.literal, op->literals, sizeof(zend_literal));
            if (o->op2_type == IS_CONST)
                o->op2.literal = r->literals + qb_index(s->op2.literal, op->literals, sizeof(zend_literal));
            if (jump == 1 || o->op1_type == IS_CONST) qb_mark(c, &o->op1);
            if (jump == 2 || o->op2_type == IS_CONST) qb_mark(c, &o->op2);
            // The handler stays as compiled; other operands are numbers.
        }
    }

    r->last_try_catch = op->last_try_catch;
    if (op->try_catch_array)
        r->try_catch_array = (zend_try_catch_element *)qb_claim_copy(
            c, op->try_catch_array, op->last_try_catch * sizeof(zend_try_catch_element), "try/catch");
    qb_mark_set(c, &r->try_catch_array);
    r->last_brk_cont = op->last_brk_cont;
    if (op->brk_cont_array)
        r->brk_cont_array = (zend_brk_cont_element *)qb_claim_copy(
            c, op->brk_cont_array, op->last_brk_cont * sizeof(zend_brk_cont_element), "break/continue");
    qb_mark_set(c, &r->brk_cont_array);

    r->static_variables = nullptr;
    if (op->static_variables) {
        r->static_variables = (HashTable *)qb_claim(c, sizeof(HashTable), "static variables");
        qb_copy_table(c, r->static_variables, op->static_variables, qb_copy_value_ref, nullptr, nullptr);
        qb_mark(c, &r->static_variables);
    }

    r->vars = nullptr;
    r->last_var = 0;
    if (op->vars) {
        r->last_var = op->last_var;
        r->vars = (zend_compiled_variable *)qb_claim_copy(
            c, op->vars, op->last_var * sizeof(zend_compiled_variable), "variables");
        for (int i = 0; i < op->last_var; i++) {
            r->vars[i].name = qb_copy_string(c, r->vars[i].name, (uint32_t)r->vars[i].name_len + 1);
            qb_mark(c, &r->vars[i].name);
        }
        qb_mark(c, &r->vars);
    }

    r->line_start = op->line_start;
    r->line_end = op->line_end;
    r->filename = qb_copy_cstring(c, op->filename);
    qb_mark_set(c, &r->filename);
    r->doc_comment = qb_copy_comment(c, op->doc_comment, op->doc_comment_len);
    r->doc_comment_len = r->doc_comment ? op->doc_comment_len : 0;
    qb_mark_set(c, &r->doc_comment);
    return r;
}

// A class keeps only what it declares itself; the inherited members come back through
// inheritance when it is rebuilt.
static bool qb_inherited_property(Bucket *b, zend_class_entry *ce) {
    return ((zend_property_info *)b->pData)->ce != ce;
}

static bool qb_inherited_method(Bucket *b, zend_class_entry *ce) {
    return ((zend_function *)b->pData)->common.scope != ce;
}

static zval **qb_copy_slots(qb_cursor *c, zval **src, int count, const char *what) {
    if (count <= 0) return nullptr;
    zval **dst = (zval **)qb_claim(c, (uint32_t)count * 4, what);
    for (int i = 0; i < count; i++) {
        dst[i] = nullptr;
        if (src[i]) {
            dst[i] = (zval *)qb_copy_value_ref(c, src[i]);
            qb_mark(c, &dst[i]);
        }
    }
    return dst;
}

static zend_trait_method_reference *qb_copy_method_ref(qb_cursor *c, const zend_trait_method_reference *src) {
    auto *r = (zend_trait_method_reference *)qb_claim_copy(c, src, sizeof *src, "method reference");
    r->ce = nullptr;
    if (r->method_name) r->method_name = qb_copy_name(c, r->method_name, r->mname_len + 1);
    if (r->class_name) r->class_name = qb_copy_name(c, r->class_name, r->cname_len + 1);
    qb_mark_set(c, &r->method_name);
    qb_mark_set(c, &r->class_name);
    return r;
}

// A null-terminated array of n pointers and its null, to be filled by the caller.
static void **qb_claim_list(qb_cursor *c, uint32_t n, const char *what) {
    void **list = (void **)qb_claim(c, (n + 1) * 4, what);
    memset(list, 0, (n + 1) * 4);
    return list;
}

static void qb_copy_trait_rules(qb_cursor *c, qb_class *r, const zend_class_entry *ce) {
    if (ce->trait_aliases) {
        uint32_t n = qb_list_length((void *const *)ce->trait_aliases);
        auto **list = (zend_trait_alias **)qb_claim_list(c, n, "trait aliases");
        for (uint32_t i = 0; i < n; i++) {
            auto *a = (zend_trait_alias *)qb_claim_copy(c, ce->trait_aliases[i], sizeof(zend_trait_alias),
                                                        "trait alias");
            a->function = nullptr;
            if (a->trait_method) a->trait_method = qb_copy_method_ref(c, a->trait_method);
            if (a->alias) a->alias = qb_copy_name(c, a->alias, a->alias_len + 1);
            qb_mark_set(c, &a->trait_method);
            qb_mark_set(c, &a->alias);
            list[i] = a;
            qb_mark(c, &list[i]);
        }
        r->trait_aliases = list;
        qb_mark(c, &r->trait_aliases);
    }
    if (ce->trait_precedences) {
        uint32_t n = qb_list_length((void *const *)ce->trait_precedences);
        auto **list = (zend_trait_precedence **)qb_claim_list(c, n, "trait precedences");
        for (uint32_t i = 0; i < n; i++) {
            auto *p = (zend_trait_precedence *)qb_claim_copy(c, ce->trait_precedences[i],
                                                             sizeof(zend_trait_precedence), "trait precedence");
            p->function = nullptr;
            if (p->trait_method) p->trait_method = qb_copy_method_ref(c, p->trait_method);
            qb_mark_set(c, &p->trait_method);
            void *const *names = (void *const *)p->exclude_from_classes;
            if (names) {
                uint32_t m = qb_list_length(names);
                void **copy = qb_claim_list(c, m, "excluded traits");
                for (uint32_t j = 0; j < m; j++) {
                    copy[j] = qb_copy_cstring(c, (const char *)names[j]);
                    qb_mark(c, &copy[j]);
                }
                p->exclude_from_classes = (zend_class_entry **)copy;
                qb_mark(c, &p->exclude_from_classes);
            }
            list[i] = p;
            qb_mark(c, &list[i]);
        }
        r->trait_precedences = list;
        qb_mark(c, &r->trait_precedences);
    }
}

static qb_class *qb_copy_class(qb_cursor *c, zend_class_entry *ce) {
    qb_class *r = (qb_class *)qb_claim(c, QB_CLASS_SIZE, "class");
    memset(r, 0, QB_CLASS_SIZE);
    r->type = ce->type;
    r->name_length = ce->name_length;
    if (ce->name) r->name = qb_copy_name(c, ce->name, ce->name_length + 1);
    // Only the parent's name survives: the parent is found again by name on rebuilding.
    if (ce->parent && ce->parent->name)
        r->parent = qb_copy_name(c, ce->parent->name, ce->parent->name_length + 1);
    r->ce_flags = ce->ce_flags;
    // The slots PHP has not filled yet are those the class names itself; the declaration
    // fills them when it runs, and inheritance brings back the parent's.
    r->num_interfaces = 0;
    while (ce->interfaces && r->num_interfaces < ce->num_interfaces && !ce->interfaces[r->num_interfaces])
        r->num_interfaces++;
    r->line_start = ce->info.user.line_start;
    r->line_end = ce->info.user.line_end;
    r->filename = qb_copy_cstring(c, ce->info.user.filename);
    qb_mark_set(c, &r->name);
    qb_mark_set(c, &r->parent);
    qb_mark_set(c, &r->filename);

    qb_copy_table(c, &r->constants_table, &ce->constants_table, qb_copy_value_ref, nullptr, nullptr);
    r->default_properties_count = ce->default_properties_count;
    r->default_properties_table =
        qb_copy_slots(c, ce->default_properties_table, ce->default_properties_count, "properties");
    qb_copy_table(c, &r->properties_info, &ce->properties_info, qb_copy_property,
                  qb_inherited_property, ce);
    r->default_static_members_count = ce->default_static_members_count;
    r->default_static_members_table = qb_copy_slots(c, ce->default_static_members_table,
                                                    ce->default_static_members_count, "static members");
    r->static_members_table = r->default_static_members_table;
    // Not static_members_table: it is never moved nor read back.
    qb_mark_set(c, &r->default_properties_table);
    qb_mark_set(c, &r->default_static_members_table);
    qb_copy_table(c, &r->function_table, &ce->function_table, qb_copy_body, qb_inherited_method, ce);
    r->doc_comment = qb_copy_comment(c, ce->info.user.doc_comment, ce->info.user.doc_comment_len);
    r->doc_comment_len = r->doc_comment ? ce->info.user.doc_comment_len : 0;
    qb_mark_set(c, &r->doc_comment);
    qb_copy_trait_rules(c, r, ce);
    return r;
}

static qb_script *qb_copy_script(qb_cursor *c, const qb_script *script) {
    auto *r = (qb_script *)qb_claim_copy(c, script, QB_SCRIPT_SIZE, "script");
    r->reserved = 0;
    r->messages = nullptr;
    if (script->message_count) {
        r->messages = (qb_message *)qb_claim_copy(c, script->messages, script->message_count * QB_MESSAGE_SIZE,
                                                  "messages");
        for (uint32_t i = 0; i < script->message_count; i++) {
            qb_message *m = &r->messages[i];
            m->reserved = 0;
            m->file = qb_copy_cstring(c, m->file);
            m->text = qb_copy_name(c, m->text, m->text_len + 1);
            qb_mark_set(c, &m->file);
            qb_mark(c, &m->text);
        }
        qb_mark(c, &r->messages);
    }
    return r;
}

// Claims a qb_decl for a bucket of the compile's tables and appends it to a list.
static qb_decl *qb_copy_decl(qb_cursor *c, Bucket *b, void *body, void **head, qb_decl *prev) {
    qb_decl *d = (qb_decl *)qb_claim(c, QB_DECL_HEADER + b->nKeyLength, "declaration");
    memcpy(d->key, b->arKey, b->nKeyLength);
    d->key_len = b->nKeyLength;
    d->next = nullptr;
    d->body = body;  // the compiled record until the copy replaces it
    qb_pool_enter(b->arKey, b->nKeyLength, d->key);
    if (prev) {
        prev->next = d;
        qb_mark(c, &prev->next);
    } else {
        *head = d;
        qb_mark(c, head);
    }
    return d;
}

void qb_image_store(qb_entry *block, const char *realfilename, uint32_t name_len,
                    zend_op_array *op_array, Bucket *functions, Bucket *classes,
                    const qb_script *script) {
    qb_pool_start();
    block->hits = 0;
    block->usecount = 0;
    block->functions = nullptr;
    block->classes = nullptr;
    block->removed = 0;
    memcpy(block->realfilename, realfilename, name_len + 1);

    qb_cursor c;
    c.block = (char *)block;
    c.pos = c.block + QB_A8(QB_ENTRY_HEADER + name_len + 1);
    c.limit = nullptr;
    c.map = nullptr;
    // The size belongs to this script only if the last sizing pass measured this script.
    if (qb_last_sized.op_array == op_array && qb_last_sized.functions == functions &&
        qb_last_sized.classes == classes && qb_last_sized.script == script)
        c.limit = c.block + qb_last_sized.size;
    qb_pool_enter(realfilename, name_len + 1, block->realfilename);

    // The map covers the sized block; without a size there is nothing to write it for.
    uint32_t map_words = c.limit ? qb_pointer_map_words(qb_last_sized.size) : 0;
    qb_map_entry = nullptr;
    if (map_words > qb_map_room) {
        uint32_t *grown = (uint32_t *)realloc(qb_map_words, (size_t)map_words * 4);
        if (grown) {
            qb_map_words = grown;
            qb_map_room = map_words;
        }
    }
    bool mapped = map_words && map_words <= qb_map_room;
    if (mapped) memset(qb_map_words, 0, (size_t)map_words * 4);
    // Without room for a map nothing is marked: the entry then has no map, and the disk
    // cache does not write it.
    c.map = mapped ? qb_map_words : nullptr;

    qb_decl *prev = nullptr;
    for (Bucket *b = classes; b; b = b->pListNext)
        prev = qb_copy_decl(&c, b, qb_bucket_class(b), &block->classes, prev);
    prev = nullptr;
    for (Bucket *b = functions; b; b = b->pListNext)
        prev = qb_copy_decl(&c, b, qb_bucket_function(b), &block->functions, prev);

    for (qb_decl *d = (qb_decl *)block->classes; d; d = d->next) {
        d->body = qb_copy_class(&c, (zend_class_entry *)d->body);
        qb_mark(&c, &d->body);
    }
    for (qb_decl *d = (qb_decl *)block->functions; d; d = d->next) {
        d->body = qb_copy_body(&c, d->body);
        qb_mark_set(&c, &d->body);
    }
    block->op_array = qb_copy_body(&c, op_array);
    qb_mark_set(&c, &block->op_array);
    if (block->op_array && qb_script_stored(script)) {
        qb_body *main = (qb_body *)block->op_array;
        main->script = qb_copy_script(&c, script);
        qb_mark(&c, &main->script);
    }
    qb_pool_end();
    if (mapped) {
        qb_map_entry = block;
        qb_map_size = qb_last_sized.size;
    }

    // Always on: one comparison at the end. The copy has already happened by now, so all
    // that is left is to stop before the block is published.
    if (c.limit && c.pos > c.limit) qb_copy_overrun(&c, "the image", (uint32_t)(c.pos - c.block));
#if QB_DEBUG_CHECKS
    // Debug builds also walk the finished image as a block read from disk would be walked:
    // every pointer must lead inside it and every count must fit.
    if (c.limit && !qb_image_check(block, qb_last_sized.size)) {
        qb_error_printf("[%d] QUILLBRAMBLE stored image of \"%s\" is unsound: %s\n",
                        (int)qb_os_pid(), realfilename, qb_relocate_reason());
        abort();
    }
#endif
    qb_last_sized.op_array = nullptr;
}
