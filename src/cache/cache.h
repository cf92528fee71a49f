// The shared cache table: the control block in the segment, the entries in its 512
// chains, the removed list, and the use counts of running requests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "settings.h"
#include "shm/shm.h"

#define QB_BUCKETS 512

struct qb_entry;
struct qb_holder_slot;

// The history of the cache for the control panel: counters since the segment was made,
// and a ring of samples of them, one every QB_SAMPLE_PERIOD seconds at most, taken by the
// first lookup that finds one due. Everything here is written without the lock: the
// counters with atomic adds, the ring by the one lookup whose compare-and-swap moved
// `due` on. A sample's `time` is 0 while it is written and set last, so that a reader
// sees it whole or not at all (the reader checks it again after copying the sample).
#define QB_SAMPLES 720               // an hour of samples, every five seconds
#define QB_SAMPLE_PERIOD 5
struct qb_sample {
    int32_t time;                // when it was taken; 0 while it is written
    uint32_t hits, misses, stores;   // the counters then
    uint32_t used;               // bytes of the segment in use
    uint32_t scripts;            // entries in the table
    uint32_t restarts;
};
static_assert(sizeof(qb_sample) == 28, "qb_sample is seven words");
struct qb_history {
    uint32_t hits;               // lookups that found their script
    uint32_t misses;             // lookups that did not
    uint32_t stores;             // entries that entered the table
    uint32_t restarts;           // clears of the whole table
    int32_t created;             // when the segment was made
    int32_t due;                 // the time from which the next sample may be taken
    uint32_t taken;              // samples taken so far; the next goes to taken % QB_SAMPLES
    qb_sample samples[QB_SAMPLES];
};

// The cache's control block, the segment's root.
struct qb_shared {
    qb_segment *segment;
    uint32_t owner_pid;          // the process that created the segment
    int32_t memory_size;         // bytes free just before this block was allocated
    int32_t cached_count;        // entries in the chains
    uint8_t enabled;             // the three switches turned for every process at once
    uint8_t optimizer_enabled;
    uint8_t check_mtime_enabled;
    int32_t removed_count;       // entries on the removed list
    int32_t last_prune;
    qb_entry *removed_list;      // newest first
    qb_entry *buckets[QB_BUCKETS];
    // The processes that hold uses of entries, made the first time one takes a use: it
    // lets a purge give back the uses of processes that died without releasing them.
    struct qb_holder_slot *holders;
    // The executor's handler of a plain NOP in the creator. Images keep the handler
    // addresses of the creator's engine (php5.dll on Windows, php-cgi on Linux), so a
    // process whose engine code lies elsewhere cannot run them.
    const void *engine_mark;
    qb_history history;
};
static_assert(sizeof(qb_shared) == 2088 + 28 + QB_SAMPLES * 28, "qb_shared layout is shared by every process");

// One cached script: this header, the key, then the image. Written to disk byte for
// byte, so the layout is fixed (little-endian 32-bit words).
struct qb_entry {
    qb_entry *next;              // chain / removed list; on disk the address at write time
    uint32_t hash;
    int32_t filesize;
    int32_t mtime;
    int32_t ttl;                 // absolute expiry, 0 for none
    int32_t ts;                  // start of the request that stored it
    uint32_t size;               // the whole block, header included
    int32_t hits;
    int32_t reloads;
    int32_t usecount;            // uses by requests still running, in every process (atomic)
    void *op_array;              // the stored main code, or null
    void *functions;
    void *classes;
    uint8_t removed;             // 1: on the removed list, or held in process memory;
                                 // QB_ENTRY_BAD: still in its chain, dropped by the next
                                 // lookup (a process crashed running its code)
    char realfilename[1];        // the key, then the image
};
static_assert(offsetof(qb_entry, realfilename) == 53, "entry header is 53 bytes");

// One counted use of an entry by the running request.
struct qb_used_entry {
    qb_used_entry *next;
    qb_entry *entry;             // null once the entry was freed
};

// The registry of use holders: one slot per process that has taken a use of an entry,
// listing the uses it holds in the order it took them (an entry may have several
// records; a record counts consecutive uses of one entry). A slot's records, `pending`
// and `walking` are written by its own process alone, with or without the lock; the
// list of slots, and the slots of dead processes, change only under the lock. Each
// process's recorded uses of an entry stay at or below the uses it really holds (the
// usecount is raised before the record and the record lowered before the usecount), so
// that giving back the recorded uses of a dead process can never free an entry that a
// live one still runs.
struct qb_holder_use {
    qb_entry *entry;
    int32_t count;               // uses of `entry` held by the slot's process
};
// `pending` names the entry whose use the process is changing (set before the usecount
// changes, cleared once the record matches it): a process killed in between leaves it
// set, and at most one use of that entry was then counted without a record. Such a use
// is never given back, which keeps the entry until the segment goes but frees nothing
// too early. `walking` is odd while the process walks a chain without the lock: a writer
// frees an entry it took out of a chain only once every walk that may have seen it has
// ended, so that a walker's use, once taken, is counted before the decision.
struct qb_holder_slot {
    qb_holder_slot *next;
    uint32_t pid;
    uint32_t used;               // records in `uses`
    uint32_t capacity;           // records the block has room for
    qb_entry *pending;           // the entry whose use is being changed, or null
    uint32_t walking;            // odd inside a walk without the lock
    int32_t pending_delta;       // the change announced: +1 taking, -1 giving back
    int32_t unrecorded;          // uses counted that found no room for a record
    qb_holder_use uses[1];
};
#define QB_HOLDER_SLOT_BYTES(capacity) \
    (uint32_t(offsetof(qb_holder_slot, uses)) + uint32_t(capacity) * uint32_t(sizeof(qb_holder_use)))

// The process's pointer to the control block; null when the process has no cache, and
// every cache operation first requires it.
extern qb_shared *qb_instance;

// Caching, optimizing and the modification check are on only when both the process's
// setting and the shared switch are, and not in a request that gave up waiting for the
// segment's lock.
inline bool qb_caching_on() {
    return qb_instance && qb_globals.enable && qb_instance->enabled && !qb_globals.without_cache;
}
inline bool qb_check_mtime_on() {
    return qb_globals.check_mtime && qb_instance && qb_instance->check_mtime_enabled;
}

struct qb_os_stat;

// Table operations. Writers take the segment lock inside each of them; none nests. A hit
// of qb_cache_find and the release of its use take no lock: the chain is walked and the
// use counted with atomic operations, and only a walk that a writer disturbed, a stale
// entry or a full slot goes on to the locked path.
// qb_cache_init: 0, or -1 when there is no cache (none could be made), or
// QB_CACHE_REFUSED when the live segment of the other processes cannot be used in this
// one (its base is taken here, or this engine's code is at another address), or when there
// is none and no base it may have is free here; that was said on standard error, and the
// process runs without the shared cache. Sets qb_instance.
#define QB_CACHE_REFUSED (-2)
int qb_cache_init();
void qb_cache_detach();
// A process whose effective user is no longer the one it attached as (a php-fpm child of
// a pool with its own user, forked from a master started as root) leaves the inherited
// segment for its own user's; 1 when it did (qb_instance may then be null), 0 otherwise.
int qb_cache_follow_user();
qb_entry *qb_cache_find(const char *key, const qb_os_stat *st, int32_t *reloads, int32_t ttl);
// The same look-up for a key whose length (strlen) and table hash (qb_cache_key_hash of
// those bytes) the caller has already.
qb_entry *qb_cache_find_hashed(const char *key, size_t len, uint32_t hash, const qb_os_stat *st,
                               int32_t *reloads, int32_t ttl);
// The hash a key is filed under: PHP's string hash of its bytes.
uint32_t qb_cache_key_hash(const char *key, size_t len);
// 0 when the entry did not enter the table (the lock was not had in time, or the entry is
// not a block of the segment); a block of the segment is then freed later by this process.
int qb_cache_insert(qb_entry *entry);
void qb_cache_prune(int32_t now);
void *qb_cache_malloc_pruning(uint32_t size);
void qb_cache_drop(qb_entry *entry);          // lock held; entry already out of its chain
void qb_release_used_entries();
// Records one counted use of `entry` by the running request (on used_entries).
void qb_cache_use(qb_entry *entry);
// Marks an entry of the segment bad with one atomic write, for the crash handler (it
// takes no lock and calls nothing that is not async-signal-safe): the next lookup of its
// key drops it from its chain and compiles the script again. 1 when it was marked now.
#define QB_ENTRY_BAD 2
int qb_cache_mark_bad(qb_entry *entry);

// Tests only: called, when set, between the steps of changing a use (QB_STEP_*), so that
// a test can stop or kill a process at each of them.
enum {
    QB_STEP_TAKE_ANNOUNCED = 1,   // pending set, usecount not yet raised
    QB_STEP_TAKE_COUNTED,         // usecount raised, not yet recorded
    QB_STEP_TAKE_RECORDED,        // recorded, pending not yet cleared
    QB_STEP_GIVE_ANNOUNCED,       // pending set, record not yet lowered
    QB_STEP_GIVE_UNRECORDED,      // record lowered, usecount not yet
    QB_STEP_GIVE_COUNTED,         // both lowered, pending not yet cleared
};
extern void (*qb_cache_step_hook)(int step);

// qb_cache_init with the key built from another SAPI name than the running one's.
int qb_cache_init_named(const char *sapi_name);

// Maintenance for the administrative functions. Each takes the lock itself, does nothing
// without a cache (returning 0), and never frees an entry whose usecount is above 0.
//
// Gives back the uses recorded for processes that are no longer alive, and frees the
// removed entries that thereby lose their last use. Returns how many dead processes were
// found. A process id taken over by an unrelated live process keeps its uses until that
// process ends as well.
int qb_cache_reap_dead();
// Reaps dead processes, then frees every entry of the removed list whose usecount is 0
// or less; entries still used by running requests stay on the list, and so do all of them
// while a lock-free lookup stays in its walk past the writers' wait. Returns how many
// entries were freed (those freed by the reaping included).
int qb_cache_purge();
// Reaps dead processes, then drops every entry of every chain: freed when unused, moved
// to the removed list otherwise.
int qb_cache_clear();   // 0 when the lock was not had: nothing was cleared
// Reaps dead processes, then prunes at `now` (last_prune = now; expired entries not in
// use and entries whose files changed or vanished leave the chains). Returns how many
// entries left the chains.
int qb_cache_clean(int32_t now);

// Takes a sample into the history when one is due at `now`: one atomic load and compare
// when none is; no lock either way.
void qb_cache_sample(qb_shared *sh, int32_t now);
// Copies the history's samples in the order they were taken, oldest first, into `out`
// (room for QB_SAMPLES); returns how many. A sample being written at that moment is left
// out. After the clock was set back, later samples carry earlier times.
int qb_cache_samples(const qb_shared *sh, qb_sample *out);
// Drops the entry of `key` (a resolved path, as the table holds it) from its chain:
// freed when unused, to the removed list otherwise. 1 when there was one; 0 when there
// was none or the lock was not had.
int qb_cache_drop_key(const char *key);

// 1 once the shared cache has been given up for good (a process died holding the lock
// and left the segment unsound); every operation then acts as if there were no cache.
int qb_cache_poisoned();
// The table's part of the soundness check after an abandoned lock (lock held): the
// control block, every chain and the removed list inside the segment and acyclic, each
// entry in the bucket of its hash, the counts right, the list of holder slots inside the
// segment and acyclic (writers find the walkers through it). The records of a slot are
// checked when a reap gives them back.
int qb_cache_check(qb_segment *seg, void *root);
