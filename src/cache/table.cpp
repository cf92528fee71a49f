// The shared cache table: the control block at the segment's root, 512 chains of
// entries keyed by PHP's string hash of the real path, the list of entries that left the
// table while requests still ran them, and the use counts that keep such entries alive.
//
// Writers (insert, drop, prune, clear, purge, reap) hold the segment lock for their
// whole walk and none calls another that takes it. A lookup hit takes none: it walks the
// chain, counts its use with an atomic increment of the entry's usecount and records it
// in its own slot of the registry, and its release at request end does the same
// backwards. Only what needs a writer goes on to the lock: a walk that a writer
// disturbed, a stale entry to drop, a slot to grow, an entry to free.
//
// An entry is freed only when nobody uses it and no lock-free walk that may have seen it
// is still under way (each walker marks its slot while it walks, and a writer that took
// entries out of the chains waits, boundedly, for the marked walks to end); one that must
// leave its chain while in use, or while a walk stays marked, waits on the removed list.
//
// Uses are also recorded per process in a registry of holders (allocated on the first
// use, so a fresh segment has only the control block): a process killed outright gives
// nothing back, and the registry is how a purge learns which uses died with it.
#include <string.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "cache/cache.h"
#include "log/log.h"
#include "os/os.h"

extern "C" {
#include "SAPI.h"
#include "zend_vm.h"
}

#define QB_BUCKET_MASK (QB_BUCKETS - 1)
#define QB_HOLDER_FIRST_CAPACITY 16
// Entries a lock-free walk looks at before it leaves the chain to the locked path: far
// more than a sound chain holds, few enough that a planted cycle costs nothing.
#define QB_WALK_STEPS 64
// How long a writer waits for walkers to end their walks, in all during one hold of the
// lock (a walk takes well under a microsecond; a walker stopped or descheduled inside it
// is waited for no longer, and what it may have seen waits on the removed list).
#define QB_WALK_WAIT_SPINS 20000

// The slot this process made in the registry, the process id it made it under (a child
// forked after a use must not take its parent's slot for its own) and the table it is in.
static qb_holder_slot *own_slot;
static uint32_t own_slot_pid;
static qb_shared *own_slot_table;

void (*qb_cache_step_hook)(int step);

static inline void step(int s) {
    if (__builtin_expect(qb_cache_step_hook != nullptr, 0)) qb_cache_step_hook(s);
}

// Our process id, for the registry. Asking the kernel costs a system call (some 150 ns
// here, as much as the rest of a lookup), and the id changes only across a fork, which
// happens between requests, never while a request holds uses: so it is asked again only
// when a request takes its first use.
static uint32_t holder_pid;
static uint32_t process_id() {
    if (!holder_pid || !qb_globals.used_entries) holder_pid = qb_os_pid();
    return holder_pid;
}

// The words that processes read or change without the lock are aligned 32-bit words (and
// the `removed` byte), changed with the compiler's atomic built-ins: lock-prefixed
// instructions on i686, the same with mingw.
template <class T> static inline T load_acquire(const T *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
template <class T> static inline void store_release(T *p, T v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
static inline int32_t usecount_of(const qb_entry *e) { return __atomic_load_n(&e->usecount, __ATOMIC_ACQUIRE); }
static inline int32_t usecount_add(qb_entry *e, int32_t n) {
    return __atomic_add_fetch(&e->usecount, n, __ATOMIC_SEQ_CST);
}

static inline void spin_pause() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// Entries made in the segment that could not enter the table because the lock was not
// had in time (qb_cache_insert). No other process knows them: this one frees each at its
// next lock once nobody uses it (a disk entry serves the request that read it). A child
// forked meanwhile does not inherit them; past QB_ORPHANS_MAX a block stays lost until
// the segment goes.
#define QB_ORPHANS_MAX 16
static qb_entry *orphans[QB_ORPHANS_MAX];
static int orphan_count;
static uint32_t orphans_pid;
static qb_shared *orphans_table;

static void orphans_free(qb_shared *sh) {
    if (orphans_pid != qb_os_pid() || orphans_table != sh) {
        orphan_count = 0;
        return;
    }
    int kept = 0;
    for (int i = 0; i < orphan_count; i++) {
        if (__atomic_load_n(&orphans[i]->usecount, __ATOMIC_ACQUIRE) > 0)
            orphans[kept++] = orphans[i];
        else
            qb_shm_free_nolock(sh->segment, orphans[i]);
    }
    orphan_count = kept;
}

static void orphan_keep(qb_shared *sh, qb_entry *e) {
    if (orphans_pid != qb_os_pid() || orphans_table != sh) {
        orphan_count = 0;
        orphans_pid = qb_os_pid();
        orphans_table = sh;
    }
    if (orphan_count < QB_ORPHANS_MAX) orphans[orphan_count++] = e;
}

// The lock for a table operation. Once the segment has been given up, every process
// also turns the shared switch off, so that the compile hook stops asking.
static int walk_wait_left;

static int table_lock(qb_shared *sh) {
    walk_wait_left = QB_WALK_WAIT_SPINS;
    if (qb_shm_lock(sh->segment, QB_LOCK_WRITE)) {
        if (orphan_count) orphans_free(sh);
        return 1;
    }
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

// A block of the segment that can hold an entry's header and a key of one character.
static int entry_in_area(const qb_segment *seg, const qb_entry *e) {
    return in_area(seg, reinterpret_cast<const char *>(e) - 8, 8 + offsetof(qb_entry, realfilename) + 1);
}

// Whether the entry (its header inside the segment) has the key; the key is compared no
// further than the segment's end, whatever the block holds.
static int entry_has_key(const qb_segment *seg, const qb_entry *e, const char *key, size_t len, uint32_t hash) {
    if (e->hash != hash) return 0;
    const char *end = reinterpret_cast<const char *>(seg) + seg->size;
    if (size_t(end - e->realfilename) < len + 1) return 0;
    return memcmp(e->realfilename, key, len + 1) == 0;
}

// No sound list has more entries than fit in the segment: a walk of a list under the
// lock stops after that many, so a cycle planted in it ends the walk.
static uint32_t list_budget(const qb_segment *seg) { return seg->size / 64; }

// The process's pointer to the control block.
qb_shared *qb_instance;

// ---- the holder registry ----------------------------------------------------------------

// A process gives its uses back in the reverse order of taking them (a request's list
// of used entries is newest first), so records are appended and the one to lower is
// nearly always the last: both cost nothing however many entries a request holds. A use
// taken again right away (an include in a loop) only raises the last record's count.
// A record given back out of that order is left as a hole (count 0) until the records
// after it go: moving records would show one twice to a reaper, should we die meanwhile.
static qb_holder_use *holder_find(qb_holder_slot *slot, const qb_entry *e) {
    for (uint32_t i = slot->used; i-- > 0;)
        if (slot->uses[i].entry == e && slot->uses[i].count > 0) return &slot->uses[i];
    return nullptr;
}

static int record_room(const qb_holder_slot *slot, const qb_entry *e) {
    return (slot->used > 0 && slot->uses[slot->used - 1].entry == e) || slot->used < slot->capacity;
}

// Owner only, with room (record_room).
static void record_add(qb_holder_slot *slot, qb_entry *e, int32_t n) {
    uint32_t used = slot->used;
    if (used > 0 && slot->uses[used - 1].entry == e) {
        store_release(&slot->uses[used - 1].count, slot->uses[used - 1].count + n);
        return;
    }
    slot->uses[used].entry = e;
    slot->uses[used].count = n;
    store_release(&slot->used, used + 1);
}

static void record_lower(qb_holder_slot *slot, qb_holder_use *u) {
    if (u->count > 1) {
        store_release(&u->count, u->count - 1);
        return;
    }
    store_release(&u->count, 0);
    uint32_t used = slot->used;
    while (used > 0 && slot->uses[used - 1].count <= 0) used--;
    store_release(&slot->used, used);
}

// One use of `e` taken by this process: announced, counted, recorded, in that order, so
// that a death at any point leaves the record at or below the real uses (a death right
// after the count leaves one use that is never given back: `pending` shows which).
static void use_take(qb_holder_slot *slot, qb_entry *e) {
    slot->pending_delta = 1;
    store_release(&slot->pending, e);
    step(QB_STEP_TAKE_ANNOUNCED);
    usecount_add(e, 1);
    step(QB_STEP_TAKE_COUNTED);
    record_add(slot, e, 1);
    step(QB_STEP_TAKE_RECORDED);
    store_release(&slot->pending, static_cast<qb_entry *>(nullptr));
}

// One use of `e` given back: the record lowered first, then the count. A use that was
// never recorded (no room, or no slot) has only its count to lower. Returns the count
// after; `e` may be freed by another process as soon as it reaches 0.
static int32_t use_give(qb_holder_slot *slot, qb_entry *e) {
    qb_holder_use *u = !slot ? nullptr
                       : slot->used > 0 && slot->uses[slot->used - 1].entry == e &&
                               slot->uses[slot->used - 1].count > 0
                           ? &slot->uses[slot->used - 1]
                           : holder_find(slot, e);
    if (!u) {
        if (slot && slot->unrecorded > 0) slot->unrecorded--;
        return usecount_add(e, -1);
    }
    slot->pending_delta = -1;
    store_release(&slot->pending, e);
    step(QB_STEP_GIVE_ANNOUNCED);
    record_lower(slot, u);
    step(QB_STEP_GIVE_UNRECORDED);
    int32_t left = usecount_add(e, -1);
    step(QB_STEP_GIVE_COUNTED);
    store_release(&slot->pending, static_cast<qb_entry *>(nullptr));
    return left;
}

// The slot a lock-free lookup may use: this process's own, made in this table.
// (A slot is freed only once its process is seen dead; one that no longer carries our id
// was taken from us, and the locked path finds or makes ours.)
static qb_holder_slot *walk_slot(const qb_shared *sh) {
    uint32_t pid = process_id();
    if (!own_slot || own_slot_table != sh || own_slot_pid != pid || own_slot->pid != pid) return nullptr;
    return own_slot;
}

// Lock held. After entries left the chains: 1 once every lock-free walk that may have
// seen them has ended, so that a use such a walk took is counted before anything is
// decided from the count; 0 when a live walker stayed in its walk past the wait (then
// nothing it may have seen is freed now: it waits on the removed list). A walk marks its
// slot before it reads the chain; this reads the marks after the unlinks, with a full
// fence between, so a walk whose mark it does not see cannot find what was unlinked.
static int walkers_gone(qb_shared *sh) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    uint32_t self = qb_os_pid();
    uint32_t budget = sh->segment->size / 8;
    for (qb_holder_slot *s = sh->holders; s && budget; s = s->next, budget--) {
        if (s->pid == self) continue;   // ours, or an ended predecessor's: nobody walks
        uint32_t w = load_acquire(&s->walking);
        if (!(w & 1)) continue;
        while (walk_wait_left > 0 && load_acquire(&s->walking) == w) {
            spin_pause();
            walk_wait_left--;
        }
        if (load_acquire(&s->walking) != w) continue;
        if (!qb_os_pid_alive(s->pid)) continue;   // killed in its walk: it takes nothing more
        return 0;
    }
    return 1;
}

// Whether `e` is an entry of a chain or of the removed list (lock held; bounded).
static int entry_listed(const qb_shared *sh, const qb_entry *e) {
    const qb_entry *p = e->removed == 1 ? sh->removed_list : sh->buckets[e->hash & QB_BUCKET_MASK];
    for (uint32_t budget = list_budget(sh->segment); p && budget; p = p->next, budget--)
        if (p == e) return 1;
    return 0;
}

// Frees the entries of the removed list that nobody uses, once no walk can reach them.
// Returns how many. Lock held.
static int sweep_removed(qb_shared *sh) {
    uint32_t budget = list_budget(sh->segment);
    const qb_entry *p = sh->removed_list;
    while (p && budget-- && usecount_of(p) > 0) p = p->next;
    if (!p || !walkers_gone(sh)) return 0;
    int freed = 0;
    budget = list_budget(sh->segment);
    for (qb_entry **link = &sh->removed_list; *link && budget; budget--) {
        qb_entry *e = *link;
        if (usecount_of(e) > 0) {
            link = &e->next;
            continue;
        }
        *link = e->next;
        sh->removed_count--;
        qb_shm_free_nolock(sh->segment, e);
        freed++;
    }
    return freed;
}

// Gives back every use recorded in a slot whose process is gone, then frees the removed
// entries left unused. Each record is cleared before the entry's count goes down, so that
// a reaper that dies half-way leaves uses unreturned rather than returns them twice. A
// record that names no listed entry, or more uses than the entry counts, was not made by
// this table: it is dropped unreturned.
static int holder_give_back_all(qb_shared *sh, qb_holder_slot *slot) {
    while (slot->used > 0) {
        qb_holder_use u = slot->uses[slot->used - 1];
        slot->uses[slot->used - 1].count = 0;
        slot->used--;
        qb_entry *e = u.entry;
        if (u.count <= 0 || !entry_in_area(sh->segment, e) || !entry_listed(sh, e) || u.count > usecount_of(e))
            continue;
        usecount_add(e, -u.count);
    }
    slot->pending = nullptr;
    slot->unrecorded = 0;
    return sweep_removed(sh);
}

// This process's slot. A slot that carries our process id without being the one we made
// belongs to an earlier process of that id, which has necessarily ended: its uses are
// given back and the slot becomes ours.
static qb_holder_slot *holder_own(qb_shared *sh, int create) {
    uint32_t pid = process_id();
    uint32_t budget = sh->segment->size / 8;
    for (qb_holder_slot *s = sh->holders; s && budget; s = s->next, budget--) {
        if (s->pid != pid) continue;
        if (s != own_slot || own_slot_pid != pid || own_slot_table != sh) {
            holder_give_back_all(sh, s);
            s->walking = 0;
            own_slot = s;
            own_slot_pid = pid;
            own_slot_table = sh;
        }
        return s;
    }
    if (!create) return nullptr;
    qb_holder_slot *s = static_cast<qb_holder_slot *>(
        qb_shm_malloc_nolock(sh->segment, QB_HOLDER_SLOT_BYTES(QB_HOLDER_FIRST_CAPACITY)));
    if (!s) return nullptr;
    memset(s, 0, QB_HOLDER_SLOT_BYTES(0));
    s->pid = pid;
    s->capacity = QB_HOLDER_FIRST_CAPACITY;
    s->next = sh->holders;
    store_release(&sh->holders, s);
    own_slot = s;
    own_slot_pid = pid;
    own_slot_table = sh;
    return s;
}

// A slot with twice the room takes the old one's place in the list; the old block is
// freed only after the switch, so a death in between loses a block, never a record.
// Returns null, the old slot staying as it was, when there is no room.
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
    store_release(link, bigger);
    qb_shm_free_nolock(sh->segment, slot);
    own_slot = bigger;
    return bigger;
}

// A use taken under the lock (a lookup that went the locked way): recorded like a
// lock-free one, in a slot made or grown for it. When the segment has no room the use is
// counted but not recorded: it can then not be given back should we die, which costs
// memory but never frees an entry too early.
static void use_take_locked(qb_shared *sh, qb_entry *e) {
    qb_holder_slot *slot = holder_own(sh, 1);
    if (slot && !record_room(slot, e)) {
        qb_holder_slot *bigger = holder_grow(sh, slot);
        if (!bigger) {
            slot->unrecorded++;
            usecount_add(e, 1);
            return;
        }
        slot = bigger;
    }
    if (slot) {
        use_take(slot, e);
        return;
    }
    usecount_add(e, 1);
}

// Returns how many dead processes were found; `freed` (may be null) counts the removed
// entries that lost their last use with them.
static int reap_dead_nolock(qb_shared *sh, int *freed) {
    int reaped = 0;
    uint32_t self = qb_os_pid();
    uint32_t budget = sh->segment->size / 8;
    qb_holder_slot **link = &sh->holders;
    while (*link && budget--) {
        qb_holder_slot *s = *link;
        if (s->pid == self || (s->pid != 0 && qb_os_pid_alive(s->pid))) {
            link = &s->next;
            continue;
        }
        int n = holder_give_back_all(sh, s);
        if (freed) *freed += n;
        store_release(link, s->next);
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

// The effective user the segment of this process belongs to (POSIX): the segment's names
// carry it, and only that user's processes may use it.
#ifndef _WIN32
static uid_t attached_euid = (uid_t)-1;
#endif

int qb_cache_init_named(const char *sapi_name) {
#ifndef _WIN32
    attached_euid = geteuid();
#endif
    uint32_t pid = qb_os_pid();
    holder_pid = 0;
    own_slot = nullptr;
    own_slot_table = nullptr;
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
    sh->history.created = sh->last_prune;
    sh->history.due = sh->last_prune;
    sh->engine_mark = engine_mark();
    qb_shm_set_root(seg, sh);
    qb_instance = sh;
    return 0;
}

int qb_cache_follow_user() {
#ifndef _WIN32
    // Once per process: a php-fpm child takes its pool's user before its first request.
    static uint32_t looked_in;
    if (!qb_instance || looked_in == qb_os_pid()) return 0;
    looked_in = qb_os_pid();
    if (geteuid() == attached_euid) return 0;
    // Inherited from a parent of another user (php-fpm's master attaches at its start-up as
    // root, and each pool's children run as the pool's user): this process lets go of its
    // view of that segment (it cannot remove what is not its user's) and takes its own
    // user's, made or joined as at start-up.
    qb_shm_destroy(qb_instance->segment);
    qb_instance = nullptr;
    int rc = qb_cache_init();
    if (rc != 0 && rc != QB_CACHE_REFUSED)
        qb_error_printf("Quillbramble: cannot create or attach the shared cache of uid %u; this "
                        "process runs without it\n", (unsigned)geteuid());
    return 1;
#else
    return 0;
#endif
}

void qb_cache_detach() {
    qb_shared *sh = qb_instance;
    if (!sh || qb_os_pid() != sh->owner_pid) return;
    if (sh->segment) qb_shm_destroy(sh->segment);
    qb_instance = nullptr;
}

// ---- drop, find, insert ----------------------------------------------------------------

// Marked removed before `next` leaves the chain: a lock-free walker standing on the entry
// reads `next` first and `removed` after, so one that follows it into the removed list
// knows its walk went astray.
static void park_removed(qb_shared *sh, qb_entry *entry) {
    store_release(&entry->removed, uint8_t(1));
    store_release(&entry->next, sh->removed_list);
    sh->removed_list = entry;
    sh->removed_count++;
}

void qb_cache_drop(qb_entry *entry) {
    qb_shared *sh = qb_instance;
    if (usecount_of(entry) <= 0 && walkers_gone(sh) && usecount_of(entry) <= 0) {
        qb_shm_free_nolock(sh->segment, entry);
        return;
    }
    park_removed(sh, entry);
}

static int entry_stale(const qb_entry *e, const qb_os_stat *st) {
    return st && qb_check_mtime_on() && (e->mtime != st->mtime || uint32_t(e->filesize) != st->size);
}

// The lock-free walk of one chain. Returns the entry of `key` with a use of it taken and
// recorded, or null: then *locked says whether the walk ended without an answer (a
// writer moved an entry under it, the chain looked damaged or too long, the slot is
// full) and the locked path must look again. Nothing of an entry is trusted before its
// header is seen inside the segment, and nothing found is freed before the walk ends.
static qb_entry *walk_take(qb_shared *sh, qb_holder_slot *slot, const char *key, size_t len, uint32_t hash,
                           int *locked) {
    const qb_segment *seg = sh->segment;
    uint32_t mark = slot->walking & ~1u;
    __atomic_store_n(&slot->walking, mark + 1, __ATOMIC_SEQ_CST);
    qb_entry *found = nullptr;
    *locked = 1;
    qb_entry *e = load_acquire(&sh->buckets[hash & QB_BUCKET_MASK]), *last = nullptr;
    for (int steps = 0;; steps++) {
        if (!e) {
            // A walk that followed a parked entry into the removed list ends there: the
            // last entry it saw says so, and the chain is looked at again.
            *locked = last && load_acquire(&last->removed) == 1;
            break;
        }
        if (steps == QB_WALK_STEPS || !entry_in_area(seg, e)) break;
        // `removed` is read only where it matters (the entry of the key, the last one): it
        // shares a cache line with the counts that other processes write
        qb_entry *next = load_acquire(&e->next);
        if (entry_has_key(seg, e, key, len, hash)) {
            if (load_acquire(&e->removed) || !record_room(slot, e)) break;
            use_take(slot, e);
            found = e;
            *locked = 0;
            break;
        }
        last = e;
        e = next;
    }
    store_release(&slot->walking, mark + 2);
    return found;
}

static qb_entry *find_locked(qb_shared *sh, const char *key, size_t len, uint32_t hash, const qb_os_stat *st,
                             int32_t *reloads, int32_t ttl) {
    if (!table_lock(sh)) return nullptr;
    qb_segment *seg = sh->segment;
    qb_entry **link = &sh->buckets[hash & QB_BUCKET_MASK];
    qb_entry *e = *link;
    // a chain that leaves the segment, or loops, ends here as a miss
    for (uint32_t budget = list_budget(seg); e; link = &e->next, e = e->next, budget--) {
        if (!budget || !entry_in_area(seg, e)) {
            e = nullptr;
            break;
        }
        if (entry_has_key(seg, e, key, len, hash)) break;
    }
    if (!e) {
        qb_shm_unlock(seg);
        return nullptr;
    }
    // Bad (a process crashed running its code) or stale (the file changed since it was
    // cached): dropped, and the script compiled again.
    const bool bad = e->removed == QB_ENTRY_BAD;
    if (bad || entry_stale(e, st)) {
        if (reloads) *reloads = e->reloads + 1;
        store_release(link, e->next);
        sh->cached_count--;
        qb_cache_drop(e);
        qb_shm_unlock(seg);
        if (bad) qb_debug_printf("QUILLBRAMBLE dropped after a crash: \"%s\"\n", key);
        return nullptr;
    }
    __atomic_add_fetch(&e->hits, 1, __ATOMIC_RELAXED);
    use_take_locked(sh, e);
    store_release(&e->ttl, ttl);
    qb_shm_unlock(seg);
    return e;
}

// ---- history ---------------------------------------------------------------------------

static qb_entry *find_counted(qb_shared *sh, const char *key, size_t len, uint32_t hash, const qb_os_stat *st,
                              int32_t *reloads, int32_t ttl);

static inline void count(uint32_t *counter) { __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED); }

// Hits and misses are counted in the process and added to the shared counters at the
// request's end, and before this process takes a sample or reads them: a counter that
// every lookup of every process writes is a cache line that moves from processor to
// processor at each lookup (with eight php-fpm children on the generated site, a third
// of the lookup's time), and every lookup reads `due` beside it. A process killed
// outright loses the counts of the request it was serving.
static uint32_t unsaved_hits, unsaved_misses;

static void counts_save(qb_shared *sh) {
    if (sh != qb_instance) return;   // the counts are those of our segment
    if (unsaved_hits) __atomic_add_fetch(&sh->history.hits, unsaved_hits, __ATOMIC_RELAXED);
    if (unsaved_misses) __atomic_add_fetch(&sh->history.misses, unsaved_misses, __ATOMIC_RELAXED);
    unsaved_hits = unsaved_misses = 0;
}

void qb_cache_sample(qb_shared *sh, int32_t now) {
    qb_history *h = &sh->history;
    int32_t due = __atomic_load_n(&h->due, __ATOMIC_RELAXED);
    // The last sample was taken at due - QB_SAMPLE_PERIOD. A clock set back further than a
    // period before it would hold the samples off until it caught up: one is taken now.
    if (now < due && due - now <= 2 * QB_SAMPLE_PERIOD) return;
    if (!__atomic_compare_exchange_n(&h->due, &due, now + QB_SAMPLE_PERIOD, false, __ATOMIC_RELAXED,
                                     __ATOMIC_RELAXED))
        return;   // another process takes this one
    counts_save(sh);
    uint32_t at = __atomic_fetch_add(&h->taken, 1, __ATOMIC_RELAXED) % QB_SAMPLES;
    qb_sample *s = &h->samples[at];
    __atomic_store_n(&s->time, 0, __ATOMIC_RELEASE);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    qb_segment *seg = sh->segment;
    uint32_t available = __atomic_load_n(&seg->available, __ATOMIC_RELAXED);
    uint32_t size = uint32_t(sh->memory_size);
    __atomic_store_n(&s->hits, __atomic_load_n(&h->hits, __ATOMIC_RELAXED), __ATOMIC_RELAXED);
    __atomic_store_n(&s->misses, __atomic_load_n(&h->misses, __ATOMIC_RELAXED), __ATOMIC_RELAXED);
    __atomic_store_n(&s->stores, __atomic_load_n(&h->stores, __ATOMIC_RELAXED), __ATOMIC_RELAXED);
    __atomic_store_n(&s->used, available < size ? size - available : 0, __ATOMIC_RELAXED);
    __atomic_store_n(&s->scripts, uint32_t(__atomic_load_n(&sh->cached_count, __ATOMIC_RELAXED)),
                     __ATOMIC_RELAXED);
    __atomic_store_n(&s->restarts, __atomic_load_n(&h->restarts, __ATOMIC_RELAXED), __ATOMIC_RELAXED);
    __atomic_store_n(&s->time, now ? now : 1, __ATOMIC_RELEASE);
}

int qb_cache_samples(const qb_shared *sh, qb_sample *out) {
    if (sh == qb_instance) counts_save(qb_instance);   // the reader's own lookups count
    const qb_history *h = &sh->history;
    uint32_t taken = __atomic_load_n(&h->taken, __ATOMIC_ACQUIRE);
    uint32_t n = taken < QB_SAMPLES ? taken : QB_SAMPLES;
    int got = 0;
    for (uint32_t i = 0; i < n; i++) {
        const qb_sample *s = &h->samples[(taken - n + i) % QB_SAMPLES];
        int32_t t = __atomic_load_n(&s->time, __ATOMIC_ACQUIRE);
        if (!t) continue;
        qb_sample c;
        c.time = t;
        c.hits = __atomic_load_n(&s->hits, __ATOMIC_RELAXED);
        c.misses = __atomic_load_n(&s->misses, __ATOMIC_RELAXED);
        c.stores = __atomic_load_n(&s->stores, __ATOMIC_RELAXED);
        c.used = __atomic_load_n(&s->used, __ATOMIC_RELAXED);
        c.scripts = __atomic_load_n(&s->scripts, __ATOMIC_RELAXED);
        c.restarts = __atomic_load_n(&s->restarts, __ATOMIC_RELAXED);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&s->time, __ATOMIC_RELAXED) != t) continue;   // rewritten meanwhile
        out[got++] = c;
    }
    return got;
}

// The request's start stands for the time: every lookup pays a load and a compare, no
// clock. A start long before the due time (a request that has run for a while, a clock
// set back, no request at all) asks the clock.
static inline void sample_if_due(qb_shared *sh) {
    int32_t now = qb_globals.req_start;
    int32_t due = __atomic_load_n(&sh->history.due, __ATOMIC_RELAXED);
    if (now < due) {
        if (due - now <= 2 * QB_SAMPLE_PERIOD) return;
        now = qb_os_time();
    }
    qb_cache_sample(sh, now);
}

uint32_t qb_cache_key_hash(const char *key, size_t len) { return uint32_t(zend_get_hash_value(key, uint(len))); }

qb_entry *qb_cache_find(const char *key, const qb_os_stat *st, int32_t *reloads, int32_t ttl) {
    size_t len = strlen(key);
    return qb_cache_find_hashed(key, len, qb_cache_key_hash(key, len), st, reloads, ttl);
}

qb_entry *qb_cache_find_hashed(const char *key, size_t len, uint32_t hash, const qb_os_stat *st,
                               int32_t *reloads, int32_t ttl) {
    qb_shared *sh = qb_instance;
    if (!sh) return nullptr;
    sample_if_due(sh);
    qb_entry *e = find_counted(sh, key, len, hash, st, reloads, ttl);
    ++*(e ? &unsaved_hits : &unsaved_misses);
    return e;
}

static qb_entry *find_counted(qb_shared *sh, const char *key, size_t len, uint32_t hash, const qb_os_stat *st,
                              int32_t *reloads, int32_t ttl) {
    qb_holder_slot *slot = walk_slot(sh);
    if (!slot || qb_shm_poisoned(sh->segment)) return find_locked(sh, key, len, hash, st, reloads, ttl);
    int locked = 0;
    qb_entry *e = walk_take(sh, slot, key, len, hash, &locked);
    if (!e) return locked ? find_locked(sh, key, len, hash, st, reloads, ttl) : nullptr;
    if (!entry_stale(e, st)) {
        __atomic_add_fetch(&e->hits, 1, __ATOMIC_RELAXED);
        if (e->ttl != ttl) store_release(&e->ttl, ttl);
        return e;
    }
    // Stale entries are dropped under the lock: the use goes back, the locked path finds
    // the entry again and drops it.
    use_give(slot, e);
    return find_locked(sh, key, len, hash, st, reloads, ttl);
}

int qb_cache_insert(qb_entry *entry) {
    qb_shared *sh = qb_instance;
    if (!sh || !entry) return 0;
    // Only blocks of the segment may enter the table: every process follows its pointers.
    if (!in_area(sh->segment, reinterpret_cast<char *>(entry) - 8, 8 + offsetof(qb_entry, realfilename) + 1))
        return 0;
    size_t len = strlen(entry->realfilename);
    uint32_t hash = uint32_t(zend_get_hash_value(entry->realfilename, uint(len)));
    entry->hash = hash;
    if (!table_lock(sh)) {
        orphan_keep(sh, entry);
        return 0;
    }
    qb_entry **bucket = &sh->buckets[hash & QB_BUCKET_MASK];
    entry->removed = 0;
    // An entry stored with uses (one read from disk for the running request) holds them,
    // counted already: they are recorded once it is in its chain, announced before.
    int32_t uses = entry->usecount;
    qb_holder_slot *slot = uses > 0 ? holder_own(sh, 1) : nullptr;
    if (slot && !record_room(slot, entry)) {
        qb_holder_slot *bigger = holder_grow(sh, slot);
        if (!bigger) slot->unrecorded += uses;
        slot = bigger;
    }
    if (slot) {
        slot->pending_delta = uses;
        store_release(&slot->pending, entry);
    }
    // filled before it is published: lock-free walkers read it as soon as it is linked
    entry->next = *bucket;
    store_release(bucket, entry);
    sh->cached_count++;
    if (slot) {
        record_add(slot, entry, uses);
        store_release(&slot->pending, static_cast<qb_entry *>(nullptr));
    }
    // Two processes compiled the same script at once: the newer entry stays.
    uint32_t budget = list_budget(sh->segment);
    for (qb_entry **link = &entry->next; *link && budget; link = &(*link)->next, budget--) {
        qb_entry *old = *link;
        if (!entry_in_area(sh->segment, old)) break;
        if (!entry_has_key(sh->segment, old, entry->realfilename, len, hash)) continue;
        store_release(link, old->next);
        sh->cached_count--;
        entry->reloads += old->reloads;
        qb_cache_drop(old);
        break;
    }
    count(&sh->history.stores);
    sweep_removed(sh);
    qb_shm_unlock(sh->segment);
    return 1;
}

// ---- pruning ---------------------------------------------------------------------------

static int entry_outdated(const qb_entry *e, int32_t now) {
    int32_t ttl = load_acquire(&e->ttl);
    if (ttl != 0 && ttl < now && usecount_of(e) <= 0) return 1;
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
            store_release(link, e->next);
            sh->cached_count--;
            qb_cache_drop(e);
            dropped++;
        }
    }
    sweep_removed(sh);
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

// The first uses of a request are noted in a process-wide pool, the rest in request
// memory: a page of a few hundred files allocates and frees nothing for them. The pool is
// free again whenever the request's list is empty.
#define QB_USE_POOL 512
static qb_used_entry use_pool[QB_USE_POOL];
static uint32_t use_pool_taken;

static bool in_use_pool(const qb_used_entry *node) { return node >= use_pool && node < use_pool + QB_USE_POOL; }

void qb_cache_use(qb_entry *entry) {
    if (!qb_globals.used_entries) use_pool_taken = 0;
    qb_used_entry *node = use_pool_taken < QB_USE_POOL
                              ? &use_pool[use_pool_taken++]
                              : static_cast<qb_used_entry *>(emalloc(sizeof(qb_used_entry)));
    node->entry = entry;
    node->next = qb_globals.used_entries;
    qb_globals.used_entries = node;
}

// Without the lock: each use goes back with an atomic decrement after its record. Only
// when a removed entry lost its last use is the lock taken, to free what nobody uses.
void qb_release_used_entries() {
    qb_shared *sh = qb_instance;
    qb_used_entry *node = qb_globals.used_entries;
    if (!sh) {
        qb_globals.used_entries = nullptr;
        return;
    }
    counts_save(sh);
    qb_holder_slot *slot = node ? walk_slot(sh) : nullptr;
    if (node && !slot && !qb_shm_poisoned(sh->segment) && table_lock(sh)) {
        // the slot of an earlier process of our id, taken over with its uses given back
        slot = holder_own(sh, 0);
        qb_shm_unlock(sh->segment);
    }
    int unused_removed = 0;
    for (qb_used_entry *n = node; n; n = n->next) {
        qb_entry *e = n->entry;
        if (!e) continue;
        // An entry in process memory is marked removed but is on no list: only its count
        // goes down, its memory goes with the request's.
        if (!entry_in_area(sh->segment, e)) {
            e->usecount--;
            continue;
        }
        // read while our use keeps the entry: once given back it may be freed
        uint8_t removed = load_acquire(&e->removed);
        if (use_give(slot, e) <= 0 && removed == 1) unused_removed = 1;
    }
    if (unused_removed && table_lock(sh)) {
        sweep_removed(sh);
        qb_shm_unlock(sh->segment);
    }
    while (node) {
        qb_used_entry *next = node->next;
        if (!in_use_pool(node)) efree(node);
        node = next;
    }
    qb_globals.used_entries = nullptr;
    use_pool_taken = 0;
}

int qb_cache_mark_bad(qb_entry *entry) {
    qb_shared *sh = qb_instance;
    // Only an entry of the segment is in a chain; one in process memory dies with us.
    if (!sh || !entry || !entry_in_area(sh->segment, entry)) return 0;
    uint8_t sound = 0;
    return __atomic_compare_exchange_n(&entry->removed, &sound, uint8_t(QB_ENTRY_BAD), false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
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
    freed += sweep_removed(sh);
    qb_shm_unlock(sh->segment);
    return freed;
}

int qb_cache_clear() {
    qb_shared *sh = qb_instance;
    if (!sh || !table_lock(sh)) return 0;
    reap_dead_nolock(sh, nullptr);
    for (int b = 0; b < QB_BUCKETS; b++) {
        qb_entry *e = sh->buckets[b];
        store_release(&sh->buckets[b], static_cast<qb_entry *>(nullptr));
        while (e) {
            qb_entry *next = e->next;
            sh->cached_count--;
            qb_cache_drop(e);
            e = next;
        }
    }
    count(&sh->history.restarts);
    sweep_removed(sh);
    qb_shm_unlock(sh->segment);
    return 1;
}

int qb_cache_drop_key(const char *key) {
    qb_shared *sh = qb_instance;
    if (!sh || !table_lock(sh)) return 0;
    size_t len = strlen(key);
    uint32_t hash = uint32_t(zend_get_hash_value(key, uint(len)));
    qb_segment *seg = sh->segment;
    qb_entry **link = &sh->buckets[hash & QB_BUCKET_MASK];
    int dropped = 0;
    for (uint32_t budget = list_budget(seg); *link && budget; link = &(*link)->next, budget--) {
        qb_entry *e = *link;
        if (!entry_in_area(seg, e)) break;
        if (!entry_has_key(seg, e, key, len, hash)) continue;
        store_release(link, e->next);
        sh->cached_count--;
        qb_cache_drop(e);
        dropped = 1;
        break;
    }
    sweep_removed(sh);
    qb_shm_unlock(seg);
    return dropped;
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
        if (!entry_in_area(seg, e)) return 0;
        // an entry in a chain may have been marked bad by a crash, and waits for its lookup
        if (e->removed != removed && !(removed == 0 && e->removed == QB_ENTRY_BAD)) return 0;
        if (bucket >= 0 && int(e->hash & QB_BUCKET_MASK) != bucket) return 0;
        (*count)++;
    }
    return 1;
}

// The list of slots, by which writers find the lock-free walkers: inside the segment,
// acyclic, each slot's room within its block. The records themselves change without the
// lock in live processes; those of the dead are checked as a reap gives them back.
static int holders_sound(const qb_segment *seg, const qb_shared *sh) {
    uint32_t budget = seg->size / 8;
    for (const qb_holder_slot *s = sh->holders; s; s = s->next) {
        if (budget == 0) return 0;
        budget--;
        if (!in_area(seg, reinterpret_cast<const char *>(s) - 8, 8 + QB_HOLDER_SLOT_BYTES(0))) return 0;
        if (s->used > s->capacity || s->capacity > seg->size / sizeof(qb_holder_use)) return 0;
        const qb_free_block *block = reinterpret_cast<const qb_free_block *>(s) - 1;
        if (block->size < 8 + QB_HOLDER_SLOT_BYTES(s->capacity)) return 0;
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
    // A damaged list of slots cannot be dropped as before: the walkers it lists would go
    // unseen by the writers, who could then free an entry under a walk.
    return holders_sound(seg, sh);
}
