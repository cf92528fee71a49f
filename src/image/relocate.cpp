// Relocating an entry read from disk: every pointer inside an image was written as an
// absolute address of the writing process, and is moved by the distance between where
// the entry lies now and where it lay then (its `next` holds that old address). The file
// carries the pointer map the copy pass recorded (a bit per word of the block, set for
// every word that leads into it), so the words to move are known without a walk: each
// listed word must lead inside the block, and is moved. Every instruction's handler is
// set again for the running engine.
//
// A disk file is outside input: a damaged file, or one forged with a valid checksum and a
// map of its own, must be refused before anything follows a pointer out of it. The map
// says which words to move, not what the block holds, so a walk then checks everything
// that the rebuild and the executor follow, reading the moved block: every pointer it
// follows is a word of the map (a pointer word left out of the map, whatever it holds, is
// refused) and lands inside the block with room for what it leads to; the pointers it
// follows are exactly as many as the map lists (so the map moved no word that is not a
// pointer); objects lie apart (a map of the block, a byte per 8 bytes, records what each
// 8 bytes were claimed for, so that no loop can be walked and nothing the loader writes,
// handlers and empty tables, lands in another object or a string); every string ends
// with its zero inside the block; every hash table's list and chains are acyclic and hold
// exactly its buckets; every instruction has a valid opcode, valid operand types,
// operands within the body's literals, temporaries and variables, and jump targets
// within its own instructions; and nothing holds what the copy pass never writes, since
// the compiler never makes it: internal bodies, flags it never sets, a temporary read that
// no instruction writes or a result of another kind than its handler writes, a call
// taking more arguments than are sent, interface slots that nothing fills. The first
// failure ends the walk with 0; the block is then half moved and the caller throws it
// away.
//
// The same walk, with nothing moved and no map, checks an image where it was built (debug
// builds run it after every copy pass).
#include <string.h>

#include "quillbramble.h"
#include "image/image.h"
#include "image/records.h"

extern "C" {
#include "zend_execute.h"
#include "zend_vm.h"
}

// What each 8 bytes of the block (a granule: every object starts on one) have been
// claimed for. The kinds a string may share granules with are those without the bit
// QB_MAP_OBJECTS, so that one test of the OR of a run of granules checks them all.
enum : uint8_t {
    QB_MAP_FREE = 0,
    QB_MAP_STRING = 1,  // part of a string: strings may be shared, objects not
    QB_MAP_KEY = 2,     // the key part of a declaration or of the entry: strings may lie there
    QB_MAP_OBJECTS = 4, // the bit every kind below has
    QB_MAP_OBJECT = 4,  // part of a record, array or PHP structure
    QB_MAP_LISTED = 5,  // first granule of a bucket found on the list of the table being walked
    QB_MAP_CHAINED = 6, // first granule of a bucket found on a chain as well
};

// Bounds on counts that the block does not bound by itself: the rebuilt class allocates
// its interface slots, and the executor its temporaries, from these.
#define QB_MAX_INTERFACES 65536u
#define QB_MAX_TEMPORARIES (1u << 20)
// The flags PHP's compiler sets on what it compiles (zend_compile.c), and so the only ones
// a stored image holds: a function's (its modifiers, the magic-method marks, what
// inheritance at compile time adds, closures, by-reference returns, the executor's
// "ready" mark, interactive code), a class's (abstract, final, interface or trait, and
// the marks of its interfaces, traits and static variables in methods), a property's (its
// static mark, one visibility, and what inheritance at compile time adds). Anything else
// belongs to internal code or to the executor (a trampoline of __call is freed after its
// call, for one), never to a file.
#define QB_USER_FN_FLAGS                                                                     \
    (ZEND_ACC_STATIC | ZEND_ACC_ABSTRACT | ZEND_ACC_FINAL | ZEND_ACC_IMPLEMENTED_ABSTRACT |    \
     ZEND_ACC_INTERACTIVE | ZEND_ACC_PPP_MASK | ZEND_ACC_CHANGED | ZEND_ACC_CTOR | ZEND_ACC_DTOR | \
     ZEND_ACC_CLONE | ZEND_ACC_ALLOW_STATIC | ZEND_ACC_CLOSURE | ZEND_ACC_RETURN_REFERENCE |   \
     ZEND_ACC_DONE_PASS_TWO)
#define QB_USER_CLASS_FLAGS                                                                   \
    (ZEND_ACC_IMPLICIT_ABSTRACT_CLASS | ZEND_ACC_EXPLICIT_ABSTRACT_CLASS | ZEND_ACC_FINAL_CLASS | \
     ZEND_ACC_INTERFACE | ZEND_ACC_TRAIT | ZEND_ACC_IMPLEMENT_INTERFACES | ZEND_ACC_IMPLEMENT_TRAITS | \
     ZEND_HAS_STATIC_IN_METHODS)
#define QB_PROPERTY_FLAGS (ZEND_ACC_STATIC | ZEND_ACC_PPP_MASK | ZEND_ACC_CHANGED)
// Arrays within arrays are walked by recursion: a forged file must not be able to nest
// them deep enough to exhaust the stack. Compiled scripts nest a handful.
#define QB_MAX_NESTING 1000

struct qb_walk {
    char *base;                // where the block lies now
    uint32_t size;
    uint32_t old;              // where its pointers were written for
    uint32_t d;                // base - old, in 32-bit arithmetic
    bool move;                 // false: check only, write nothing
    const uint32_t *pointers;  // the file's pointer map (relocation), or null (in place)
    uint32_t listed;           // words the pointer map moved
    uint32_t followed;         // non-null pointers the walk followed
    uint8_t *map;              // a byte per granule
    Bucket **empty_buckets;    // arBuckets of a table zend_hash has not filled yet
    int depth;                 // tables being walked, one inside the other
    uint32_t interface_slots;  // empty interface slots of the classes
    uint32_t interface_adds;   // ZEND_ADD_INTERFACE instructions of the bodies
};

static const char *qb_reason = "";

const char *qb_relocate_reason() { return qb_reason; }

static bool qb_reject(const char *why) {
    qb_reason = why;
    return false;
}

#define QB_CHECK(cond, why) \
    do {                    \
        if (!(cond)) return qb_reject(why); \
    } while (0)
#define QB_TRY(call) \
    do {             \
        if (!(call)) return false; \
    } while (0)

// ---- Pointers, objects and strings -----------------------------------------------------

#define QB_INLINE inline __attribute__((always_inline))

// A relocated block's pointer word must be one the map listed (and so moved): counted, so
// that the walk can tell at its end that the map listed nothing else.
static QB_INLINE bool qb_listed(qb_walk *w, const void *slot) {
    if (w->pointers) {
        uint32_t k = (uint32_t)((const char *)slot - w->base) >> 2;
        QB_CHECK(w->pointers[k >> 5] & (1u << (k & 31)), "pointer not in the table");
        w->followed++;
    }
    return true;
}

// Takes the pointer in *slot (already moved where the block lies now), checks that it is a
// word of the pointer map and that `len` bytes at it lie inside the block (and, for an
// object, that it starts on an 8-byte boundary, as every object of an image does), and
// gives the address (null for null).
static QB_INLINE bool qb_follow(qb_walk *w, void *slot, uint64_t len, bool object, char **out) {
    uint32_t v;
    memcpy(&v, slot, 4);
    if (v == 0) {
        *out = nullptr;
        return true;
    }
    QB_TRY(qb_listed(w, slot));
    uint32_t off = v - (uint32_t)(uintptr_t)w->base;
    // A word of the map leads inside the block (the map was refused otherwise): only the
    // room after it is left to check. In place, the start is checked too.
    QB_CHECK((w->pointers || off <= w->size) && len <= w->size - off, "pointer outside the block");
    QB_CHECK(!object || off % 8 == 0, "misaligned object");
    *out = w->base + off;
    return true;
}

static QB_INLINE uint32_t qb_offset(const qb_walk *w, const void *p) {
    return (uint32_t)((const char *)p - w->base);
}

// The granules that len bytes at offset off touch.
static QB_INLINE uint32_t qb_granule(uint32_t off) { return off >> 3; }
static QB_INLINE uint32_t qb_granules(uint32_t off, uint32_t len) {
    return len ? ((off + len - 1) >> 3) - (off >> 3) + 1 : 0;
}

// The OR of n granules' kinds, four at a time.
static QB_INLINE uint32_t qb_kinds(const uint8_t *m, uint32_t n) {
    uint32_t acc = 0, i = 0;
    for (; i + 4 <= n; i += 4) {
        uint32_t x;
        memcpy(&x, m + i, 4);
        acc |= x;
    }
    for (; i < n; i++) acc |= m[i];
    return acc | acc >> 8 | acc >> 16 | acc >> 24;
}

// Claims len bytes at p (inside the block) for one object (kind QB_MAP_OBJECT: no other
// object or string may have them) or for a key (QB_MAP_KEY: a key may already have been
// read as a string, since the pool points other names at it).
static QB_INLINE bool qb_claim_as(qb_walk *w, const void *p, uint32_t len, uint8_t kind) {
    uint32_t off = qb_offset(w, p);
    uint8_t *m = w->map + qb_granule(off);
    uint32_t n = qb_granules(off, len);
    const uint32_t refused = kind == QB_MAP_KEY ? (uint8_t)~QB_MAP_STRING : 0xff;
    if (n > 8) {
        QB_CHECK(!(qb_kinds(m, n) & refused), "objects overlap");
        memset(m, kind, n);
        return true;
    }
    // Claimed before the test: a refusal ends the walk and its map.
    uint32_t kinds = 0;
    for (uint32_t i = 0; i < n; i++) {
        kinds |= m[i];
        m[i] = kind;
    }
    QB_CHECK(!(kinds & refused), "objects overlap");
    return true;
}

static QB_INLINE bool qb_claim_object(qb_walk *w, const void *p, uint32_t len) {
    return qb_claim_as(w, p, len, QB_MAP_OBJECT);
}

// Follows a pointer to an object of len bytes and claims it; a null pointer is refused.
static QB_INLINE bool qb_object(qb_walk *w, void *slot, uint64_t len, char **out, const char *what) {
    QB_TRY(qb_follow(w, slot, len, true, out));
    QB_CHECK(*out, what);
    return qb_claim_object(w, *out, (uint32_t)len);
}

// Follows a pointer to an array of count records of rec bytes; null only with no records.
static bool qb_array(qb_walk *w, void *slot, int64_t count, uint32_t rec, char **out) {
    QB_CHECK(count >= 0, "negative count");
    QB_TRY(qb_follow(w, slot, (uint64_t)count * rec, true, out));
    QB_CHECK(*out || count == 0, "missing array");
    if (*out) QB_TRY(qb_claim_object(w, *out, (uint32_t)(count * rec)));
    return true;
}

// Claims a string of len bytes at p: its terminating zero included, unless it is a key
// that PHP hashes by length only (a run-time declaration key has no zero of its own).
// Short strings may be shared, as the pool shares them; a long one is placed anew at
// every use, so its bytes must be fresh.
// Strings are only read, by the rebuild and the executor alike, so sharing bytes with
// other strings or with the keys of the declarations is harmless; an object's bytes are
// not, since the loader writes handlers and empty tables and the cache writes the entry's
// counters. The entry's key shares its first granule with the header's last fields: no
// string may begin before the key.
static QB_INLINE bool qb_claim_string(qb_walk *w, const char *p, uint32_t len, bool terminated = true) {
    QB_CHECK(len >= 1, "empty string");
    QB_CHECK(!terminated || p[len - 1] == 0, "string not terminated");
    uint32_t off = qb_offset(w, p);
    QB_CHECK(off >= QB_ENTRY_HEADER, "string overlaps another object");
    uint8_t *m = w->map + qb_granule(off);
    uint32_t n = qb_granules(off, len);
    // A free granule becomes a string's; a string's or a key's stays as it is. Marked
    // before the test: a refusal ends the walk and its map.
    uint8_t kinds = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint8_t k = m[i];
        kinds |= k;
        m[i] = (uint8_t)(k | (k == QB_MAP_FREE));
    }
    QB_CHECK(!(kinds & QB_MAP_OBJECTS), "string overlaps another object");
    return true;
}

// A string whose length is stored beside it (len counts the terminating zero).
static QB_INLINE bool qb_string(qb_walk *w, void *slot, uint64_t len, bool nullable, bool terminated = true) {
    char *p;
    QB_TRY(qb_follow(w, slot, len, false, &p));
    if (!p) {
        QB_CHECK(nullable, "missing string");
        return true;
    }
    QB_CHECK(len >= 1 && len <= 0xFFFFFFFFu, "bad string length");
    return qb_claim_string(w, p, (uint32_t)len, terminated);
}

// A string that PHP may take for interned once it is used in place: its head in front of
// it (a Bucket, of which PHP reads the hash and the length) holds its hash and length.
// A head may share granules with strings, as strings do, never with an object.
static QB_INLINE bool qb_claim_headed(qb_walk *w, const char *p, uint32_t len) {
    QB_CHECK(qb_offset(w, p) >= QB_ENTRY_HEADER + QB_STRING_HEAD, "string without its head");
    QB_TRY(qb_claim_string(w, p - QB_STRING_HEAD, QB_STRING_HEAD + len));
    // read by bytes: a planted string need not lie on a word boundary
    Bucket head;
    memcpy(&head, p - QB_STRING_HEAD, sizeof head);
    QB_CHECK(head.nKeyLength == len && head.h == zend_inline_hash_func(p, len), "string with a wrong head");
    return true;
}

static QB_INLINE bool qb_headed_string(qb_walk *w, void *slot, uint64_t len) {
    char *p;
    QB_TRY(qb_follow(w, slot, len, false, &p));
    QB_CHECK(p, "missing string");
    QB_CHECK(len >= 1 && len <= 0xFFFFFFFFu, "bad string length");
    return qb_claim_headed(w, p, (uint32_t)len);
}

// A string found by its terminating zero, or null.
static bool qb_cstring(qb_walk *w, void *slot) {
    char *p;
    QB_TRY(qb_follow(w, slot, 1, false, &p));
    if (!p) return true;
    const char *z = (const char *)memchr(p, 0, (size_t)(w->base + w->size - p));
    QB_CHECK(z, "string not terminated");
    return qb_claim_string(w, p, (uint32_t)(z - p) + 1);
}

// ---- Values and tables -----------------------------------------------------------------

enum qb_element_kind { QB_VALUES, QB_BODIES, QB_PROPERTIES };

static bool qb_walk_table(qb_walk *w, HashTable *ht, qb_element_kind kind);
// What a body is to its image: the main code, a declared function, a class's method.
enum qb_role { QB_MAIN, QB_FUNCTION, QB_METHOD };
static bool qb_walk_body(qb_walk *w, void *slot, qb_role role);

static bool qb_walk_value_table(qb_walk *w, zval *z) {
    // The process's global symbol table is kept by address, never moved or followed.
    if (z->value.ht == &EG(symbol_table)) return true;
    char *ht;
    QB_TRY(qb_object(w, &z->value.ht, sizeof(HashTable), &ht, "array value without a table"));
    return qb_walk_table(w, (HashTable *)ht, QB_VALUES);
}

static QB_INLINE bool qb_walk_value(qb_walk *w, zval *z) {
    int t = qb_value_type(z);
    // Compiled code holds no objects or resources; anything above IS_CONSTANT_ARRAY is
    // no type at all.
    QB_CHECK(t <= IS_CONSTANT_ARRAY && t != IS_OBJECT && t != IS_RESOURCE, "bad value type");
    if (qb_value_has_string(t)) {
        // A length of 0 to 2^31 - 1 and its zero: 32 bits are enough.
        QB_CHECK(z->value.str.len >= 0, "negative string length");
        const uint32_t len = (uint32_t)z->value.str.len + 1;
        uint32_t v;
        memcpy(&v, &z->value.str.val, 4);
        QB_CHECK(v, "missing string");
        QB_TRY(qb_listed(w, &z->value.str.val));
        uint32_t off = v - (uint32_t)(uintptr_t)w->base;
        QB_CHECK((w->pointers || off <= w->size) && len <= w->size - off, "pointer outside the block");
        return qb_claim_headed(w, w->base + off, len);
    }
    if (qb_value_has_table(t)) return qb_walk_value_table(w, z);
    return true;
}

// A zval held by pointer: its 16 bytes and what it holds.
static bool qb_walk_value_ref(qb_walk *w, void *slot) {
    char *z;
    QB_TRY(qb_object(w, slot, sizeof(zval), &z, "missing value"));
    return qb_walk_value(w, (zval *)z);
}

// A doc comment: len bytes and a zero, or null with a length of 0.
static bool qb_comment(qb_walk *w, void *slot, int64_t len) {
    QB_CHECK(len >= 0, "negative comment length");
    QB_TRY(qb_string(w, slot, (uint64_t)len + 1, true));
    uint32_t v;
    memcpy(&v, slot, 4);
    QB_CHECK(v || len == 0, "comment length without a comment");
    return true;
}

static bool qb_power_of_two(uint32_t n) { return n && !(n & (n - 1)); }

static bool qb_walk_property(qb_walk *w, void *slot) {
    char *p;
    QB_TRY(qb_object(w, slot, sizeof(zend_property_info), &p, "missing property"));
    zend_property_info *info = (zend_property_info *)p;
    QB_CHECK(info->name_length >= 0, "negative name length");
    QB_TRY(qb_headed_string(w, &info->name, (uint64_t)info->name_length + 1));
    QB_TRY(qb_comment(w, (void *)&info->doc_comment, info->doc_comment_len));
    const zend_uint ppp = info->flags & ZEND_ACC_PPP_MASK;
    QB_CHECK(!(info->flags & ~QB_PROPERTY_FLAGS) && qb_power_of_two(ppp), "property flags the compiler never sets");
    // `ce` is the compiled class's address, never followed.
    return true;
}

static bool qb_walk_table_at_depth(qb_walk *w, HashTable *ht, qb_element_kind kind);

static bool qb_walk_table(qb_walk *w, HashTable *ht, qb_element_kind kind) {
    QB_CHECK(w->depth < QB_MAX_NESTING, "tables nested too deep");
    w->depth++;
    bool ok = qb_walk_table_at_depth(w, ht, kind);
    w->depth--;
    return ok;
}

static bool qb_walk_table_at_depth(qb_walk *w, HashTable *ht, qb_element_kind kind) {
    // Rebuilding gives every table a bucket array of nTableSize slots.
    QB_CHECK(qb_power_of_two(ht->nTableSize) && ht->nTableSize <= w->size / 4, "bad table size");
    if (ht->nNumOfElements == 0) {
        // Kept as compiled and never followed here.
        // A table of values may be used in place (an array literal), so it must read as a
        // table zend_hash never filled: no list, and the engine's shared empty bucket
        // array. Its arBuckets is the writing process's; a moved block takes this
        // process's, so that a lookup in it reads the empty slot and nothing else.
        QB_CHECK(!ht->pListHead && !ht->pListTail && !ht->pInternalPointer, "empty table with a list");
        // None of its words is a pointer the map may move.
        if (kind != QB_VALUES) return true;
        if (w->move) {
            ht->arBuckets = w->empty_buckets;
            ht->nTableMask = 0;
            return true;
        }
        QB_CHECK(ht->nTableMask == 0 && ht->arBuckets == w->empty_buckets, "empty table with buckets");
        return true;
    }
    QB_CHECK(ht->nTableMask == ht->nTableSize - 1, "bad table mask");
    QB_CHECK(ht->nNumOfElements <= w->size / sizeof(Bucket), "too many elements");
    QB_CHECK(ht->pDestructor == NULL, "stored table destructor");

    char *slots;
    QB_TRY(qb_object(w, &ht->arBuckets, (uint64_t)ht->nTableSize * 4, &slots, "table without buckets"));

    // The list: every bucket once, each pointing back at the one before.
    char *head, *tail;
    QB_TRY(qb_follow(w, &ht->pListHead, sizeof(Bucket), true, &head));
    QB_TRY(qb_follow(w, &ht->pListTail, sizeof(Bucket), true, &tail));
    uint32_t count = 0;
    Bucket *prev = nullptr;
    for (Bucket *b = (Bucket *)head; b; b = b->pListNext) {
        QB_CHECK(++count <= ht->nNumOfElements, "table list longer than its count");
        // A bucket and, right behind it, its key's bytes.
        QB_CHECK(b->nKeyLength <= w->size - qb_offset(w, b) - sizeof(Bucket), "key outside the block");
        QB_TRY(qb_claim_object(w, b, sizeof(Bucket) + b->nKeyLength));
        w->map[qb_granule(qb_offset(w, b))] = QB_MAP_LISTED;
        char *next, *last;
        QB_TRY(qb_follow(w, &b->pListNext, sizeof(Bucket), true, &next));
        QB_TRY(qb_follow(w, &b->pListLast, sizeof(Bucket), true, &last));
        QB_CHECK((Bucket *)last == prev, "broken table list");
        prev = b;
    }
    QB_CHECK(count == ht->nNumOfElements, "table list shorter than its count");
    QB_CHECK((Bucket *)tail == prev, "broken table list");

    // The chains: each bucket of the list on exactly one chain, the one its hash selects.
    Bucket **chains = (Bucket **)slots;
    uint32_t chained = 0;
    for (uint32_t i = 0; i < ht->nTableSize; i++) {
        char *p;
        QB_TRY(qb_follow(w, &chains[i], sizeof(Bucket), true, &p));
        Bucket *before = nullptr;
        for (Bucket *b = (Bucket *)p; b; b = b->pNext) {
            uint8_t *mark = &w->map[qb_granule(qb_offset(w, b))];
            QB_CHECK(*mark == QB_MAP_LISTED, "chain leaves its table or loops");
            *mark = QB_MAP_CHAINED;
            chained++;
            QB_CHECK((b->h & ht->nTableMask) == i, "bucket on the wrong chain");
            char *next, *last;
            QB_TRY(qb_follow(w, &b->pNext, sizeof(Bucket), true, &next));
            QB_TRY(qb_follow(w, &b->pLast, sizeof(Bucket), true, &last));
            QB_CHECK((Bucket *)last == before, "broken chain");
            before = b;
        }
    }
    QB_CHECK(chained == count, "bucket on no chain");

    // Keys and elements, after the whole table has been checked.
    for (Bucket *b = (Bucket *)head; b; b = b->pListNext) {
        if (b->nKeyLength) {
            // The bucket is the head PHP reads an interned key's hash in.
            char *key;
            QB_TRY(qb_follow(w, &b->arKey, b->nKeyLength, false, &key));
            QB_CHECK(key == (char *)(b + 1), "key not behind its bucket");
            QB_CHECK(key[b->nKeyLength - 1] == 0, "string not terminated");
            QB_CHECK(b->h == zend_inline_hash_func(key, b->nKeyLength), "key of another hash");
        } else {
            // An integer key: arKey marks where its bytes would begin.
            char *p;
            QB_TRY(qb_follow(w, &b->arKey, 0, false, &p));
        }
        if (kind == QB_VALUES) {
            // A zval pointer in pDataPtr, with pData pointing at that word.
            char *data;
            QB_TRY(qb_follow(w, &b->pData, 4, false, &data));
            QB_CHECK(b->pDataPtr && data == (char *)&b->pDataPtr, "value held by value");
            QB_TRY(qb_walk_value_ref(w, &b->pDataPtr));
        } else {
            QB_CHECK(!b->pDataPtr, "record held by pointer");
            if (kind == QB_BODIES)
                QB_TRY(qb_walk_body(w, &b->pData, QB_METHOD));
            else
                QB_TRY(qb_walk_property(w, &b->pData));
        }
    }
    // The executor may walk a table used in place from its internal pointer.
    char *internal;
    QB_TRY(qb_follow(w, &ht->pInternalPointer, sizeof(Bucket), true, &internal));
    QB_CHECK(internal == head, "bad internal pointer");
    return true;
}

// ---- Instructions ----------------------------------------------------------------------
//
// The walk reads every instruction of every body, so this part is driven by tables: an
// operand type's code, an opcode's facts, and the handler the engine gives an opcode for
// each pair of operand types. Only a constant operand and the few opcodes with numbered
// jumps or records take a path of their own.

// The operand types the executor's dispatch knows, each with a code of its own (the
// columns of the handler table); QB_TYPE_BAD for any other. 0 reads as unused: the
// compiler leaves some operands it never sets (ZEND_BIND_TRAITS's second) at 0.
enum : uint8_t { QB_TYPE_CODES = 6, QB_TYPE_BAD = 0xff };
static constexpr zend_uchar qb_type_of_code[QB_TYPE_CODES] = {0, IS_CONST, IS_TMP_VAR, IS_VAR, IS_UNUSED, IS_CV};

struct qb_type_table {
    uint8_t code[256];
    constexpr qb_type_table() : code() {
        for (int t = 0; t < 256; t++) code[t] = QB_TYPE_BAD;
        for (int c = 0; c < QB_TYPE_CODES; c++) code[qb_type_of_code[c]] = (uint8_t)c;
    }
};
static constexpr qb_type_table qb_types;

// What an opcode asks of the walk beyond its operands.
enum : uint8_t {
    QB_OP_JUMP1 = 1,      // op1 holds a jump target as an address (qb_jump_operand)
    QB_OP_JUMP2 = 2,      // op2 does
    QB_OP_NUMBERED = 4,   // jumps or records held as numbers (the switch in qb_walk_numbered)
    QB_OP_DATA = 8,       // may read the ZEND_OP_DATA after it (qb_reads_op_data)
    QB_OP_CONST_USE = 16, // a constant operand is read beyond its own literal (qb_const_use_of)
};

static constexpr bool qb_has_numbered(zend_uchar opcode) {
    switch (opcode) {
    case ZEND_JMPZNZ: case ZEND_FE_RESET: case ZEND_FE_FETCH: case ZEND_NEW: case ZEND_CATCH:
    case ZEND_BRK: case ZEND_CONT: case ZEND_GOTO: case ZEND_RECV: case ZEND_RECV_INIT:
    case ZEND_FETCH_CLASS: case ZEND_DECLARE_INHERITED_CLASS: case ZEND_DECLARE_INHERITED_CLASS_DELAYED:
    case ZEND_DO_FCALL: case ZEND_DO_FCALL_BY_NAME: case ZEND_NOP:
        return true;
    default:
        return false;
    }
}

static constexpr bool qb_assign_op(zend_uchar opcode) {
    switch (opcode) {
    case ZEND_ASSIGN_ADD: case ZEND_ASSIGN_SUB: case ZEND_ASSIGN_MUL: case ZEND_ASSIGN_DIV:
    case ZEND_ASSIGN_MOD: case ZEND_ASSIGN_SL: case ZEND_ASSIGN_SR: case ZEND_ASSIGN_CONCAT:
    case ZEND_ASSIGN_BW_OR: case ZEND_ASSIGN_BW_AND: case ZEND_ASSIGN_BW_XOR:
        return true;
    default:
        return false;
    }
}

static constexpr bool qb_may_read_op_data(zend_uchar opcode) {
    return opcode == ZEND_ASSIGN_OBJ || opcode == ZEND_ASSIGN_DIM || opcode == ZEND_FE_FETCH ||
           qb_assign_op(opcode);
}


// How the executor reads a constant operand beyond its own literal: `extra` literals that
// follow it (lower-case and namespaced forms of a name) and the run-time cache slots it
// uses (1: one pointer, 2: a class and a pointer; 0: none). A name is read as a string
// with its slot, whatever it holds; a property name (`property`) only when it is a string,
// for the object handlers take any other value through a converted copy, without the
// literal.
struct qb_const_use {
    int extra;
    int cache;
    bool property;
};

static constexpr qb_const_use qb_const_use_of(const zend_op *o, int operand) {
    switch (o->opcode) {
    case ZEND_FETCH_R: case ZEND_FETCH_W: case ZEND_FETCH_RW: case ZEND_FETCH_IS:
    case ZEND_FETCH_FUNC_ARG: case ZEND_FETCH_UNSET: case ZEND_UNSET_VAR: case ZEND_ISSET_ISEMPTY_VAR:
        // op2 names the class of a static property, op1 the property
        if (o->op2_type != IS_CONST) return {0, 0};
        return operand == 2 ? qb_const_use{1, 1} : qb_const_use{0, 2};
    case ZEND_FETCH_CLASS: case ZEND_INIT_FCALL_BY_NAME: case ZEND_ADD_INTERFACE: case ZEND_ADD_TRAIT:
        return operand == 2 ? qb_const_use{1, 1} : qb_const_use{0, 0};
    case ZEND_INIT_NS_FCALL_BY_NAME:
        return operand == 2 ? qb_const_use{2, 1} : qb_const_use{0, 0};
    case ZEND_INIT_METHOD_CALL:
        return operand == 2 ? qb_const_use{1, 2} : qb_const_use{0, 0};
    case ZEND_INIT_STATIC_METHOD_CALL:
        // the method's slot holds a class too unless the class is named by a constant
        if (operand == 1) return {1, 1};
        return o->op1_type == IS_CONST ? qb_const_use{1, 1} : qb_const_use{1, 2};
    case ZEND_CATCH:
        return operand == 1 ? qb_const_use{1, 1} : qb_const_use{0, 0};
    case ZEND_DO_FCALL:
        return operand == 1 ? qb_const_use{0, 1} : qb_const_use{0, 0};
    case ZEND_FETCH_CONSTANT:
        if (operand == 1) return {1, 1};
        if (o->op1_type == IS_CONST) return {0, 1};
        if (o->op1_type != IS_UNUSED) return {0, 2};
        // a plain constant: its lower-case form, and two namespaced forms when unqualified
        // inside a namespace
        if ((o->extended_value & (IS_CONSTANT_IN_NAMESPACE | IS_CONSTANT_UNQUALIFIED)) ==
            (IS_CONSTANT_IN_NAMESPACE | IS_CONSTANT_UNQUALIFIED))
            return {4, 1};
        return {2, 1};
    case ZEND_FETCH_OBJ_R: case ZEND_FETCH_OBJ_W: case ZEND_FETCH_OBJ_RW: case ZEND_FETCH_OBJ_IS:
    case ZEND_FETCH_OBJ_FUNC_ARG: case ZEND_FETCH_OBJ_UNSET: case ZEND_ASSIGN_OBJ:
    case ZEND_PRE_INC_OBJ: case ZEND_PRE_DEC_OBJ: case ZEND_POST_INC_OBJ: case ZEND_POST_DEC_OBJ:
    case ZEND_ISSET_ISEMPTY_PROP_OBJ: case ZEND_UNSET_OBJ:
        // a property name: the class and the property's description
        return operand == 2 ? qb_const_use{0, 2, true} : qb_const_use{0, 0};
    case ZEND_ASSIGN_ADD: case ZEND_ASSIGN_SUB: case ZEND_ASSIGN_MUL: case ZEND_ASSIGN_DIV:
    case ZEND_ASSIGN_MOD: case ZEND_ASSIGN_SL: case ZEND_ASSIGN_SR: case ZEND_ASSIGN_CONCAT:
    case ZEND_ASSIGN_BW_OR: case ZEND_ASSIGN_BW_AND: case ZEND_ASSIGN_BW_XOR:
        return operand == 2 && o->extended_value == ZEND_ASSIGN_OBJ ? qb_const_use{0, 2, true} : qb_const_use{0, 0};
    default:
        return {0, 0};
    }
}

// Whether qb_const_use_of asks more of a constant operand of this opcode than its own
// literal and a cache slot if it has one, for some operand types and extended value.
static constexpr bool qb_has_const_use(zend_uchar opcode) {
    const zend_uchar types[] = {IS_CONST, IS_TMP_VAR, IS_VAR, IS_UNUSED, IS_CV};
    const zend_uint extended[] = {0, ZEND_ASSIGN_OBJ, ZEND_ASSIGN_DIM};
    for (zend_uchar t1 : types)
        for (zend_uchar t2 : types)
            for (zend_uint e : extended)
                for (int operand = 1; operand <= 2; operand++) {
                    zend_op o{};
                    o.opcode = opcode;
                    o.op1_type = t1;
                    o.op2_type = t2;
                    o.extended_value = e;
                    qb_const_use use = qb_const_use_of(&o, operand);
                    if (use.extra || use.cache || use.property) return true;
                }
    return false;
}

struct qb_op_table {
    uint8_t flags[256];
    constexpr qb_op_table() : flags() {
        for (int op = 0; op <= ZEND_JMP_SET_VAR; op++) {
            int jump = qb_jump_operand((zend_uchar)op);
            flags[op] = (uint8_t)((jump == 1 ? QB_OP_JUMP1 : 0) | (jump == 2 ? QB_OP_JUMP2 : 0) |
                                  (qb_has_numbered((zend_uchar)op) ? QB_OP_NUMBERED : 0) |
                                  (qb_may_read_op_data((zend_uchar)op) ? QB_OP_DATA : 0) |
                                  (qb_has_const_use((zend_uchar)op) ? QB_OP_CONST_USE : 0));
        }
    }
};
static constexpr qb_op_table qb_ops;

// The instructions that read the one after them (an ZEND_OP_DATA) and step over it.
static bool qb_reads_op_data(const zend_op *o) {
    if (qb_assign_op(o->opcode))
        return o->extended_value == ZEND_ASSIGN_OBJ || o->extended_value == ZEND_ASSIGN_DIM;
    return qb_may_read_op_data(o->opcode);
}

// The instructions after which execution never falls through to the next one: a body must
// end with one, or the executor would run past its last instruction.
static bool qb_ends_flow(zend_uchar opcode) {
    switch (opcode) {
    case ZEND_RETURN: case ZEND_RETURN_BY_REF: case ZEND_JMP: case ZEND_GOTO:
    case ZEND_HANDLE_EXCEPTION: case ZEND_EXIT: case ZEND_THROW:
        return true;
    default:
        return false;
    }
}

// ---- The engine's handlers -------------------------------------------------------------
//
// The handler of an instruction depends on its opcode and the codes of its two operand
// types only, through the engine's own table; zend_vm_set_opcode_handler is that lookup.
// It is asked for every opcode and pair of operand types (159 rows of 36) by the first
// walk of a process, and its answers kept here. An extension that installs or removes a
// user opcode handler changes the engine's answers for that opcode, so each walk first
// compares the user handlers with the ones the table was asked under, and asks again if
// one differs.
static opcode_handler_t qb_handler_rows[ZEND_JMP_SET_VAR + 1][QB_TYPE_CODES * QB_TYPE_CODES];
static user_opcode_handler_t qb_handler_users[ZEND_JMP_SET_VAR + 1];
static opcode_handler_t qb_null_handler;
static bool qb_handlers_known;

static void qb_handlers_check() {
    bool same = qb_handlers_known;
    for (int op = 0; op <= ZEND_JMP_SET_VAR; op++) {
        user_opcode_handler_t h = zend_get_user_opcode_handler((zend_uchar)op);
        if (h != qb_handler_users[op]) same = false;
        qb_handler_users[op] = h;
    }
    if (same) return;
    // The engine's answer to "no such instruction", asked the same way every time rather
    // than assumed.
    zend_op none;
    memset(&none, 0, sizeof none);
    none.opcode = ZEND_OP_DATA;
    none.op1_type = none.op2_type = IS_UNUSED;
    zend_vm_set_opcode_handler(&none);
    qb_null_handler = none.handler;
    zend_op probe;
    memset(&probe, 0, sizeof probe);
    for (int op = 0; op <= ZEND_JMP_SET_VAR; op++) {
        probe.opcode = (zend_uchar)op;
        for (int a = 0; a < QB_TYPE_CODES; a++)
            for (int b = 0; b < QB_TYPE_CODES; b++) {
                probe.op1_type = qb_type_of_code[a];
                probe.op2_type = qb_type_of_code[b];
                zend_vm_set_opcode_handler(&probe);
                qb_handler_rows[op][a * QB_TYPE_CODES + b] = probe.handler;
            }
    }
    qb_handlers_known = true;
}

struct qb_code {
    qb_body *b;
    zend_op *ops;
    zend_literal *lits;
    uint32_t ops_bytes;    // last × sizeof(zend_op)
    uint32_t lits_bytes;   // last_literal × sizeof(zend_literal)
    uint32_t temps_bytes;  // T × sizeof(temp_variable)
    // What the body's instructions write into each temporary: bit 1 a value (IS_TMP_VAR),
    // bit 2 a variable (IS_VAR), so that the one reads what the other wrote nowhere
    const uint8_t *written;
    uint32_t sends;        // instructions that send an argument
};

// A constant operand leads to a literal of this body, and whatever the executor reads
// beyond it (further literals, cache slots) lies within the body's counts. The pointer
// must be a word of the map; that it lands on a literal of this body (an array inside the
// block) is all the bounds it needs.
static bool qb_walk_const(qb_walk *w, const qb_code *c, zend_op *o, znode_op *op, int operand) {
    const qb_body *b = c->b;
    QB_CHECK(operand != 3, "constant result");
    uint32_t v;
    memcpy(&v, &op->literal, 4);
    QB_CHECK(v && c->lits, "constant without a literal");
    QB_TRY(qb_listed(w, &op->literal));
    uint32_t at = v - (uint32_t)(uintptr_t)c->lits;
    QB_CHECK(at < c->lits_bytes && at % sizeof(zend_literal) == 0, "literal out of range");
    uint32_t k = at / sizeof(zend_literal);
    if (!(qb_ops.flags[o->opcode] & QB_OP_CONST_USE)) {
        zend_uint slot = c->lits[k].cache_slot;
        QB_CHECK(slot == (zend_uint)-1 || (uint64_t)slot + 1 <= (uint32_t)b->last_cache_slot,
                 "cache slot out of range");
        return true;
    }
    qb_const_use use = qb_const_use_of(o, operand);
    QB_CHECK(k + (uint32_t)use.extra < (uint32_t)b->last_literal, "literal out of range");
    if (use.property && Z_TYPE(c->lits[k].constant) != IS_STRING) use.cache = 0;
    // A name is read as a string through its cache slot. A run-time constant such as
    // __CLASS__ inside a trait carries its name as IS_CONSTANT, with the same payload.
    for (int i = 0; use.cache && !use.property && i <= use.extra; i++) {
        int lt = Z_TYPE(c->lits[k + i].constant) & IS_CONSTANT_TYPE_MASK;
        QB_CHECK(lt == IS_STRING || lt == IS_CONSTANT, "name literal is not a string");
    }
    zend_uint slot = c->lits[k].cache_slot;
    if (use.cache) {
        QB_CHECK(slot != (zend_uint)-1 && (uint64_t)slot + use.cache <= (uint32_t)b->last_cache_slot,
                 "cache slot out of range");
    } else if (slot != (zend_uint)-1) {
        QB_CHECK((uint64_t)slot + 1 <= (uint32_t)b->last_cache_slot, "cache slot out of range");
    }
    return true;
}

// One operand of type code `code`: a temporary or variable lies within T, a compiled
// variable within last_var, a constant is checked out of line. IS_UNUSED (and 0) is a
// number whose meaning depends on the opcode.
static QB_INLINE bool qb_walk_operand(qb_walk *w, const qb_code *c, zend_op *o, znode_op *op, uint8_t code,
                                      int operand) {
    switch (code) {
    case 1:  // IS_CONST
        return qb_walk_const(w, c, o, op, operand);
    case 2:  // IS_TMP_VAR
    case 3:  // IS_VAR
        QB_CHECK(op->var < c->temps_bytes && op->var % sizeof(temp_variable) == 0, "temporary out of range");
        // A variable that nothing writes as a variable is whatever the executor's stack
        // held before, taken for pointers. (A value is left alone: the optimizer leaves
        // one unwritten where it drops a `print ''` whose result a list() reads,
        // Zend/tests/list_003.phpt, in a slot it gives a variable elsewhere.)
        QB_CHECK(operand == 3 || code != 3 || (c->written[op->var / sizeof(temp_variable)] & 2),
                 "temporary read but never written");
        return true;
    case 5:  // IS_CV
        QB_CHECK(op->var < (uint32_t)c->b->last_var, "variable out of range");
        return true;
    default:
        return true;
    }
}

// A jump held as an address: it must be a word of the map and lead to an instruction of
// the same body (an array inside the block).
static QB_INLINE bool qb_walk_jump(qb_walk *w, const qb_code *c, znode_op *op) {
    uint32_t v;
    memcpy(&v, &op->jmp_addr, 4);
    QB_CHECK(v, "jump out of range");
    QB_TRY(qb_listed(w, &op->jmp_addr));
    uint32_t at = v - (uint32_t)(uintptr_t)c->ops;
    QB_CHECK(at < c->ops_bytes && at % sizeof(zend_op) == 0, "jump out of range");
    return true;
}

// Jumps and references the executor follows as instruction or record numbers.
static bool qb_walk_numbered(const qb_code *c, const zend_op *o) {
    const qb_body *b = c->b;
    switch (o->opcode) {
    case ZEND_JMPZNZ:
        QB_CHECK(o->op2.opline_num < b->last && o->extended_value < b->last, "jump out of range");
        break;
    case ZEND_FE_RESET: case ZEND_FE_FETCH: case ZEND_NEW:
        QB_CHECK(o->op2.opline_num < b->last, "jump out of range");
        break;
    case ZEND_CATCH:
        QB_CHECK(o->extended_value < b->last, "jump out of range");
        break;
    case ZEND_BRK: case ZEND_CONT:
        QB_CHECK((int)o->op1.opline_num >= -1 && (int)o->op1.opline_num < b->last_brk_cont,
                 "loop out of range");
        break;
    case ZEND_GOTO:
        QB_CHECK((int)o->extended_value >= -1 && (int)o->extended_value < b->last_brk_cont,
                 "loop out of range");
        break;
    case ZEND_RECV: case ZEND_RECV_INIT:
        QB_CHECK(o->op1.num >= 1 && o->op1.num <= b->num_args, "argument out of range");
        break;
    case ZEND_FETCH_CLASS:
        // Without a name the class is self, parent or static; any other kind would be
        // looked up by a name that is not there.
        if (o->op2_type == IS_UNUSED) {
            const zend_uint kind = o->extended_value & ZEND_FETCH_CLASS_MASK;
            QB_CHECK(kind == ZEND_FETCH_CLASS_SELF || kind == ZEND_FETCH_CLASS_PARENT ||
                         kind == ZEND_FETCH_CLASS_STATIC,
                     "bad class fetch");
        }
        break;
    case ZEND_DECLARE_INHERITED_CLASS: case ZEND_DECLARE_INHERITED_CLASS_DELAYED:
        // the parent class comes from the variable its fetch filled
        QB_CHECK(o->extended_value < c->temps_bytes && o->extended_value % sizeof(temp_variable) == 0,
                 "temporary out of range");
        QB_CHECK(c->written[o->extended_value / sizeof(temp_variable)] & 2, "temporary read but never written");
        break;
    case ZEND_DO_FCALL: case ZEND_DO_FCALL_BY_NAME:
        // the arguments a call takes from the executor's stack were sent there
        QB_CHECK(o->extended_value <= c->sends, "more arguments than were sent");
        break;
    case ZEND_NOP:
        // what the compiler turns into nothing keeps no operands
        QB_CHECK(o->op1_type == IS_UNUSED && o->op2_type == IS_UNUSED && o->result_type == IS_UNUSED,
                 "no instruction with operands");
        break;

    default:
        break;
    }
    return true;
}

// One instruction: a valid opcode, valid operand types, each operand within the body, the
// numbered jumps and records within their arrays, the data an assignment reads after it,
// and a handler the engine has for these operand types, which a moved block takes.
static QB_INLINE bool qb_walk_op(qb_walk *w, const qb_code *c, zend_uint i) {
    zend_op *o = &c->ops[i];
    const zend_uchar opcode = o->opcode;
    QB_CHECK(opcode <= ZEND_JMP_SET_VAR, "bad opcode");
    const uint8_t c1 = qb_types.code[o->op1_type], c2 = qb_types.code[o->op2_type];
    const uint8_t cr = qb_types.code[o->result_type & ~EXT_TYPE_UNUSED];
    // Every code is below 8: one test for the three.
    QB_CHECK(!((c1 | c2 | cr) & 0x80), "bad operand type");
    const uint8_t flags = qb_ops.flags[opcode];

    if (flags & QB_OP_JUMP1) {
        QB_CHECK(o->op1_type == IS_UNUSED, "jump operand with a type");
        QB_TRY(qb_walk_jump(w, c, &o->op1));
    } else {
        QB_TRY(qb_walk_operand(w, c, o, &o->op1, c1, 1));
    }
    if (flags & QB_OP_JUMP2) {
        QB_CHECK(o->op2_type == IS_UNUSED, "jump operand with a type");
        QB_TRY(qb_walk_jump(w, c, &o->op2));
    } else {
        QB_TRY(qb_walk_operand(w, c, o, &o->op2, c2, 2));
    }
    QB_TRY(qb_walk_operand(w, c, o, &o->result, cr, 3));

    if (flags & QB_OP_NUMBERED) QB_TRY(qb_walk_numbered(c, o));
    if ((flags & QB_OP_DATA) && qb_reads_op_data(o))
        QB_CHECK(i + 1 < c->b->last && c->ops[i + 1].opcode == ZEND_OP_DATA, "missing operand data");

    // The data that rides after an assignment is never executed.
    opcode_handler_t h = qb_handler_rows[opcode][c1 * QB_TYPE_CODES + c2];
    QB_CHECK(h != qb_null_handler || opcode == ZEND_OP_DATA, "no such instruction");
    if (w->move) o->handler = h;
    return true;
}

// The compiler's chain of delayed class declarations, which the restored main body hands
// to zend_do_delayed_early_binding: each link names a declaration whose predecessor holds
// the parent's name.
static bool qb_walk_early_binding(const qb_code *c) {
    const qb_body *b = c->b;
    zend_uint n = b->early_binding;
    for (zend_uint steps = 0; n != (zend_uint)-1; steps++) {
        QB_CHECK(steps < b->last && n >= 1 && n < b->last, "bad early binding");
        const zend_op *decl = &c->ops[n], *fetch = &c->ops[n - 1];
        QB_CHECK(decl->op1_type == IS_CONST && decl->op2_type == IS_CONST && fetch->op2_type == IS_CONST,
                 "bad early binding");
        QB_CHECK(Z_TYPE_P(decl->op1.zv) == IS_STRING && Z_TYPE_P(decl->op2.zv) == IS_STRING &&
                     Z_TYPE_P(fetch->op2.zv) == IS_STRING,
                 "bad early binding");
        n = decl->result.opline_num;
    }
    return true;
}

// Instructions whose handlers write no result: the compiler leaves theirs unused, and a
// result named there would pass for a temporary that something writes.
static constexpr bool qb_writes_no_result(zend_uchar opcode) {
    switch (opcode) {
    case ZEND_NOP: case ZEND_JMP: case ZEND_JMPZ: case ZEND_JMPNZ: case ZEND_JMPZNZ: case ZEND_ECHO:
    case ZEND_RETURN: case ZEND_RETURN_BY_REF: case ZEND_EXIT: case ZEND_FREE: case ZEND_SWITCH_FREE:
    case ZEND_BRK: case ZEND_CONT: case ZEND_GOTO: case ZEND_EXT_STMT: case ZEND_EXT_NOP: case ZEND_TICKS:
    case ZEND_SEND_VAL: case ZEND_SEND_VAR: case ZEND_SEND_REF: case ZEND_SEND_VAR_NO_REF:
    case ZEND_THROW: case ZEND_HANDLE_EXCEPTION:
        return true;
    default:
        return false;
    }
}

// The kind of result an instruction's handler writes, where the compiler gives it only
// one: a value (arithmetic, comparisons, casts, strings and arrays being built) or a
// variable (fetches, calls, assignments, new objects, fetched classes); 0 where it
// depends or is none.
static constexpr int qb_result_kind(zend_uchar opcode) {
    if (opcode >= ZEND_ADD && opcode <= ZEND_QM_ASSIGN) return IS_TMP_VAR;
    if (opcode >= ZEND_FETCH_R && opcode <= ZEND_FETCH_DIM_TMP_VAR) return IS_VAR;
    switch (opcode) {
    case ZEND_JMPZ_EX: case ZEND_JMPNZ_EX: case ZEND_BOOL: case ZEND_INIT_STRING: case ZEND_ADD_CHAR:
    case ZEND_ADD_STRING: case ZEND_ADD_VAR: case ZEND_BEGIN_SILENCE: case ZEND_INIT_ARRAY:
    case ZEND_ADD_ARRAY_ELEMENT:
        return IS_TMP_VAR;
    case ZEND_ASSIGN: case ZEND_ASSIGN_REF: case ZEND_DO_FCALL: case ZEND_DO_FCALL_BY_NAME: case ZEND_NEW:
    case ZEND_FETCH_CLASS: case ZEND_QM_ASSIGN_VAR: case ZEND_JMP_SET_VAR: case ZEND_FE_RESET: case ZEND_FE_FETCH:
        return IS_VAR;
    default:
        return 0;
    }
}

// The first pass over a body's instructions asks one byte of each opcode.
enum : uint8_t {
    QB_PRE_NO_RESULT = 1,   // qb_writes_no_result
    QB_PRE_TMP_RESULT = 2,  // qb_result_kind: a value
    QB_PRE_VAR_RESULT = 4,  // qb_result_kind: a variable
    QB_PRE_SEND = 8,        // sends an argument
    QB_PRE_INTERFACE = 16,  // ZEND_ADD_INTERFACE
};
struct qb_pre_table {
    uint8_t flags[256];
    constexpr qb_pre_table() : flags() {
        for (int op = 0; op < 256; op++) {
            const zend_uchar o = (zend_uchar)op;
            const int kind = qb_result_kind(o);
            flags[op] = (uint8_t)((qb_writes_no_result(o) ? QB_PRE_NO_RESULT : 0) |
                                  (kind == IS_TMP_VAR ? QB_PRE_TMP_RESULT : 0) | (kind == IS_VAR ? QB_PRE_VAR_RESULT : 0) |
                                  (o == ZEND_SEND_VAL || o == ZEND_SEND_VAR || o == ZEND_SEND_REF ||
                                           o == ZEND_SEND_VAR_NO_REF
                                       ? QB_PRE_SEND
                                       : 0) |
                                  (o == ZEND_ADD_INTERFACE ? QB_PRE_INTERFACE : 0));
        }
    }
};
static constexpr qb_pre_table qb_pre;

// What the instructions write, then each instruction, then how the body ends and the
// chain of its delayed declarations.
static bool qb_walk_code(qb_walk *w, qb_body *b, zend_op *ops, zend_literal *lits) {
    uint8_t few[256];
    uint8_t *written = b->T <= sizeof few ? few : (uint8_t *)emalloc(b->T);
    memset(written, 0, b->T);
    qb_code c = {b, ops, lits, b->last * (uint32_t)sizeof(zend_op),
                 (uint32_t)b->last_literal * (uint32_t)sizeof(zend_literal), b->T * (uint32_t)sizeof(temp_variable),
                 written, 0};
    bool ok = true;
    for (zend_uint i = 0; i < b->last; i++) {
        const zend_op *o = &ops[i];
        const uint8_t f = qb_pre.flags[o->opcode];
        const int t = o->result_type & ~EXT_TYPE_UNUSED;
        if (t == IS_TMP_VAR || t == IS_VAR) {
            const uint8_t other = t == IS_TMP_VAR ? QB_PRE_VAR_RESULT : QB_PRE_TMP_RESULT;
            if (f & (QB_PRE_NO_RESULT | other)) {
                ok = qb_reject(f & QB_PRE_NO_RESULT ? "result of an instruction that writes none"
                                                    : "result of another kind than its instruction writes");
                break;
            }
            // (a foreach's data names where its fetch writes the key as its result)
            if (o->result.var < c.temps_bytes) written[o->result.var / sizeof(temp_variable)] |= t == IS_TMP_VAR ? 1 : 2;
        } else if (t != IS_UNUSED && t != 0 && (f & (QB_PRE_NO_RESULT | QB_PRE_TMP_RESULT | QB_PRE_VAR_RESULT))) {
            // a constant or a compiled variable where the handler writes a temporary, or none
            ok = qb_reject(f & QB_PRE_NO_RESULT ? "result of an instruction that writes none"
                                                : "result of another kind than its instruction writes");
            break;
        }
        // An assignment to an element or a property keeps the element's address in a
        // variable that its data names as op2.
        if (o->opcode == ZEND_OP_DATA && o->op2_type == IS_VAR && o->op2.var < c.temps_bytes)
            written[o->op2.var / sizeof(temp_variable)] |= 2;
        if (f & QB_PRE_SEND) {
            // sent to a function known when compiled, or to one found by name (with the
            // by-reference flags of a send that may not take a reference)
            const zend_uint e = o->extended_value;
            const bool sound = o->opcode == ZEND_SEND_VAR_NO_REF
                                   ? !(e & ~(zend_uint)(ZEND_ARG_SEND_BY_REF | ZEND_ARG_COMPILE_TIME_BOUND |
                                                        ZEND_ARG_SEND_FUNCTION | ZEND_ARG_SEND_SILENT))
                                   : e == ZEND_DO_FCALL || e == ZEND_DO_FCALL_BY_NAME;
            if (!sound) {
                ok = qb_reject("bad argument send");
                break;
            }
            c.sends++;
        }
        if (f & QB_PRE_INTERFACE) w->interface_adds++;
    }
    for (zend_uint i = 0; ok && i < b->last; i++) ok = qb_walk_op(w, &c, i);
    if (ok && !qb_ends_flow(ops[b->last - 1].opcode)) ok = qb_reject("body runs past its last instruction");
    if (ok) ok = qb_walk_early_binding(&c);
    if (written != few) efree(written);
    return ok;
}

// ---- Bodies, classes, the entry --------------------------------------------------------

static bool qb_walk_script(qb_walk *w, void *slot);

static bool qb_walk_body(qb_walk *w, void *slot, qb_role role) {
    char *p;
    QB_TRY(qb_follow(w, slot, QB_BODY_USER_SIZE, true, &p));
    QB_CHECK(p, "missing function body");
    qb_body *b = (qb_body *)p;
    // The compile hook stores what the compiler made, and the compiler makes user code
    // only: an internal body would be rebuilt without a handler to call.
    QB_CHECK(b->type == ZEND_USER_FUNCTION, "bad function type");
    QB_TRY(qb_claim_object(w, b, QB_BODY_USER_SIZE));
    QB_CHECK(!(b->fn_flags & ~QB_USER_FN_FLAGS), "function flags the compiler never sets");
    // The main body's pad records its auto-globals (src/cache/compile.cpp): two flag bits
    // and four codes of 1 to 4; every other body's pad stays zero.
    if (role == QB_MAIN) {
        QB_CHECK(!(b->pad[0] & ~3u), "bad auto-global record");
        for (int i = 0; i < 4; i++)
            QB_CHECK(((b->pad[1 + i / 2] >> (4 * (i % 2))) & 15) <= 4, "bad auto-global record");
    } else {
        QB_CHECK(!b->pad[0] && !b->pad[1] && !b->pad[2], "bad pad bytes");
    }

    QB_CHECK(b->required_num_args <= b->num_args, "bad argument count");
    char *args;
    QB_TRY(qb_array(w, &b->arg_info, b->num_args, sizeof(zend_arg_info), &args));
    QB_CHECK(b->num_args == 0 || args, "missing arguments");
    for (uint32_t i = 0; i < b->num_args; i++) {
        zend_arg_info *a = &b->arg_info[i];
        QB_TRY(qb_string(w, &a->name, (uint64_t)a->name_len + 1, false));
        QB_TRY(qb_string(w, &a->class_name, (uint64_t)a->class_name_len + 1, true));
        // A hint is none, array, callable or a class, which alone names one.
        QB_CHECK(a->type_hint == 0 || a->type_hint == IS_ARRAY || a->type_hint == IS_CALLABLE ||
                     a->type_hint == IS_OBJECT,
                 "bad type hint");
        QB_CHECK((a->type_hint == IS_OBJECT) == (a->class_name != nullptr), "class hint without a class");
        QB_CHECK(a->allow_null <= 1 && a->pass_by_reference <= 1, "bad argument flags");
    }
    QB_TRY(qb_cstring(w, &b->function_name));
    // A class's key, which a run-time declaration key leaves without a zero of its own.
    QB_TRY(qb_string(w, &b->scope_name, (uint64_t)b->scope_name_len + 1, true, false));
    QB_CHECK(b->scope_name || b->scope_name_len == 0, "scope length without a scope");
    // The main body has no name, class or arguments; a function has a name (a closure
    // also the class it was written in); a method has both.
    if (role == QB_MAIN)
        QB_CHECK(!b->function_name && !b->scope_name && b->num_args == 0, "main body with a name");
    else
        QB_CHECK(b->function_name && (role != QB_METHOD || b->scope_name), "function without its name or class");

    // What the instructions refer to comes first.
    char *vars;
    QB_TRY(qb_array(w, &b->vars, b->last_var, sizeof(zend_compiled_variable), &vars));
    for (int i = 0; i < b->last_var; i++) {
        zend_compiled_variable *v = &b->vars[i];
        QB_CHECK(v->name_len >= 0, "negative name length");
        QB_TRY(qb_headed_string(w, &v->name, (uint64_t)v->name_len + 1));
    }
    QB_CHECK(b->T <= QB_MAX_TEMPORARIES, "too many temporaries");
    QB_CHECK(b->this_var == (zend_uint)-1 || b->this_var < (uint32_t)b->last_var, "bad $this variable");
    QB_CHECK(b->last_cache_slot >= 0, "negative cache size");

    char *lits;
    QB_TRY(qb_array(w, &b->literals, b->last_literal, sizeof(zend_literal), &lits));
    for (int i = 0; i < b->last_literal; i++) QB_TRY(qb_walk_value(w, &b->literals[i].constant));

    QB_CHECK(b->last > 0, "body without instructions");
    char *ops;
    QB_TRY(qb_array(w, &b->opcodes, b->last, sizeof(zend_op), &ops));
    QB_CHECK((uint64_t)b->last * sizeof(zend_op) <= w->size, "too many instructions");

    char *tc;
    QB_TRY(qb_array(w, &b->try_catch_array, b->last_try_catch, sizeof(zend_try_catch_element), &tc));
    for (int i = 0; i < b->last_try_catch; i++)
        QB_CHECK(b->try_catch_array[i].try_op < b->last && b->try_catch_array[i].catch_op < b->last,
                 "try/catch out of range");
    QB_TRY(qb_comment(w, &b->doc_comment, b->doc_comment_len));
    // Only the main body speaks for the script.
    if (role == QB_MAIN)
        QB_TRY(qb_walk_script(w, &b->script));
    else
        QB_CHECK(!b->script, "script record in a function");
    char *bc;
    QB_TRY(qb_array(w, &b->brk_cont_array, b->last_brk_cont, sizeof(zend_brk_cont_element), &bc));
    for (int i = 0; i < b->last_brk_cont; i++) {
        const zend_brk_cont_element *e = &b->brk_cont_array[i];
        int last = (int)b->last;
        QB_CHECK(e->start >= -1 && e->start < last && e->cont >= 0 && e->cont < last && e->brk >= 0 &&
                     e->brk < last && e->parent >= -1 && e->parent < b->last_brk_cont,
                 "loop out of range");
    }

    QB_TRY(qb_walk_code(w, b, (zend_op *)ops, (zend_literal *)lits));

    char *statics;
    QB_TRY(qb_follow(w, &b->static_variables, sizeof(HashTable), true, &statics));
    if (statics) {
        QB_TRY(qb_claim_object(w, statics, sizeof(HashTable)));
        QB_TRY(qb_walk_table(w, (HashTable *)statics, QB_VALUES));
    }
    return qb_cstring(w, &b->filename);
}

static bool qb_walk_slots(qb_walk *w, zval ***slot, int count) {
    if (count == 0) return true;  // the table pointer is not read back
    char *table;
    QB_TRY(qb_array(w, slot, count, sizeof(zval *), &table));
    zval **entries = (zval **)table;
    for (int i = 0; i < count; i++)
        if (entries[i]) QB_TRY(qb_walk_value_ref(w, &entries[i]));
    return true;
}

// A null-terminated array of pointers at *slot (or null): its words up to the null lie
// inside the block and are claimed; *count is the number before the null.
static bool qb_list(qb_walk *w, void *slot, uint32_t *count, char **out) {
    *count = 0;
    QB_TRY(qb_follow(w, slot, 4, true, out));
    if (!*out) return true;
    const uint32_t room = (w->size - qb_offset(w, *out)) / 4;
    uint32_t n = 0;
    for (;; n++) {
        QB_CHECK(n < room, "list runs past the block");
        uint32_t v;
        memcpy(&v, *out + 4 * n, 4);
        if (!v) break;
    }
    *count = n;
    return qb_claim_object(w, *out, (n + 1) * 4);
}

// A trait rule's method reference, as compiled: its names, no class bound yet.
static bool qb_walk_method_ref(qb_walk *w, void *slot) {
    char *p;
    QB_TRY(qb_object(w, slot, sizeof(zend_trait_method_reference), &p, "trait rule without a method"));
    zend_trait_method_reference *r = (zend_trait_method_reference *)p;
    QB_CHECK(!r->ce, "bound trait rule");
    QB_TRY(qb_string(w, (void *)&r->method_name, (uint64_t)r->mname_len + 1, false));
    QB_TRY(qb_string(w, (void *)&r->class_name, (uint64_t)r->cname_len + 1, true));
    return true;
}

static bool qb_walk_trait_rules(qb_walk *w, qb_class *c) {
    uint32_t n;
    char *list;
    QB_TRY(qb_list(w, &c->trait_aliases, &n, &list));
    for (uint32_t i = 0; i < n; i++) {
        char *p;
        QB_TRY(qb_object(w, list + 4 * i, sizeof(zend_trait_alias), &p, "missing trait rule"));
        zend_trait_alias *a = (zend_trait_alias *)p;
        QB_CHECK(!a->function, "bound trait rule");
        QB_TRY(qb_walk_method_ref(w, &a->trait_method));
        QB_TRY(qb_string(w, (void *)&a->alias, (uint64_t)a->alias_len + 1, true));
    }
    QB_TRY(qb_list(w, &c->trait_precedences, &n, &list));
    for (uint32_t i = 0; i < n; i++) {
        char *p;
        QB_TRY(qb_object(w, list + 4 * i, sizeof(zend_trait_precedence), &p, "missing trait rule"));
        zend_trait_precedence *r = (zend_trait_precedence *)p;
        QB_CHECK(!r->function, "bound trait rule");
        QB_TRY(qb_walk_method_ref(w, &r->trait_method));
        // The excluded traits, by name until the code binds them.
        uint32_t m;
        char *names;
        QB_TRY(qb_list(w, &r->exclude_from_classes, &m, &names));
        for (uint32_t j = 0; j < m; j++) QB_TRY(qb_cstring(w, names + 4 * j));
    }
    return true;
}

// The types a recorded message may have: one bit, and none that ends the request (a
// compile that raised one of those was never stored).
static bool qb_message_type(uint32_t t) {
    const uint32_t fatal = E_ERROR | E_PARSE | E_CORE_ERROR | E_COMPILE_ERROR;
    return t && !(t & (t - 1)) && (t & E_ALL) && !(t & fatal);
}

static bool qb_walk_script(qb_walk *w, void *slot) {
    char *p;
    QB_TRY(qb_follow(w, slot, QB_SCRIPT_SIZE, true, &p));
    if (!p) return true;
    QB_TRY(qb_claim_object(w, p, QB_SCRIPT_SIZE));
    qb_script *s = (qb_script *)p;
    QB_CHECK(s->halted <= 1, "bad halt offset");
    char *messages;
    QB_TRY(qb_array(w, &s->messages, s->message_count, QB_MESSAGE_SIZE, &messages));
    for (uint32_t i = 0; i < s->message_count; i++) {
        qb_message *m = &s->messages[i];
        QB_CHECK(qb_message_type(m->type), "bad message type");
        QB_TRY(qb_cstring(w, &m->file));
        QB_TRY(qb_string(w, &m->text, (uint64_t)m->text_len + 1, false));
    }
    return true;
}

static bool qb_walk_class(qb_walk *w, void *slot) {
    char *p;
    QB_TRY(qb_object(w, slot, QB_CLASS_SIZE, &p, "missing class"));
    qb_class *c = (qb_class *)p;
    QB_CHECK(c->type == ZEND_USER_CLASS && !c->pad[0] && !c->pad[1] && !c->pad[2], "bad class type");
    QB_TRY(qb_string(w, &c->name, (uint64_t)c->name_length + 1, false));
    QB_CHECK(!(c->ce_flags & ~QB_USER_CLASS_FLAGS), "class flags the compiler never sets");
    QB_TRY(qb_cstring(w, &c->parent));
    QB_TRY(qb_cstring(w, &c->filename));
    QB_CHECK(c->num_interfaces <= QB_MAX_INTERFACES, "too many interfaces");
    // Each slot is filled by an instruction of the declaring code (checked at the end).
    w->interface_slots += c->num_interfaces;
    QB_CHECK(c->default_properties_count >= 0 && c->default_static_members_count >= 0, "negative count");

    QB_TRY(qb_walk_table(w, &c->constants_table, QB_VALUES));
    QB_TRY(qb_walk_table(w, &c->properties_info, QB_PROPERTIES));
    // A property indexes the default or the static table by its offset.
    if (c->properties_info.nNumOfElements)
        for (Bucket *b = c->properties_info.pListHead; b; b = b->pListNext) {
            const zend_property_info *info = (const zend_property_info *)b->pData;
            int count = (info->flags & ZEND_ACC_STATIC) ? c->default_static_members_count
                                                        : c->default_properties_count;
            QB_CHECK(info->offset >= 0 && info->offset < count, "property out of range");
        }
    QB_TRY(qb_walk_slots(w, &c->default_properties_table, c->default_properties_count));
    QB_TRY(qb_walk_slots(w, &c->default_static_members_table, c->default_static_members_count));
    // static_members_table equals the default table when written and is never read back.
    QB_TRY(qb_walk_table(w, &c->function_table, QB_BODIES));
    QB_TRY(qb_comment(w, &c->doc_comment, c->doc_comment_len));
    return qb_walk_trait_rules(w, c);
}

// Follows one list of declarations from `slot` (the header's or the previous record's).
static bool qb_walk_decls(qb_walk *w, void *slot, bool classes) {
    for (;;) {
        char *p;
        QB_TRY(qb_follow(w, slot, QB_DECL_HEADER, true, &p));
        if (!p) return true;
        qb_decl *d = (qb_decl *)p;
        QB_CHECK(d->key_len >= 1 && d->key_len <= w->size - qb_offset(w, d) - QB_DECL_HEADER,
                 "bad declaration key");
        // body and next are the record's; key_len and the key may be read as strings.
        QB_TRY(qb_claim_object(w, d, 8));
        QB_TRY(qb_claim_as(w, (char *)d + 8, QB_DECL_HEADER - 8 + d->key_len, QB_MAP_KEY));
        QB_TRY(qb_claim_string(w, d->key, d->key_len, false));
        if (classes)
            QB_TRY(qb_walk_class(w, &d->body));
        else
            QB_TRY(qb_walk_body(w, &d->body, QB_FUNCTION));
        slot = &d->next;
    }
}

static bool qb_walk_entry(qb_walk *w) {
    qb_entry *e = (qb_entry *)w->base;
    QB_CHECK(w->size >= QB_ENTRY_HEADER + 1, "entry too short");
    const char *z = (const char *)memchr(e->realfilename, 0, w->size - QB_ENTRY_HEADER);
    QB_CHECK(z, "key not terminated");
    uint32_t key_len = (uint32_t)(z - e->realfilename) + 1;
    QB_CHECK(QB_A8(QB_ENTRY_HEADER + key_len) <= w->size, "entry too short");
    // The fixed fields up to the last whole granule are the entry's; the key and the
    // granule it begins in may be read as strings (from the key on).
    QB_TRY(qb_claim_object(w, e, QB_ENTRY_HEADER & ~7u));
    QB_TRY(qb_claim_as(w, (char *)e + (QB_ENTRY_HEADER & ~7u), (QB_ENTRY_HEADER & 7u) + key_len, QB_MAP_KEY));
    QB_TRY(qb_claim_string(w, e->realfilename, key_len));

    // Declaration records first: bodies may point into their keys.
    QB_TRY(qb_walk_decls(w, &e->classes, true));
    QB_TRY(qb_walk_decls(w, &e->functions, false));
    if (!e->op_array) return true;
    return qb_walk_body(w, &e->op_array, QB_MAIN);
}

static int qb_walk_block(qb_walk *w) {
    qb_reason = "";
    qb_handlers_check();
    // The engine's answer to "table not filled yet", asked the same way every time rather
    // than assumed.
    HashTable empty;
    zend_hash_init(&empty, 8, NULL, NULL, 0);
    w->empty_buckets = empty.arBuckets;
    zend_hash_destroy(&empty);

    w->depth = 0;
    w->followed = 0;
    w->map = (uint8_t *)ecalloc(w->size / 8 + 1, 1);
    w->interface_slots = w->interface_adds = 0;
    bool ok = qb_walk_entry(w);
    efree(w->map);
    // An interface slot nothing fills stays null, and the executor follows it.
    if (ok && w->interface_slots > w->interface_adds) ok = qb_reject("more interfaces than are added");
    // Every word the map moved must be a pointer the walk followed: a word of any other
    // field, moved, would hold a number the checks saw only after it was changed.
    if (ok && w->pointers && w->followed != w->listed) ok = qb_reject("table lists a word that is no pointer");
    return ok ? 1 : 0;
}

// Moves every word the pointer map lists by the distance to the block's new place. Each
// must lead inside the block where it was written; the map has no bits past the block.
static bool qb_apply_pointer_map(qb_walk *w) {
    uint32_t *words = (uint32_t *)w->base;
    const uint32_t n = qb_pointer_map_words(w->size), last = w->size / 4;
    uint32_t listed = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t bits = w->pointers[i];
        if (!bits) continue;
        // Bits past the block's last whole word (or for word 0, `next`) list nothing.
        QB_CHECK(!(i == n - 1 && last % 32 && bits >> (last % 32)) && !(i == 0 && (bits & 1)),
                 "table entry outside the block");
        for (; bits; bits &= bits - 1) {
            uint32_t k = i * 32 + (uint32_t)__builtin_ctz(bits);
            QB_CHECK(words[k] - w->old <= w->size, "table entry outside the block");
            words[k] += w->d;
            listed++;
        }
    }
    w->listed = listed;
    return true;
}

int qb_relocate_image(qb_entry *entry, const uint32_t *pointers) {
    if (!entry || !pointers) {
        qb_reject("no entry");
        return 0;
    }
    qb_walk w;
    w.base = (char *)entry;
    w.size = entry->size;
    w.old = (uint32_t)(uintptr_t)entry->next;
    w.d = (uint32_t)(uintptr_t)entry - w.old;
    w.move = true;
    w.pointers = pointers;
    if (w.size < QB_ENTRY_HEADER + 1) {
        qb_reject("entry too short");
        return 0;
    }
    if (!qb_apply_pointer_map(&w) || !qb_walk_block(&w)) return 0;
    entry->next = nullptr;
    return 1;
}

int qb_image_check(const qb_entry *entry, uint32_t size) {
    if (!entry) {
        qb_reject("no entry");
        return 0;
    }
    qb_walk w;
    w.base = (char *)entry;
    w.size = size;
    w.old = (uint32_t)(uintptr_t)entry;
    w.d = 0;
    w.move = false;
    w.pointers = nullptr;
    w.listed = 0;
    return qb_walk_block(&w);
}
