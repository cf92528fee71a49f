// The shared cache table: the control block at the segment's root, 512 chains of
// entries keyed by PHP's string hash of the real path, the list of entries that left the
// table while requests still ran them, and the use counts that keep such entries alive.
//
// Every operation holds the segment lock for its whole walk and none calls another that
// takes it. An entry is freed only when nobody uses it; one that must leave its chain
// while in use waits on the removed list for its last user.
//
// Uses are also recorded per process in a registry of holders (allocated on the first
// use, so a fresh segment has only the control block): a process killed outright gives
// nothing back, and the registry is how a purge learns which uses died with it.
#include <string.h>

#include <atomic>

#include "cache/cache.h"
#include "log/log.h"
#include "os/os.h"

extern "C" {
#include "SAPI.h"
#include "zend_vm.h"
}

#define QB_BUCKET_MASK (QB_BUCKETS - 1)
#define QB_HOLDER_FIRST_CAPACITY 16

// The slot this process made in the registry, and the process id it made it under (a
// child forked after a use must not take its parent's slot for its own).
static qb_holder_slot *own_slot;
static uint32_t own_slot_pid;

// Our process id, for the registry. Asking the kernel costs a system call (some 150 ns
// here, as much as the rest of a lookup), and the id changes only across a fork, which
// happens between requests, never while a request holds uses: so it is asked again only
// when a request takes its first use.
static uint32_t holder_pid;
static uint32_t process_id() {
    if (!holder_pid || !qb_globals.used_entries) holder_pid = qb_os_pid();
    return holder_pid;
}

static uint32_t qb_key_hash(const char *key) {
    return uint32_t(zend_get_hash_value(key, uint(strlen(key))));
}

// The lock for a table operation. Once the segment has been given up, every process
// also turns the shared switch off, so that the compile hook stops asking.
static int table_lock(qb_shared *sh) {
    if (qb_shm_lock(sh->segment, QB_LOCK_WRITE)) return 1;
    if (qb_shm_poisoned(sh->segment)) sh->enabled = 0;
    return 0;
}

int qb_cache_poisoned() { return qb_instance && qb_shm_poisoned(qb_instance->segment); }

static int in_area(const qb_segment *seg, const void *p, uint32_t bytes) {
    const char *c = static_cast<const char *>(p);
    const char *end = reinterpret_cast<const char *>(seg) + seg->size;
    return c >= seg->start && c <= end && bytes <= uint32_t(end - c) &&
           !(reinterpret_cast<uintptr_t>(c) & 7);
}


qb_shared *qb_instance;
// ---- the holder registry (lock held) ----------------------------------------------------

// A process gives its uses back in the reverse order of taking them (a request's list
// of used entries is newest first), so records are appended and the one to lower is
// nearly always the last: both cost nothing however many entries a request holds. A use
// taken again right away (an include in a loop) only raises the last record's count.
static qb_holder_use *holder_find(qb_holder_slot *slot, const qb_entry *e) {
    for (uint32_t i = slot->used; i-- > 0;)
        if (slot->uses[i].entry == e) return &slot->uses[i];
    return nullptr;
}

// Keeps the order of the others, so that the last record stays the next to give back.
static void holder_remove(qb_holder_slot *slot, qb_holder_use *u) {
    qb_holder_use *last = &slot->uses[slot->used - 1];
    if (u != last) memmove(u, u + 1, size_t(last - u) * sizeof *u);
    slot->used--;
}

static qb_entry *removed_unlink(qb_shared *sh, qb_entry *e) {
    for (qb_entry **link = &sh->removed_list; *link; link = &(*link)->next) {
        if (*link != e) continue;
        *link = e->next;
        sh->removed_count--;
        return e;
    }
    return nullptr;
}

// Gives back every use recorded in a slot whose process is gone. Each record is cleared
// before the entry's count goes down, so that a reaper that dies half-way leaves uses
// unreturned rather than returns them twice.
static void holder_roll_back(qb_shared *sh, qb_holder_slot *slot);

static int holder_give_back_all(qb_shared *sh, qb_holder_slot *slot) {
    holder_roll_back(sh, slot);
    int freed = 0;
    while (slot->used > 0) {
        qb_holder_use u = slot->uses[slot->used - 1];
        slot->uses[slot->used - 1].count = 0;
        slot->used--;
        qb_entry *e = u.entry;
        e->usecount -= u.count;
        if (e->removed && e->usecount <= 0 && removed_unlink(sh, e)) {
            qb_shm_free_nolock(sh->segment, e);
            freed++;
        }
    }
    return freed;
}

// This process's slot. A slot that carries our process id without being the one we made
// belongs to an earlier process of that id, which has necessarily ended: its uses are
// given back and the slot becomes ours.
static qb_holder_slot *holder_own(qb_shared *sh, int create) {
    uint32_t pid = process_id();
    for (qb_holder_slot *s = sh->holders; s; s = s->next) {
        if (s->pid != pid) continue;
        if (s != own_slot || own_slot_pid != pid) {
            holder_give_back_all(sh, s);
            own_slot = s;
            own_slot_pid = pid;
        }
        return s;
    }
    if (!create) return nullptr;
    qb_holder_slot *s = static_cast<qb_holder_slot *>(
        qb_shm_malloc_nolock(sh->segment, QB_HOLDER_SLOT_BYTES(QB_HOLDER_FIRST_CAPACITY)));
    if (!s) return nullptr;
    s->pid = pid;
    s->used = 0;
    s->pending = nullptr;
    s->capacity = QB_HOLDER_FIRST_CAPACITY;
    s->next = sh->holders;
    sh->holders = s;
    own_slot = s;
    own_slot_pid = pid;
    return s;
}

// A slot with twice the room takes the old one's place in the list; the old block is
// freed only after the switch, so a death in between loses a block, never a record.
static qb_holder_slot *holder_grow(qb_shared *sh, qb_holder_slot *slot) {
    if (slot->capacity > (UINT32_MAX / 2) / sizeof(qb_holder_use)) return nullptr;
    uint32_t capacity = slot->capacity * 2;
    qb_holder_slot *bigger =
        static_cast<qb_holder_slot *>(qb_shm_malloc_nolock(sh->segment, QB_HOLDER_SLOT_BYTES(capacity)));
    if (!bigger) return nullptr;
    memcpy(bigger, slot, QB_HOLDER_SLOT_BYTES(slot->used));
    bigger->capacity = capacity;
    qb_holder_slot **link = &sh->holders;
    while (*link && *link != slot) link = &(*link)->next;
    if (!*link) {
        qb_shm_free_nolock(sh->segment, bigger);
        return nullptr;
    }
    *link = bigger;
    qb_shm_free_nolock(sh->segment, slot);
    own_slot = bigger;
    return bigger;
}

// The writes of a use change are kept in program order: a process killed at any point
// of it leaves what the journal (qb_holder_slot::pending) can account for. The processor
// keeps stores in order here (x86); the compiler is told to.
static inline void in_order() { std::atomic_signal_fence(std::memory_order_seq_cst); }

static int32_t record_of(qb_holder_slot *slot, const qb_entry *e) {
    qb_holder_use *u = holder_find(slot, e);
    return u ? u->count : 0;
}

static void journal_open(qb_holder_slot *slot, qb_entry *e, int32_t usecount_before, int32_t delta) {
    slot->pending_usecount = usecount_before;
    slot->pending_record = record_of(slot, e);
    slot->pending_delta = delta;
    in_order();
    slot->pending = e;
    in_order();
}

static void journal_close(qb_holder_slot *slot) {
    in_order();
    slot->pending = nullptr;
    in_order();
}

// Records `n` uses of `e`. The caller raises the usecount by `n` itself, between
// holder_take_begin and this (or already did, for an entry stored with its uses: then it
// passes that count as `before` + `n` to the begin). When the segment has no room the uses
// stay unrecorded: they can then not be given back should we die, which costs memory but
// never frees an entry too early.
static qb_holder_slot *holder_take_begin(qb_shared *sh, qb_entry *e, int32_t before, int32_t n) {
    qb_holder_slot *slot = holder_own(sh, 1);
    if (slot) journal_open(slot, e, before, n);
    return slot;
}

static void holder_take(qb_shared *sh, qb_holder_slot *slot, qb_entry *e, int32_t n) {
    if (!slot) return;
    in_order();
    qb_holder_slot *journal = slot;
    if (slot->used > 0 && slot->uses[slot->used - 1].entry == e) {
        slot->uses[slot->used - 1].count += n;
    } else if (slot->used < slot->capacity || (slot = holder_grow(sh, slot))) {
        slot->uses[slot->used].entry = e;
        slot->uses[slot->used].count = n;
        in_order();
        slot->used++;
        journal = slot;
    }
    journal_close(journal);
}

// Lowers the record of one use of `e`, then its usecount. A use that was never recorded
// (no room, or an entry in process memory) has only its count to lower.
static void holder_give(qb_shared *sh, qb_entry *e) {
    qb_holder_slot *slot = holder_own(sh, 0);
    qb_holder_use *u = !slot ? nullptr
                       : slot->used > 0 && slot->uses[slot->used - 1].entry == e
                           ? &slot->uses[slot->used - 1]
                           : holder_find(slot, e);
    if (!u) {
        e->usecount--;
        return;
    }
    journal_open(slot, e, e->usecount, -1);
    if (--u->count <= 0) holder_remove(slot, u);
    in_order();
    e->usecount--;
    journal_close(slot);
}

// The change a killed lock holder left half-made in its slot, put back as it was: the
// usecount and the record both as before it, unless both were made. Run by the process
// that took the abandoned lock over, before anything else changes either.
static void holder_roll_back(qb_shared *sh, qb_holder_slot *slot) {
    qb_entry *e = slot->pending;
    if (!e) return;
    int32_t record = record_of(slot, e);
    bool made = e->usecount == slot->pending_usecount + slot->pending_delta &&
                record == slot->pending_record + slot->pending_delta;
    if (!made) {
        e->usecount = slot->pending_usecount;
        qb_holder_use *u = holder_find(slot, e);
        if (slot->pending_record <= 0) {
            if (u) holder_remove(slot, u);
        } else if (u) {
            u->count = slot->pending_record;
        } else if (slot->used < slot->capacity) {
            slot->uses[slot->used].entry = e;
            slot->uses[slot->used].count = slot->pending_record;
            slot->used++;
        }
    }
    slot->pending = nullptr;
    (void)sh;
}

// Returns how many dead processes were found; `freed` (may be null) counts the removed
// entries that lost their last use with them.
static int reap_dead_nolock(qb_shared *sh, int *freed) {
    int reaped = 0;
    uint32_t self = qb_os_pid();
    qb_holder_slot **link = &sh->holders;
    while (*link) {
        qb_holder_slot *s = *link;
        if (s->pid == self || (s->pid != 0 && qb_os_pid_alive(s->pid))) {
            link = &s->next;
            continue;
        }
        int n = holder_give_back_all(sh, s);
        if (freed) *freed += n;
        *link = s->next;
        qb_shm_free_nolock(sh->segment, s);
        reaped++;
    }
    return reaped;
}

// ---- start-up and teardown -------------------------------------------------------------

int qb_cache_init() { return qb_cache_init_named(sapi_module.name); }

// The address of this engine's handler of a NOP: where the executor's code lies here.
static const void *engine_mark() {
    zend_op op;
    memset(&op, 0, sizeof op);
    op.opcode = ZEND_NOP;
    op.op1_type = IS_UNUSED;
    op.op2_type = IS_UNUSED;
    zend_vm_set_opcode_handler(&op);
    return reinterpret_cast<const void *>(op.handler);
}

// The handlers kept in the images are the creator's: with the engine loaded elsewhere
// here (a php5.dll relocated because its base was taken), none of them would run.
static int engine_matches(const qb_shared *sh) {
    const void *here = engine_mark();
    if (sh->engine_mark == here) return 1;
    qb_error_printf("Quillbramble: cannot attach the shared cache: the engine's code is at "
                    "another address here (a NOP's handler at 0x%08lx, at 0x%08lx in the "
                    "process that made the cache); this process runs without it\n",
                    (unsigned long)reinterpret_cast<uintptr_t>(here),
                    (unsigned long)reinterpret_cast<uintptr_t>(sh->engine_mark));
    return 0;
}

int qb_cache_init_named(const char *sapi_name) {
    uint32_t pid = qb_os_pid();
    holder_pid = 0;
    char key[QB_SHM_KEY_SIZE];
    qb_shm_key(key, sizeof key, sapi_name);
    qb_shm_set_root_check(qb_cache_check);

    // A worker that starts while the last holder of the segment is leaving finds the
    // segment neither attachable (its holder is on its way out) nor free to make again
    // (that holder still has it): a moment later one of the two works. So both are
    // tried again for a while before start-up gives up.
    qb_segment *seg = nullptr;
    for (int attempt = 0; attempt < 200; attempt++) {
        int refused = 0;
        qb_shared *sh = static_cast<qb_shared *>(qb_shm_attach(key, &refused));
        if (sh && !engine_matches(sh)) {
            qb_shm_destroy(sh->segment);   // only this process's view and lock
            sh = nullptr;
            refused = 1;
        }
        if (sh) {
            qb_instance = sh;
            return 0;
        }
        if (refused) {
            qb_instance = nullptr;
            return QB_CACHE_REFUSED;
        }
        // The setting is in mebibytes; 4096 and more do not fit the 32-bit byte count.
        if (shm_size < 0 || shm_size >= 4096) break;
        seg = qb_shm_create(uint32_t(shm_size) << 20, key, shm_base, &refused);
        if (seg) break;
        if (refused) {
            qb_instance = nullptr;
            return QB_CACHE_REFUSED;
        }
        qb_os_sleep_ms(5);
    }
    if (!seg) {
        qb_instance = nullptr;
        return -1;
    }
    uint32_t free_bytes = qb_shm_available(seg);
    qb_shared *sh = static_cast<qb_shared *>(qb_shm_malloc(seg, sizeof(qb_shared)));
    if (!sh) {
        qb_shm_destroy(seg);
        qb_instance = nullptr;
        return -1;
    }
    // Filled before it is published: nobody may attach to a half-made control block.
    memset(sh, 0, sizeof *sh);
    sh->segment = seg;
    sh->owner_pid = pid;
    sh->memory_size = int32_t(free_bytes);
    sh->enabled = 1;
    sh->optimizer_enabled = 1;
    sh->check_mtime_enabled = 1;
    sh->last_prune = qb_os_time();
    sh->engine_mark = engine_mark();
    qb_shm_set_root(seg, sh);
    qb_instance = sh;
    return 0;
}

void qb_cache_detach() {
    qb_shared *sh = qb_instance;
    if (!sh || qb_os_pid() != sh->owner_pid) return;
    if (sh->segment) qb_shm_destroy(sh->segment);
    qb_instance = nullptr;
}

// ---- drop, find, insert ----------------------------------------------------------------

void qb_cache_drop(qb_entry *entry) {
    qb_shared *sh = qb_instance;
    if (entry->usecount > 0) {
        entry->removed = 1;
        entry->next = sh->removed_list;
        sh->removed_list = entry;
        sh->removed_count++;
        return;
    }
    qb_shm_free_nolock(sh->segment, entry);
}

qb_entry *qb_cache_find(const char *key, const qb_os_stat *st, int32_t *reloads, int32_t ttl) {
    qb_shared *sh = qb_instance;
    if (!sh) return nullptr;
    uint32_t hash = qb_key_hash(key);
    qb_entry **link = &sh->buckets[hash & QB_BUCKET_MASK];
    if (!table_lock(sh)) return nullptr;
    qb_entry *e = *link;
    for (; e; link = &e->next, e = e->next)
        if (e->hash == hash && strcmp(e->realfilename, key) == 0) break;
    if (!e) {
        qb_shm_unlock(sh->segment);
        return nullptr;
    }
    if (st && qb_check_mtime_on() && (e->mtime != st->mtime || uint32_t(e->filesize) != st->size)) {
        // stale: the file changed since it was cached
        if (reloads) *reloads = e->reloads + 1;
        *link = e->next;
        sh->cached_count--;
        qb_cache_drop(e);
        qb_shm_unlock(sh->segment);
        return nullptr;
    }
    e->hits++;
    qb_holder_slot *slot = holder_take_begin(sh, e, e->usecount, 1);
    e->usecount++;
    holder_take(sh, slot, e, 1);
    e->ttl = ttl;
    qb_shm_unlock(sh->segment);
    return e;
}

void qb_cache_insert(qb_entry *entry) {
    qb_shared *sh = qb_instance;
    if (!sh || !entry) return;
    // Only blocks of the segment may enter the table: every process follows its pointers.
    if (!in_area(sh->segment, reinterpret_cast<char *>(entry) - 8, 8 + offsetof(qb_entry, realfilename) + 1))
        return;
    uint32_t hash = qb_key_hash(entry->realfilename);
    entry->hash = hash;
    if (!table_lock(sh)) return;
    qb_entry **bucket = &sh->buckets[hash & QB_BUCKET_MASK];
    entry->removed = 0;
    // An entry stored with uses (one read from disk for the running request) holds them;
    // counted already, they are journaled as raised by the insertion, so that a death
    // before they are recorded drops them.
    qb_holder_slot *slot =
        entry->usecount > 0 ? holder_take_begin(sh, entry, 0, entry->usecount) : nullptr;
    entry->next = *bucket;
    in_order();
    *bucket = entry;
    sh->cached_count++;
    if (entry->usecount > 0) holder_take(sh, slot, entry, entry->usecount);
    // Two processes compiled the same script at once: the newer entry stays.
    for (qb_entry **link = &entry->next; *link; link = &(*link)->next) {
        qb_entry *old = *link;
        if (old->hash != hash || strcmp(old->realfilename, entry->realfilename) != 0) continue;
        *link = old->next;
        sh->cached_count--;
        entry->reloads += old->reloads;
        qb_cache_drop(old);
        break;
    }
    qb_shm_unlock(sh->segment);
}

// ---- pruning ---------------------------------------------------------------------------

static int entry_outdated(const qb_entry *e, int32_t now) {
    if (e->ttl != 0 && e->ttl < now && e->usecount <= 0) return 1;
    qb_os_stat st;
    if (!qb_os_stat_path(e->realfilename, &st)) return 1;
    return st.mtime != e->mtime || st.size != uint32_t(e->filesize);
}

// Every cached file is stat'ed, whatever the modification-check switches say.
static int prune_nolock(qb_shared *sh, int32_t now) {
    int dropped = 0;
    sh->last_prune = now;
    for (int b = 0; b < QB_BUCKETS; b++) {
        qb_entry **link = &sh->buckets[b];
        while (*link) {
            qb_entry *e = *link;
            if (!entry_outdated(e, now)) {
                link = &e->next;
                continue;
            }
            *link = e->next;
            sh->cached_count--;
            qb_cache_drop(e);
            dropped++;
        }
    }
    return dropped;
}

void qb_cache_prune(int32_t now) {
    qb_shared *sh = qb_instance;
    if (!sh || !table_lock(sh)) return;
    // The dead hold nothing: their removed entries are freed before the walk.
    reap_dead_nolock(sh, nullptr);
    prune_nolock(sh, now);
    qb_shm_unlock(sh->segment);
}

void *qb_cache_malloc_pruning(uint32_t size) {
    qb_shared *sh = qb_instance;
    if (!sh || qb_shm_poisoned(sh->segment)) return nullptr;
    if (shm_prune_period <= 0 || qb_globals.req_start - sh->last_prune <= shm_prune_period)
        return nullptr;
    qb_cache_prune(qb_globals.req_start);
    return qb_shm_malloc(sh->segment, size);
}

// ---- uses ------------------------------------------------------------------------------

void qb_cache_use(qb_entry *entry) {
    qb_used_entry *node = static_cast<qb_used_entry *>(emalloc(sizeof(qb_used_entry)));
    node->entry = entry;
    node->next = qb_globals.used_entries;
    qb_globals.used_entries = node;
}

void qb_release_used_entries() {
    qb_shared *sh = qb_instance;
    qb_used_entry *node = qb_globals.used_entries;
    if (!sh) {
        qb_globals.used_entries = nullptr;
        return;
    }
    if (node && table_lock(sh)) {
        for (qb_used_entry *n = node; n; n = n->next) {
            qb_entry *e = n->entry;
            if (!e) continue;
            // the record goes down first: it must never exceed the real count
            holder_give(sh, e);
            // An entry in process memory is marked removed but is on no list: only its
            // count goes down, its memory goes with the request's.
            if (e->removed && e->usecount <= 0 && removed_unlink(sh, e)) {
                qb_shm_free_nolock(sh->segment, e);
                n->entry = nullptr;
            }
        }
        qb_shm_unlock(sh->segment);
    }
    while (node) {
        qb_used_entry *next = node->next;
        efree(node);
        node = next;
    }
    qb_globals.used_entries = nullptr;
}

// ---- maintenance -----------------------------------------------------------------------

int qb_cache_reap_dead() {
    qb_shared *sh = qb_instance;
    if (!sh || !table_lock(sh)) return 0;
    int n = reap_dead_nolock(sh, nullptr);
    qb_shm_unlock(sh->segment);
    return n;
}

int qb_cache_purge() {
    qb_shared *sh = qb_instance;
    if (!sh || !table_lock(sh)) return 0;
    int freed = 0;
    reap_dead_nolock(sh, &freed);
    qb_entry **link = &sh->removed_list;
    while (*link) {
        qb_entry *e = *link;
        if (e->usecount > 0) {
            // a running request still executes it
            link = &e->next;
            continue;
        }
        *link = e->next;
        sh->removed_count--;
        qb_shm_free_nolock(sh->segment, e);
        freed++;
    }
    qb_shm_unlock(sh->segment);
    return freed;
}

void qb_cache_clear() {
    qb_shared *sh = qb_instance;
    if (!sh || !table_lock(sh)) return;
    reap_dead_nolock(sh, nullptr);
    for (int b = 0; b < QB_BUCKETS; b++) {
        qb_entry *e = sh->buckets[b];
        sh->buckets[b] = nullptr;
        while (e) {
            qb_entry *next = e->next;
            sh->cached_count--;
            qb_cache_drop(e);
            e = next;
        }
    }
    qb_shm_unlock(sh->segment);
}

int qb_cache_clean(int32_t now) {
    qb_shared *sh = qb_instance;
    if (!sh || !table_lock(sh)) return 0;
    reap_dead_nolock(sh, nullptr);
    int dropped = prune_nolock(sh, now);
    qb_shm_unlock(sh->segment);
    return dropped;
}

// ---- soundness after an abandoned lock -------------------------------------------------

// Walks one list of entries; at most `*budget` entries in all lists together (no sound
// table has more than fit in the segment), so a cycle exhausts it.
static int check_list(const qb_segment *seg, const qb_entry *e, int bucket, uint8_t removed,
                      int32_t *count, uint32_t *budget) {
    for (; e; e = e->next) {
        if (*budget == 0) return 0;
        (*budget)--;
        if (!in_area(seg, reinterpret_cast<const char *>(e) - 8, 8 + offsetof(qb_entry, realfilename) + 1))
            return 0;
        if (e->removed != removed) return 0;
        if (bucket >= 0 && int(e->hash & QB_BUCKET_MASK) != bucket) return 0;
        (*count)++;
    }
    return 1;
}

static int entry_listed(const qb_shared *sh, const qb_entry *e) {
    const qb_entry *p = e->removed ? sh->removed_list : sh->buckets[e->hash & QB_BUCKET_MASK];
    for (; p; p = p->next)
        if (p == e) return 1;
    return 0;
}

// The registry is bookkeeping for reaping only: when it is damaged it is forgotten, which
// leaves the uses it recorded unreturnable but touches nothing that runs.
static int holders_sound(const qb_segment *seg, const qb_shared *sh) {
    uint32_t budget = seg->size / 8;
    for (const qb_holder_slot *s = sh->holders; s; s = s->next) {
        if (budget == 0) return 0;
        budget--;
        if (!in_area(seg, reinterpret_cast<const char *>(s) - 8, 8 + QB_HOLDER_SLOT_BYTES(0))) return 0;
        if (s->used > s->capacity || s->capacity > seg->size / sizeof(qb_holder_use)) return 0;
        const qb_free_block *block = reinterpret_cast<const qb_free_block *>(s) - 1;
        if (block->size < 8 + QB_HOLDER_SLOT_BYTES(s->capacity)) return 0;
        if (s->pending && !in_area(seg, reinterpret_cast<const char *>(s->pending) - 8,
                                   8 + offsetof(qb_entry, realfilename) + 1))
            return 0;
        for (uint32_t i = 0; i < s->used; i++) {
            const qb_holder_use *u = &s->uses[i];
            if (!in_area(seg, reinterpret_cast<const char *>(u->entry) - 8,
                         8 + offsetof(qb_entry, realfilename) + 1))
                return 0;
            if (u->count < 0 || u->count > u->entry->usecount || !entry_listed(sh, u->entry)) return 0;
        }
    }
    return 1;
}

int qb_cache_check(qb_segment *seg, void *root) {
    qb_shared *sh = static_cast<qb_shared *>(root);
    if (!in_area(seg, reinterpret_cast<char *>(sh) - 8, 8 + sizeof(qb_shared))) return 0;
    if (sh->segment != seg) return 0;
    // the smallest entry block: header, a one-character key and its zero, aligned, header
    uint32_t budget = seg->size / 64;
    int32_t cached = 0, removed = 0;
    for (int b = 0; b < QB_BUCKETS; b++)
        if (!check_list(seg, sh->buckets[b], b, 0, &cached, &budget)) return 0;
    if (!check_list(seg, sh->removed_list, -1, 1, &removed, &budget)) return 0;
    if (cached != sh->cached_count || removed != sh->removed_count) return 0;
    if (!holders_sound(seg, sh)) {
        sh->holders = nullptr;
        return 1;
    }
    // The lock was taken over from a process that died holding it: a use it was changing
    // is put back as it was, and its slot is reaped with its other uses later.
    for (qb_holder_slot *s = sh->holders; s; s = s->next) holder_roll_back(sh, s);
    return 1;
}
