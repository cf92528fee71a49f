// Rebuilding a cached script in the request that uses it: a main body for PHP to run,
// and the script's functions and classes entered in PHP's tables as its compiler would
// have left them.
//
// The split follows what PHP writes to. Function and class records, their tables, static
// variables, constants, default values and the strings inside values are changed or
// freed by PHP while the request runs, so they are rebuilt here in request memory. The
// large read-only parts of every body (instructions, literals, argument and variable
// descriptions, names, file names) are only read, and are used in place: for an image in
// the shared segment, every process executes the same instruction arrays.
//
// PHP frees a body's shared parts when the count its `refcount` leads to drops to zero.
// Every rebuilt body leads to one cell of the request, `body_refcount`, which starts at 1
// and is counted up once per rebuilt body before PHP can count it down once per body, so
// it never reaches zero and PHP never frees the image's parts; each body's own static
// variables and run-time cache are still freed by PHP as usual.
#include <stdint.h>
#include <string.h>

#include "quillbramble.h"

extern "C" {
#include "zend_compile.h"
#include "zend_execute.h"
#include "zend_extensions.h"
}

#include "cache/cache.h"
#include "image/image.h"
#include "image/records.h"
#include "log/log.h"
#include "os/os.h"

// ---- request memory in runs -----------------------------------------------------------
//
// Most pieces of a class rebuilt from the segment are never freed, resized or replaced one
// by one: PHP's allocator would spend a search of its free lists on each (a class holds a
// hundred-odd bytes in a dozen pieces), and the class's destructor here frees none of them
// (qb_class_table_dtor). Those pieces are cut from large request blocks instead, which go
// with the rest of the request's memory at its end. The run starts empty in every request.

#define QB_RUN_BLOCK 16384u

static char *qb_run_next;
static uint32_t qb_run_left;

void qb_waiting_parents_forget();

// The scripts whose declarations this request has made, by real file name and the hash
// each entry carries: an open-addressed table in request memory, the names copied into
// the run (a record in a PHP table would cost a bucket of its own each).
struct qb_made_slot {
    ulong hash;
    uint32_t len;
    const char *name;   // null: a free slot
};
static qb_made_slot *qb_made;
static uint32_t qb_made_mask, qb_made_count;

void qb_restore_request_reset() {
    qb_run_next = nullptr;
    qb_run_left = 0;
    qb_waiting_parents_forget();
    qb_made = nullptr;
    qb_made_mask = 0;
    qb_made_count = 0;
}

// A new block for a piece of n bytes (a multiple of 8) that the rest of the last one
// cannot hold; a piece too large for a block's eighth gets a block of its own.
static void *qb_run_refill(uint32_t n) {
    if (n > QB_RUN_BLOCK / 8) return emalloc(n);
    qb_run_next = static_cast<char *>(emalloc(QB_RUN_BLOCK)) + n;
    qb_run_left = QB_RUN_BLOCK - n;
    return qb_run_next - n;
}

static inline void *qb_run_alloc(uint32_t n) {
    n = QB_A8(n);
    if (n > qb_run_left) return qb_run_refill(n);
    void *p = qb_run_next;
    qb_run_next += n;
    qb_run_left -= n;
    return p;
}

// What of a class's table comes from the run: its buckets (every table of a class from
// the segment: PHP only adds to them), and its bucket array where the table never grows
// past the room it is given (PHP would reallocate it).
enum : unsigned { QB_RUN_BUCKETS = 1, QB_RUN_INDEX = 2 };

static qb_made_slot *qb_made_slot_of(const char *name, uint32_t len, ulong hash) {
    for (uint32_t i = (uint32_t)hash & qb_made_mask;; i = (i + 1) & qb_made_mask) {
        qb_made_slot *slot = &qb_made[i];
        if (!slot->name || (slot->hash == hash && slot->len == len && memcmp(slot->name, name, len) == 0))
            return slot;
    }
}

bool qb_script_declared(const char *name, uint32_t len, ulong hash) {
    return qb_made && qb_made_slot_of(name, len, hash)->name;
}

void qb_script_declares(const char *name, uint32_t len, ulong hash) {
    // at most half full
    if (!qb_made || (qb_made_count + 1) * 2 > qb_made_mask + 1) {
        qb_made_slot *old = qb_made;
        uint32_t old_size = old ? qb_made_mask + 1 : 0;
        uint32_t size = old ? old_size * 2 : 64;
        qb_made = static_cast<qb_made_slot *>(ecalloc(size, sizeof(qb_made_slot)));
        qb_made_mask = size - 1;
        for (uint32_t i = 0; i < old_size; i++)
            if (old[i].name) *qb_made_slot_of(old[i].name, old[i].len, old[i].hash) = old[i];
        if (old) efree(old);
    }
    qb_made_slot *slot = qb_made_slot_of(name, len, hash);
    if (slot->name) return;
    char *copy = static_cast<char *>(qb_run_alloc(len));
    memcpy(copy, name, len);
    slot->hash = hash;
    slot->len = len;
    slot->name = copy;
    qb_made_count++;
}

// Whether the elements of the class being rebuilt (its methods and property records)
// come from the run.
static bool qb_run_elements;

// ---- values and tables ----------------------------------------------------------------

HashTable *qb_rebuild_table(HashTable *target, const HashTable *image, qb_element_rebuilder rebuild) {
    return qb_rebuild_table_in(target, image, rebuild, 0, 0);
}

HashTable *qb_rebuild_table_in(HashTable *target, const HashTable *image, qb_element_rebuilder rebuild,
                               unsigned run, uint32_t room) {
    HashTable *ht = target ? target : static_cast<HashTable *>(emalloc(sizeof(HashTable)));
    if (image->nNumOfElements == 0) {
        // Empty: PHP's own empty table of that size, whose buckets come with the first
        // insertion.
        zend_hash_init(ht, image->nTableSize, nullptr, nullptr, 0);
        ht->nNextFreeElement = image->nNextFreeElement;
        ht->bApplyProtection = image->bApplyProtection;
        return ht;
    }
    memcpy(ht, image, sizeof(HashTable));
    // A bucket array from the run holds the elements to come too (PHP grows a table's
    // array, doubling it, once it holds more elements than its size): where they lie in
    // it changes no order PHP keeps, which is the list's.
    if (run & QB_RUN_INDEX) {
        uint32_t want = image->nNumOfElements + room;
        if (want >= room && want <= (1u << 30))
            while (ht->nTableSize < want) ht->nTableSize <<= 1;
        else
            run &= ~QB_RUN_INDEX;
    }
    uint32_t index_size = ht->nTableSize * (uint32_t)sizeof(Bucket *);
    ht->arBuckets = static_cast<Bucket **>((run & QB_RUN_INDEX) ? qb_run_alloc(index_size) : emalloc(index_size));
    // cleared eight slots at a time: PHP's tables have at least eight, a power of two
    if (ht->nTableSize % 8 == 0) {
        for (uint32_t i = 0; i < ht->nTableSize; i += 8) {
            Bucket **p = ht->arBuckets + i;
            p[0] = p[1] = p[2] = p[3] = p[4] = p[5] = p[6] = p[7] = nullptr;
        }
    } else {
        memset(ht->arBuckets, 0, index_size);
    }
    // PHP allocates a table's buckets on its first insertion and marks that with the
    // mask; a table rebuilt with its array already in place is marked so, and PHP frees
    // the array with the table.
    ht->nTableMask = ht->nTableSize - 1;
    ht->pDestructor = nullptr;
    ht->persistent = 0;
    ht->pInternalPointer = nullptr;
    ht->pListHead = nullptr;
    ht->pListTail = nullptr;

    Bucket *tail = nullptr;
    for (const Bucket *src = image->pListHead; src; src = src->pListNext) {
        // A key in the segment is interned: the bucket points at it, as PHP's own would.
        // Any other key follows its bucket.
        bool own_key = src->nKeyLength != 0 && !IS_INTERNED(src->arKey);
        uint32_t size = (uint32_t)sizeof(Bucket) + (own_key ? src->nKeyLength : 0);
        Bucket *b = static_cast<Bucket *>((run & QB_RUN_BUCKETS) ? qb_run_alloc(size) : emalloc(size));
        // every other word is set below
        b->h = src->h;
        b->nKeyLength = src->nKeyLength;
        b->arKey = src->arKey;
        if (src->nKeyLength == 0) {
            // an integer key has no bytes; PHP keeps no pointer there either
            b->arKey = nullptr;
        } else if (own_key) {
            memcpy(b + 1, src->arKey, src->nKeyLength);
            b->arKey = reinterpret_cast<const char *>(b + 1);
        }

        // PHP finds a bucket at h & nTableMask
        uint32_t slot = src->h & ht->nTableMask;
        b->pLast = nullptr;
        b->pNext = ht->arBuckets[slot];
        if (b->pNext) b->pNext->pLast = b;
        ht->arBuckets[slot] = b;

        if (!src->pDataPtr) {
            b->pData = rebuild(src->pData);
            b->pDataPtr = nullptr;
        } else {
            b->pDataPtr = rebuild(src->pDataPtr);
            b->pData = &b->pDataPtr;
        }

        b->pListLast = tail;
        b->pListNext = nullptr;
        if (tail)
            tail->pListNext = b;
        else
            ht->pListHead = b;
        tail = b;
    }
    ht->pListTail = tail;
    ht->pInternalPointer = ht->pListHead;
    return ht;
}

static void *qb_rebuild_value_element(const void *element) {
    return qb_rebuild_value_ref(static_cast<const zval *>(element));
}

static void *qb_rebuild_property_element(const void *element) {
    return qb_rebuild_property(static_cast<const zend_property_info *>(element));
}

// A value copied from the image now owns process copies of its table, and of its string
// unless that is interned (it lies in the segment), which PHP shares and never changes.
void qb_rebuild_value(zval *z) {
    switch (qb_value_type(z)) {
    case IS_STRING:
    case IS_CONSTANT:
        if (z->value.str.val && IS_INTERNED(z->value.str.val)) break;
        // fall through
    case IS_OBJECT:
        if (z->value.str.val && z->value.str.len != 0) {
            char *s = static_cast<char *>(emalloc(z->value.str.len + 1));
            memcpy(s, z->value.str.val, z->value.str.len + 1);
            z->value.str.val = s;
        } else {
            // PHP may free or write into the string: even an empty one must be its own
            z->value.str.len = 0;
            z->value.str.val = estrndup("", 0);
        }
        break;
    case IS_ARRAY:
    case IS_CONSTANT_ARRAY:
        if (qb_value_table_stored(z)) {
            z->value.ht = qb_rebuild_table(nullptr, z->value.ht, qb_rebuild_value_element);
            z->value.ht->pDestructor = ZVAL_PTR_DTOR;
        }
        break;
    default:
        break;
    }
}

zval *qb_rebuild_value_ref(const zval *image) {
    zval *z;
    // a zval with the cycle collector's link behind it, as PHP allocates every zval
    ALLOC_ZVAL(z);
    memcpy(z, image, sizeof(zval));
    qb_rebuild_value(z);
    return z;
}

// Whether `p` lies in the shared segment, which stays mapped at one place for the
// process's whole life.
static bool qb_in_segment(const void *p) {
    const qb_shared *sh = qb_instance;
    if (!sh) return false;
    const char *base = reinterpret_cast<const char *>(sh->segment);
    return static_cast<const char *>(p) >= base && static_cast<const char *>(p) < base + sh->segment->size;
}

// A property's name and doc comment are only ever read by PHP, so a rebuilt class uses
// those in the segment; the table's destructor frees only what it does not find there (or,
// for names, among the interned strings) (those that inheritance copied, or rebuilt from an image outside
// the segment).
void qb_rebuilt_property_info_dtor(void *element) {
    zend_property_info *p = static_cast<zend_property_info *>(element);
    if (!IS_INTERNED(p->name) && !qb_in_segment(p->name)) efree(const_cast<char *>(p->name));
    if (p->doc_comment && !qb_in_segment(p->doc_comment)) efree(const_cast<char *>(p->doc_comment));
}

zend_property_info *qb_rebuild_property(const zend_property_info *image) {
    zend_property_info *p = static_cast<zend_property_info *>(
        qb_run_elements ? qb_run_alloc(sizeof(zend_property_info)) : emalloc(sizeof(zend_property_info)));
    memcpy(p, image, sizeof(zend_property_info));
    if (!qb_in_segment(image->name)) {
        // a private or protected name carries its class between zero bytes: copied by length
        char *name = static_cast<char *>(emalloc(image->name_length + 1));
        memcpy(name, image->name, image->name_length + 1);
        p->name = name;
    }
    // the doc comment too is read in place where the segment has it
    if (image->doc_comment && !qb_in_segment(image->doc_comment))
        p->doc_comment = estrndup(image->doc_comment, image->doc_comment_len);
    p->ce = qb_globals.restoring_class;
    return p;
}

// ---- function bodies ------------------------------------------------------------------

// The key under which the class being rebuilt by qb_declare_class will be declared.
static const char *qb_restoring_key;
static uint32_t qb_restoring_key_len;

static void qb_call_op_array_ctor(zend_extension *extension, zend_op_array *op_array TSRMLS_DC) {
    if (extension->op_array_ctor) extension->op_array_ctor(op_array);
}

// The method `lcname` (strlen + 1 bytes) of `ce`, or null.
static zend_function *qb_find_method(zend_class_entry *ce, const char *lcname) {
    zend_function *f;
    if (zend_hash_find(&ce->function_table, lcname, (uint)strlen(lcname) + 1,
                       reinterpret_cast<void **>(&f)) == SUCCESS)
        return f;
    return nullptr;
}

// The class a body belongs to (`lcname`, its lower-case name, is needed only for a method
// stored without a class). The image names it by its key in the compile's class table; while a class is being rebuilt that key is not declared yet, and the class
// being rebuilt is meant. A method stored without a class name takes the class of the
// nearest ancestor that has a method of the same name.
static zend_class_entry *qb_find_scope(const qb_body *b, const char *lcname) {
    zend_class_entry *restoring = qb_globals.restoring_class;
    // A method of the class being rebuilt names it by the key it is being declared under
    // (the image keeps one copy of the two, mostly).
    if (b->scope_name && restoring && qb_restoring_key_len == b->scope_name_len + 1 &&
        (qb_restoring_key == b->scope_name || memcmp(qb_restoring_key, b->scope_name, qb_restoring_key_len) == 0))
        return restoring;
    if (b->scope_name) {
        // the key as the class table holds it: lower case already, or a run-time
        // declaration key, whose file name part keeps its case
        zend_class_entry **pce;
        if (zend_hash_find(CG(class_table), b->scope_name, b->scope_name_len + 1,
                           reinterpret_cast<void **>(&pce)) == SUCCESS)
            return *pce;
        return restoring;
    }
    if (!restoring || !lcname) return nullptr;
    for (zend_class_entry *ancestor = restoring->parent; ancestor; ancestor = ancestor->parent) {
        zend_function *f = qb_find_method(ancestor, lcname);
        if (f) return f->common.scope;
    }
    return nullptr;
}

zend_function *qb_rebuild_body(zend_function *target, const qb_body *b) {
    zend_function *f;
    if (b->type == ZEND_INTERNAL_FUNCTION) {
        f = target ? target : static_cast<zend_function *>(emalloc(sizeof(zend_internal_function)));
        memset(f, 0, sizeof(zend_internal_function));
    } else {
        f = target ? target : static_cast<zend_function *>(emalloc(sizeof(zend_op_array)));
        if (qb_other_optimizer) {
            // Another optimizer loaded beside this one keeps its own data in `reserved`,
            // and finds the record cleared as PHP's compiler hands it over.
            memset(f, 0, sizeof(zend_op_array));
            zend_llist_apply_with_argument(&zend_extensions,
                                           (llist_apply_with_arg_func_t)qb_call_op_array_ctor,
                                           &f->op_array TSRMLS_CC);
        } else {
            // Every word of the record is written below: those the image has no value for
            // here.
            f->op_array.prototype = nullptr;
            f->op_array.static_variables = nullptr;
            f->op_array.run_time_cache = nullptr;
            for (int i = 0; i < ZEND_MAX_RESERVED_RESOURCES; i++) f->op_array.reserved[i] = nullptr;
        }
    }

    f->common.type = b->type;
    f->common.num_args = b->num_args;
    f->common.required_num_args = b->required_num_args;
    f->common.arg_info = b->arg_info;
    f->common.function_name = b->function_name;
    f->common.fn_flags = b->fn_flags;
    // The lower-case name only where a method must be found by it: a method stored without
    // a class, or an internal method, in the class being rebuilt.
    zend_class_entry *restoring = qb_globals.restoring_class;
    char *lcname = b->function_name && restoring && (!b->scope_name || b->type == ZEND_INTERNAL_FUNCTION)
                       ? zend_str_tolower_dup(b->function_name, (uint)strlen(b->function_name))
                       : nullptr;
    f->common.scope = qb_find_scope(b, lcname);

    if (b->type == ZEND_INTERNAL_FUNCTION) {
        // An internal method reaches a user class only from an internal parent, whose
        // handler it is.
        if (lcname && restoring->parent) {
            zend_function *inherited = qb_find_method(restoring->parent, lcname);
            if (inherited && inherited->type == ZEND_INTERNAL_FUNCTION)
                f->internal_function.handler = inherited->internal_function.handler;
        }
        if (lcname) efree(lcname);
        f->common.prototype = nullptr;
        return f;
    }
    if (lcname) efree(lcname);

    zend_op_array *op = &f->op_array;
    op->last = b->last;
    op->T = b->T;
    op->last_brk_cont = b->last_brk_cont;
    op->last_try_catch = b->last_try_catch;
    op->this_var = b->this_var;
    op->line_start = b->line_start;
    op->line_end = b->line_end;
    op->early_binding = b->early_binding;
    op->last_literal = b->last_literal;
    op->last_cache_slot = b->last_cache_slot;
    op->last_var = b->last_var;
    // Used in place: the handlers stored with the instructions are this engine's (set
    // again when a block is read from disk).
    op->opcodes = b->opcodes;
    op->literals = b->literals;
    op->brk_cont_array = b->brk_cont_array;
    op->try_catch_array = b->try_catch_array;
    op->vars = b->vars;
    op->filename = b->filename;
    // Freed with the body's shared parts, which PHP never frees here: used in place.
    op->doc_comment = b->doc_comment;
    op->doc_comment_len = b->doc_comment_len;

    // Static variables start from their stored initial values in every request.
    if (b->static_variables) {
        op->static_variables = qb_rebuild_table(nullptr, b->static_variables, qb_rebuild_value_element);
        op->static_variables->pDestructor = ZVAL_PTR_DTOR;
    }

    qb_globals.body_refcount++;
    op->refcount = reinterpret_cast<zend_uint *>(&qb_globals.body_refcount);
    return f;
}

// The words of a user function's record, each of which qb_rebuild_body writes.
static_assert(sizeof(zend_op_array) == (30 + ZEND_MAX_RESERVED_RESOURCES) * 4,
              "zend_op_array: 30 fields and the reserved words");

// A method of a class's table. The table's element is read by PHP as a whole
// zend_function (inheritance copies that many bytes), so every method gets the room of
// one, internal ones included.
static_assert(sizeof(zend_function) == sizeof(zend_op_array), "a user function fills the union");
static void *qb_rebuild_method_element(const void *element) {
    const qb_body *b = static_cast<const qb_body *>(element);
    zend_function *f = static_cast<zend_function *>(
        qb_run_elements ? qb_run_alloc(sizeof(zend_function)) : emalloc(sizeof(zend_function)));
    // qb_rebuild_body writes every word of a user function's room itself, and clears an
    // internal one's only up to its own size
    if (b->type != ZEND_USER_FUNCTION) memset(f, 0, sizeof(zend_function));
    qb_rebuild_body(f, b);
    if (qb_run_elements && f->common.scope != qb_globals.restoring_class) {
        // Not the class's own method: the class gets no constructor from it, and
        // inheritance may replace the record under its key (a parent's constructor
        // does), which PHP reallocates.
        zend_function *own = static_cast<zend_function *>(emalloc(sizeof(zend_function)));
        memcpy(own, f, sizeof(zend_function));
        f = own;
    }
    return f;
}

// ---- classes --------------------------------------------------------------------------

void qb_bind_parent(const char *name, uint32_t len, zend_class_entry *ce) {
    // No autoloader runs here: a parent from another script must already be declared.
    zend_class_entry **pce;
    if (zend_lookup_class_ex(name, (int)len, nullptr, 0, &pce TSRMLS_CC) == SUCCESS) {
        ce->parent = *pce;
        return;
    }
    qb_error_printf("[%d] QUILLBRAMBLE can't restore parent class \"%s\" of class \"%s\"\n",
                    (int)qb_os_pid(), name, ce->name);
    ce->parent = nullptr;
}

// The constructor and magic-method slots are not stored; they are found again by name.
void qb_find_magic_methods(zend_class_entry *ce) {
#define QB_SLOT(name, field) {name, sizeof(name) - 1, offsetof(zend_class_entry, field)}
    static const struct { const char *name; size_t len; size_t offset; } slots[] = {
        QB_SLOT("__construct", constructor), QB_SLOT("__destruct", destructor),
        QB_SLOT("__clone", clone),           QB_SLOT("__get", __get),
        QB_SLOT("__set", __set),             QB_SLOT("__unset", __unset),
        QB_SLOT("__isset", __isset),         QB_SLOT("__call", __call),
        QB_SLOT("__callstatic", __callstatic), QB_SLOT("__tostring", __tostring),
    };
#undef QB_SLOT

    ce->constructor = nullptr;
    for (Bucket *p = ce->function_table.pListHead; p; p = p->pListNext) {
        zend_function *f = static_cast<zend_function *>(p->pData);
        if (!f->common.function_name || p->nKeyLength == 0) continue;
        // the table's key is the method's lower-case name
        size_t n = p->nKeyLength - 1;
        const char *lc = p->arKey;
        bool own = f->common.scope != ce->parent;
        if (n == ce->name_length && own && !ce->constructor &&
            zend_binary_strcasecmp(lc, (uint)n, ce->name, ce->name_length) == 0) {
            ce->constructor = f;   // a method named like its class
        } else if (own && lc[0] == '_' && lc[1] == '_') {
            for (const auto &slot : slots) {
                // by length first: most methods are no magic one
                if (n != slot.len) continue;
                size_t i = 2;
                while (i < n && lc[i] == slot.name[i]) i++;
                if (i != n) continue;
                *reinterpret_cast<zend_function **>(reinterpret_cast<char *>(ce) + slot.offset) = f;
                break;
            }
        }
        // Inheritance works out abstract implementations and prototypes again.
        if (ce->parent) {
            f->common.fn_flags &= ~ZEND_ACC_IMPLEMENTED_ABSTRACT;
            f->common.prototype = nullptr;
        }
    }
}

// ---- trait rules ----------------------------------------------------------------------
//
// A class's `insteadof` and `as` rules are consumed and rewritten by the binding of its
// traits when the code runs (names become classes, each name of a precedence's excluded
// traits is freed), and PHP frees every piece with the class: each request gets copies of
// its own in request memory, as the compiler leaves them.

static zend_trait_method_reference *qb_rebuild_method_ref(const zend_trait_method_reference *image) {
    auto *r = static_cast<zend_trait_method_reference *>(emalloc(sizeof(zend_trait_method_reference)));
    r->ce = nullptr;
    r->mname_len = image->mname_len;
    r->method_name = estrndup(image->method_name, image->mname_len);
    r->cname_len = image->cname_len;
    r->class_name = image->class_name ? estrndup(image->class_name, image->cname_len) : nullptr;
    return r;
}

// A null-terminated array of n pointers and its null, as zend_add_to_list makes them.
static void **qb_rebuild_list(uint32_t n) {
    return static_cast<void **>(ecalloc(n + 1, sizeof(void *)));
}

static uint32_t qb_list_length(void *const *list) {
    uint32_t n = 0;
    while (list[n]) n++;
    return n;
}

void qb_rebuild_trait_rules(zend_class_entry *ce, const qb_class *c) {
    if (c->trait_aliases) {
        uint32_t n = qb_list_length(reinterpret_cast<void *const *>(c->trait_aliases));
        auto **list = reinterpret_cast<zend_trait_alias **>(qb_rebuild_list(n));
        for (uint32_t i = 0; i < n; i++) {
            const zend_trait_alias *image = c->trait_aliases[i];
            auto *a = static_cast<zend_trait_alias *>(emalloc(sizeof(zend_trait_alias)));
            a->trait_method = qb_rebuild_method_ref(image->trait_method);
            a->alias_len = image->alias_len;
            a->alias = image->alias ? estrndup(image->alias, image->alias_len) : nullptr;
            a->modifiers = image->modifiers;
            a->function = nullptr;
            list[i] = a;
        }
        ce->trait_aliases = list;
    }
    if (c->trait_precedences) {
        uint32_t n = qb_list_length(reinterpret_cast<void *const *>(c->trait_precedences));
        auto **list = reinterpret_cast<zend_trait_precedence **>(qb_rebuild_list(n));
        for (uint32_t i = 0; i < n; i++) {
            const zend_trait_precedence *image = c->trait_precedences[i];
            auto *p = static_cast<zend_trait_precedence *>(emalloc(sizeof(zend_trait_precedence)));
            p->trait_method = qb_rebuild_method_ref(image->trait_method);
            p->exclude_from_classes = nullptr;
            p->function = nullptr;
            if (image->exclude_from_classes) {
                // excluded traits by name, as compiled
                auto *const *names = reinterpret_cast<void *const *>(image->exclude_from_classes);
                uint32_t m = qb_list_length(names);
                void **copy = qb_rebuild_list(m);
                for (uint32_t j = 0; j < m; j++) copy[j] = estrdup(static_cast<const char *>(names[j]));
                p->exclude_from_classes = reinterpret_cast<zend_class_entry **>(copy);
            }
            list[i] = p;
        }
        ce->trait_precedences = list;
    }
}

// ---- inheritance ----------------------------------------------------------------------
//
// A class stored with its parent was bound to it by the compile (both in one script), and
// the messages that binding raised (an incompatible declaration, say) are among the
// compile's, which the image raises again itself. So the inheritance done again here
// keeps quiet: no user handler, no callback, but for a fatal error, which no stored
// compile raised and which goes its usual way should it come.

static void (*qb_loud_error_cb)(int, const char *, const uint, const char *, va_list);
static zval *qb_quiet_user_handler;

static void qb_speak_again() {
    zend_error_cb = qb_loud_error_cb;
    EG(user_error_handler) = qb_quiet_user_handler;
}

static void qb_quiet_error_cb(int type, const char *file, const uint line, const char *format, va_list args) {
    if (!(type & (E_ERROR | E_PARSE | E_CORE_ERROR | E_COMPILE_ERROR))) return;
    qb_speak_again();
    zend_error_cb(type, file, line, format, args);
}

static void qb_inherit_quietly(zend_class_entry *ce) {
    qb_loud_error_cb = zend_error_cb;
    qb_quiet_user_handler = EG(user_error_handler);
    zend_error_cb = qb_quiet_error_cb;
    EG(user_error_handler) = nullptr;
    zend_do_inheritance(ce, ce->parent TSRMLS_CC);
    qb_speak_again();
}

zend_class_entry *qb_rebuild_class(zend_class_entry *target, const qb_class *c) {
    return qb_rebuild_class_in(target, c, 0, nullptr);
}

// The mark of a class from the segment whose values are all request memory: a class that
// gets members from no other class but its parent (QB_RUN_INDEX), whose ancestors are user
// classes that implement no internal interface. It lies in the constants table's next
// free integer key, which a table with only names for keys never uses.
#define QB_USER_VALUES 0x51427576ul

static bool qb_user_lineage(const zend_class_entry *ancestor) {
    for (; ancestor; ancestor = ancestor->parent) {
        if (ancestor->type != ZEND_USER_CLASS) return false;
        if (ancestor->num_interfaces && !ancestor->interfaces) return false;
        for (zend_uint i = 0; i < ancestor->num_interfaces; i++)
            if (ancestor->interfaces[i] && ancestor->interfaces[i]->type != ZEND_USER_CLASS) return false;
    }
    return true;
}

// The default values of `count` slots, in an array with room for `room` more (the slots
// a parent's inheritance puts in front, which PHP makes by reallocating the array).
// `in_run`: the array comes from the run where inheritance never reallocates it (no room
// is wanted). The values never do: once shared with another class, a value's slot here
// may be given a copy of its own (PHP separates it to work out a constant), and the other
// class frees the value.
static zval **qb_rebuild_slots(zval *const *image, int count, int room, bool in_run) {
    uint32_t size = (uint32_t)sizeof(zval *) * (count + room);
    zval **slots = static_cast<zval **>(in_run && room == 0 ? qb_run_alloc(size) : emalloc(size));
    for (int i = 0; i < count; i++) slots[i] = image[i] ? qb_rebuild_value_ref(image[i]) : nullptr;
    return slots;
}

zend_class_entry *qb_rebuild_class_in(zend_class_entry *target, const qb_class *c, unsigned run,
                                      zend_class_entry *delayed_parent) {
    zend_class_entry *ce = static_cast<zend_class_entry *>(
        target ? target : run ? qb_run_alloc(sizeof(zend_class_entry)) : emalloc(sizeof(zend_class_entry)));
    memset(ce, 0, sizeof(zend_class_entry));
    ce->type = c->type;
    if (c->name) {
        ce->name_length = c->name_length;
        char *name = static_cast<char *>(run ? qb_run_alloc(c->name_length + 1) : emalloc(c->name_length + 1));
        memcpy(name, c->name, c->name_length + 1);
        ce->name = name;
    }

    zend_class_entry *outer = qb_globals.restoring_class;
    bool outer_run = qb_run_elements;
    qb_globals.restoring_class = ce;
    qb_run_elements = run != 0;

    ce->ce_flags = c->ce_flags;
    ce->num_interfaces = c->num_interfaces;
    ce->interfaces = nullptr;
    ce->refcount = 1;
    ce->info.user.line_start = c->line_start;
    ce->info.user.line_end = c->line_end;
    // Slots for the interfaces the declaration adds when it runs.
    if (ce->num_interfaces)
        ce->interfaces = static_cast<zend_class_entry **>(
            ecalloc(ce->num_interfaces, sizeof(zend_class_entry *)));
    // PHP frees a class's doc comment with the class; a class from the run, which the
    // light destructor lets go, reads its own in the segment.
    if (c->doc_comment) {
        ce->info.user.doc_comment = run ? c->doc_comment : estrndup(c->doc_comment, c->doc_comment_len);
        ce->info.user.doc_comment_len = c->doc_comment_len;
    }
    ce->info.user.filename = c->filename;
    qb_rebuild_trait_rules(ce, c);

    // The parent first: a method without a stored class takes it from an ancestor, and
    // an internal method its handler from the parent.
    if (c->parent)
        qb_bind_parent(c->parent, (uint32_t)strlen(c->parent), ce);
    else
        ce->parent = nullptr;
    // The class whose members inheritance adds to this one's, where known now: its own
    // parent, or the one its delayed declaration will be bound to at once. A table's
    // room for them lets it keep its bucket array from the run; without a class to
    // inherit from (QB_RUN_INDEX says it never gets one) nothing is added.
    zend_class_entry *heir_of = c->parent ? ce->parent : delayed_parent;
    bool user_values = (run & QB_RUN_INDEX) && qb_user_lineage(heir_of);

    qb_rebuild_table_in(&ce->constants_table, &c->constants_table, qb_rebuild_value_element, run,
                        heir_of ? heir_of->constants_table.nNumOfElements : 0);
    ce->constants_table.pDestructor = ZVAL_PTR_DTOR;
    qb_rebuild_table_in(&ce->properties_info, &c->properties_info, qb_rebuild_property_element, run,
                        heir_of ? heir_of->properties_info.nNumOfElements : 0);
    ce->properties_info.pDestructor = qb_rebuilt_property_info_dtor;

    ce->default_properties_count = c->default_properties_count;
    if (c->default_properties_count != 0)
        ce->default_properties_table = qb_rebuild_slots(c->default_properties_table, c->default_properties_count,
                                                        heir_of ? heir_of->default_properties_count : 0,
                                                        (run & QB_RUN_INDEX) != 0);
    ce->default_static_members_count = c->default_static_members_count;
    if (c->default_static_members_count > 0)
        ce->default_static_members_table =
            qb_rebuild_slots(c->default_static_members_table, c->default_static_members_count,
                             heir_of && heir_of->default_static_members_count > 0 ? heir_of->default_static_members_count : 0,
                             (run & QB_RUN_INDEX) != 0);
    ce->static_members_table = ce->default_static_members_table;

    qb_rebuild_table_in(&ce->function_table, &c->function_table, qb_rebuild_method_element, run,
                        heir_of ? heir_of->function_table.nNumOfElements : 0);
    ce->function_table.pDestructor = ZEND_FUNCTION_DTOR;

    qb_find_magic_methods(ce);
    if (ce->parent) qb_inherit_quietly(ce);
    if (user_values) ce->constants_table.nNextFreeElement = QB_USER_VALUES;

    qb_globals.restoring_class = outer;
    qb_run_elements = outer_run;
    return ce;
}

// ---- the end of a rebuilt class -------------------------------------------------------

// PHP tears every user class down at request end with destroy_zend_class: one free per
// table, bucket, method, property and name, just before the request's memory is given
// back whole. A class rebuilt here from the segment (its file name lies there) holds
// nothing but request memory and pointers into the image, so only its values are let go,
// since inheritance shares value zvals with the parent's tables (an internal class's
// persistent ones among them) and their counts must come down again; the rest goes with
// the request's memory. Not even the values of a class marked QB_USER_VALUES are let go:
// none of them is shared with a persistent table. Any other class gets PHP's own
// destructor.
static dtor_func_t qb_engine_class_dtor;

static void qb_class_table_dtor(void *element) {
    zend_class_entry *ce = *static_cast<zend_class_entry **>(element);
    if (ce->type != ZEND_USER_CLASS || !qb_in_segment(ce->info.user.filename)) {
        qb_engine_class_dtor(element);
        return;
    }
    if (--ce->refcount > 0) return;
    // Values that are all request memory go with it; their counts matter to no one after.
    if (ce->constants_table.nNextFreeElement == QB_USER_VALUES) return;
    for (int i = 0; i < ce->default_properties_count; i++)
        if (ce->default_properties_table[i]) zval_ptr_dtor(&ce->default_properties_table[i]);
    for (int i = 0; i < ce->default_static_members_count; i++)
        if (ce->default_static_members_table[i]) zval_ptr_dtor(&ce->default_static_members_table[i]);
    // The constants' values as zend_hash_destroy would let them go, in the table's order;
    // the buckets stay (some come from a run, see qb_run_alloc).
    for (Bucket *p = ce->constants_table.pListHead; p; p = p->pListNext)
        zval_ptr_dtor(static_cast<zval **>(p->pData));
}

void qb_class_dtor_install(HashTable *class_table) {
    if (class_table->pDestructor == qb_class_table_dtor) return;
    qb_engine_class_dtor = class_table->pDestructor;
    class_table->pDestructor = qb_class_table_dtor;
}

// Before the library can be unloaded: PHP destroys its class table after its modules.
void qb_class_dtor_remove(HashTable *class_table) {
    if (class_table->pDestructor == qb_class_table_dtor) class_table->pDestructor = qb_engine_class_dtor;
}

// ---- declarations ---------------------------------------------------------------------

// A clash is reported as the compiler reports one: at the script's file and at the
// declaration's first line, naming the function or class as it was declared.
static void qb_report_redeclare(const char *format, const char *name, uint32_t line) {
    CG(in_compilation) = 1;
    CG(compiled_filename) = const_cast<char *>(qb_globals.current_filename);
    CG(zend_lineno) = line;
    zend_error(E_ERROR, format, name);
}

// What of a class comes from the run (see qb_run_alloc): nothing unless the class gets
// this file's light destructor, which frees none of its pieces (its file name lies in the
// segment and it goes into the class table that destructor is on), and nothing of a trait
// or of a class using traits, whose binding deletes and replaces methods and properties.
// A class with no interface of its own gets members added only by inheritance from its
// parent, once, and none from any other class: its bucket arrays come from the run too,
// with room for the parent's members, when it has no parent (a class declared at compile
// time without one) or the parent is known now (its own, or the one its delayed
// declaration is bound to at once).
static unsigned qb_class_run(const qb_decl *d, const qb_class *c, const zend_class_entry *delayed_parent) {
    if (CG(class_table)->pDestructor != qb_class_table_dtor || !qb_in_segment(c->filename)) return 0;
    if ((c->ce_flags & ZEND_ACC_TRAIT) == ZEND_ACC_TRAIT || (c->ce_flags & ZEND_ACC_IMPLEMENT_TRAITS)) return 0;
    if (c->num_interfaces == 0 && (c->parent || delayed_parent || !qb_decl_is_runtime(d)))
        return QB_RUN_BUCKETS | QB_RUN_INDEX;
    return QB_RUN_BUCKETS;
}

zend_class_entry *qb_delayed_parent(const zend_op_array *main, zend_uint n) {
    // The instruction before each chained declaration fetches its parent by name; as the
    // executor does, the look-up takes the lower-case name the compiler put in the next
    // literal, with its hash.
    const zend_op *fetch = &main->opcodes[n - 1];
    const zval *name = fetch->op2.zv;
    const zend_literal *key = fetch->op2.literal + 1;
    if (fetch->op2.literal < main->literals || key >= main->literals + main->last_literal ||
        Z_TYPE(key->constant) != IS_STRING ||
        Z_STRLEN(key->constant) + (Z_STRVAL_P(name)[0] == '\\') != Z_STRLEN_P(name))
        key = nullptr;
    zend_class_entry **pce;
    if (zend_lookup_class_ex(Z_STRVAL_P(name), Z_STRLEN_P(name), key, 0, &pce TSRMLS_CC) != SUCCESS)
        return nullptr;
    return *pce;
}

// The parents found for the delayed declarations of the script being restored, by the
// declaration's instruction, kept for its binding right after (qb_bind_delayed_classes);
// nothing runs in between that could declare a class of such a name.
static const zend_op_array *qb_waiting_main;
static struct { zend_uint n; zend_class_entry *parent; } qb_waiting[8];
static uint32_t qb_waiting_count;

void qb_waiting_parents_forget() {
    qb_waiting_main = nullptr;
    qb_waiting_count = 0;
}

zend_class_entry *qb_waiting_parent(const zend_op_array *main, zend_uint n) {
    if (main == qb_waiting_main)
        for (uint32_t i = 0; i < qb_waiting_count; i++)
            if (qb_waiting[i].n == n) return qb_waiting[i].parent;
    return qb_delayed_parent(main, n);
}

// The instruction of `main`'s early-binding chain that binds `d`, a run-time declaration,
// as soon as the script's classes are declared (qb_bind_delayed_classes), or -1.
static zend_uint qb_chained_at(const qb_decl *d, const zend_op_array *main) {
    if (!main || !qb_decl_is_runtime(d)) return (zend_uint)-1;
    for (zend_uint n = main->early_binding; n != (zend_uint)-1; n = main->opcodes[n].result.opline_num) {
        const zval *key = main->opcodes[n].op1.zv;
        if ((uint32_t)Z_STRLEN_P(key) == d->key_len &&
            (Z_STRVAL_P(key) == d->key || memcmp(Z_STRVAL_P(key), d->key, d->key_len) == 0))
            return n;
    }
    return (zend_uint)-1;
}

// The class that chained declaration n is bound to, if declared already; kept for the
// binding.
static zend_class_entry *qb_parent_waiting(const zend_op_array *main, zend_uint n) {
    zend_class_entry *parent = qb_delayed_parent(main, n);
    if (parent && (qb_waiting_main == main || !qb_waiting_main) && qb_waiting_count < 8) {
        qb_waiting_main = main;
        qb_waiting[qb_waiting_count].n = n;
        qb_waiting[qb_waiting_count].parent = parent;
        qb_waiting_count++;
    }
    return parent;
}

void qb_declare_class(const qb_decl *d, const zend_op_array *main) {
    // A run-time declaration's key holds the file's name: hashed once for both look-ups,
    // or not at all where its chained declaration carries the hash, which every look-up
    // of the key by the executor uses.
    zend_uint chained = qb_chained_at(d, main);
    ulong h = chained != (zend_uint)-1 ? Z_HASH_P(main->opcodes[chained].op1.zv)
                                       : zend_inline_hash_func(d->key, d->key_len);
    // A declaration that PHP binds at run time was entered already by an earlier use.
    if (qb_decl_is_runtime(d) && zend_hash_quick_exists(CG(class_table), d->key, d->key_len, h)) return;
    const char *outer_key = qb_restoring_key;
    uint32_t outer_len = qb_restoring_key_len;
    qb_restoring_key = d->key;
    qb_restoring_key_len = d->key_len;
    const qb_class *c = qb_decl_class(d);
    zend_class_entry *parent = !c->parent && chained != (zend_uint)-1 ? qb_parent_waiting(main, chained) : nullptr;
    unsigned run = qb_class_run(d, c, parent);
    zend_class_entry *ce = qb_rebuild_class_in(nullptr, c, run, run ? parent : nullptr);
    qb_restoring_key = outer_key;
    qb_restoring_key_len = outer_len;
    if (zend_hash_quick_add(CG(class_table), d->key, d->key_len, h, &ce, sizeof(ce), nullptr) == FAILURE)
        qb_report_redeclare("Cannot redeclare class %s", ce->name, ce->info.user.line_start);
}

void qb_declare_function(const qb_decl *d) {
    if (qb_decl_is_runtime(d) && zend_hash_exists(CG(function_table), d->key, d->key_len)) return;
    // The table keeps its own copy of the record.
    zend_function body;
    qb_rebuild_body(&body, qb_decl_function(d));
    if (zend_hash_add(CG(function_table), d->key, d->key_len, &body, sizeof(zend_op_array),
                      nullptr) == FAILURE)
        qb_report_redeclare("Cannot redeclare %s()", body.common.function_name,
                            body.op_array.line_start);
}
