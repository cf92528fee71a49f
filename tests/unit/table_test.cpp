// The shared cache table inside the embedded engine, on a real segment of its own: the
// control block's figures, lookup and insertion, stale entries, dropping to the removed
// list, pruning, allocation with pruning, giving uses back, the registry of holders that
// lets a purge return the uses of dead processes, and the soundness check of the table.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../tools/entries.h"
#include "engine.h"
#include "process.h"
#include "shm/shm.h"

namespace {

std::string sapi_name() { return "qbtest-table-" + std::to_string(getpid()); }

uint32_t available() { return qb_shm_available(qb_instance->segment); }

qb_os_stat stat_of(const std::string &path) {
    qb_os_stat st{};
    EXPECT_TRUE(qb_os_stat_path(path.c_str(), &st)) << path;
    return st;
}

// A process id that no running process has: a child that has ended and been waited for.
uint32_t dead_pid() {
    qbt::ProcessResult r = qbt::run({"/bin/sh", "-c", "echo $$"});
    uint32_t pid = uint32_t(std::stoul(r.out));
    EXPECT_FALSE(qb_os_pid_alive(pid));
    return pid;
}

class Table : public ::testing::Test {
  protected:
    static uint32_t fresh_memory_size, fresh_available;

    static void SetUpTestSuite() {
        ASSERT_TRUE(qbt::engine_start({"", qbt::Load::none}));
        shm_size = 0;   // the default of 32 MiB
        ASSERT_EQ(qb_cache_init_named(sapi_name().c_str()), 0);
        ASSERT_NE(qb_instance, nullptr);
        fresh_memory_size = uint32_t(qb_instance->memory_size);
        fresh_available = available();
    }

    static void TearDownTestSuite() {
        char key[QB_SHM_KEY_SIZE], mapping[QB_SHM_KEY_SIZE], mutex[QB_SHM_MUTEX_NAME_SIZE];
        qb_shm_key(key, sizeof key, sapi_name().c_str());
        qb_shm_mapping_name(mapping, sizeof mapping, key);
        qb_shm_mutex_name(mutex, key);
        qb_cache_detach();
        qb_os_shm_unlink(mapping);
        qb_os_mutex_unlink(mutex);
    }

    void SetUp() override {
        qb_globals.check_mtime = 1;
        qb_globals.req_start = qb_os_time();
        qb_instance->check_mtime_enabled = 1;
        shm_prune_period = 0;
        empty_available = available();
    }

    // Every test leaves the table empty and sound, and gives back all it took.
    void TearDown() override {
        if (qb_cache_poisoned()) return;
        qb_release_used_entries();
        qb_cache_clear();
        qb_cache_purge();
        EXPECT_EQ(qb_instance->cached_count, 0);
        EXPECT_EQ(qb_instance->removed_count, 0);
        EXPECT_EQ(qb_instance->removed_list, nullptr);
        ASSERT_TRUE(qb_shm_lock(qb_instance->segment, QB_LOCK_WRITE));
        EXPECT_EQ(qb_shm_check_all(qb_instance->segment), 1);
        qb_shm_unlock(qb_instance->segment);
    }

    // A file on disk and its entry, inserted.
    qb_entry *cached(const std::string &name, const std::string &text = "<?php\n") {
        std::string path = qbt::scratch_file(name, text);
        qb_entry *e = qbt::make_entry(path);
        EXPECT_NE(e, nullptr);
        qb_cache_insert(e);
        return e;
    }

    qb_entry *find(const std::string &key, int32_t *reloads = nullptr, int32_t ttl = 0) {
        int32_t r = 1;
        qb_os_stat st{};
        qb_os_stat_path(key.c_str(), &st);
        qb_entry *e = qb_cache_find(key.c_str(), &st, reloads ? reloads : &r, ttl);
        if (e) qb_cache_use(e);
        return e;
    }

    uint32_t empty_available = 0;
};
uint32_t Table::fresh_memory_size, Table::fresh_available;

TEST_F(Table, FreshSegmentShowsOnlyTheControlBlockAllocated) {
    EXPECT_EQ(fresh_memory_size, 33554392u);
    EXPECT_EQ(fresh_available, 33532104u);
    EXPECT_EQ(fresh_memory_size - fresh_available, 22288u);
    qb_shared *sh = qb_instance;
    EXPECT_EQ(sh->segment->size, 33554432u);
    EXPECT_EQ(reinterpret_cast<char *>(sh->segment), sh->segment->base);
    EXPECT_EQ(sh->segment->root, sh);
    EXPECT_EQ(sh->owner_pid, qb_os_pid());
    EXPECT_EQ(sh->enabled, 1);
    EXPECT_EQ(sh->optimizer_enabled, 1);
    EXPECT_EQ(sh->check_mtime_enabled, 1);
    EXPECT_EQ(sh->cached_count + sh->removed_count, 0);
    EXPECT_EQ(sh->holders, nullptr) << "the registry comes with the first use";
    EXPECT_LE(qb_os_time() - sh->last_prune, 600);
}

TEST_F(Table, FindHitsCountAndSetTheExpiry) {
    qb_entry *e = cached("hit.php");
    EXPECT_EQ(qb_instance->cached_count, 1);
    EXPECT_EQ(find(e->realfilename, nullptr, 12345), e);
    EXPECT_EQ(e->hits, 1);
    EXPECT_EQ(e->usecount, 1);
    EXPECT_EQ(e->ttl, 12345);
    EXPECT_EQ(find(e->realfilename, nullptr, 0), e);
    EXPECT_EQ(e->hits, 2);
    EXPECT_EQ(e->usecount, 2);
    EXPECT_EQ(e->ttl, 0);
    qb_release_used_entries();
    EXPECT_EQ(e->usecount, 0);
    EXPECT_EQ(qb_globals.used_entries, nullptr);
    EXPECT_TRUE(qbt::in_chain(e)) << "giving back uses leaves a cached entry in place";
    EXPECT_EQ(find(qbt::scratch_dir() + "/missing.php"), nullptr);
}

// Lookups count as hits or misses, entries entering the table as stores, clears as
// restarts; the counters run on across a clear. Hits and misses reach the shared
// counters at the request's end, or when this process reads or samples them, not at
// each lookup (a shared line written by every lookup of every process).
TEST_F(Table, LookupsStoresAndClearsAreCounted) {
    qb_history &h = qb_instance->history;
    uint32_t hits = h.hits, misses = h.misses, stores = h.stores, restarts = h.restarts;
    qb_entry *e = cached("counted.php");
    std::string key = e->realfilename;
    qb_sample out[QB_SAMPLES];
    EXPECT_EQ(find(key), e);
    EXPECT_EQ(find(key), e);
    EXPECT_EQ(find(key + ".none"), nullptr);
    EXPECT_EQ(h.hits - hits, 0u) << "a lookup writes no shared counter";
    EXPECT_EQ(h.stores - stores, 1u);
    qb_cache_samples(qb_instance, out);
    EXPECT_EQ(h.hits - hits, 2u) << "the process's own reader sees its lookups";
    EXPECT_EQ(h.misses - misses, 1u);
    EXPECT_EQ(find(key), e);
    qb_release_used_entries();
    EXPECT_EQ(h.hits - hits, 3u) << "the request's end adds what is left";
    ASSERT_EQ(qb_cache_clear(), 1);
    EXPECT_EQ(h.restarts - restarts, 1u);
    EXPECT_EQ(find(key), nullptr);
    h.due = 0;
    qb_cache_sample(qb_instance, qb_os_time());
    EXPECT_EQ(h.misses - misses, 2u) << "a sample takes what is left, and a clear does not reset the counters";
    int n = qb_cache_samples(qb_instance, out);
    ASSERT_GE(n, 1);
    EXPECT_EQ(out[n - 1].misses, h.misses) << "the sample holds this process's lookups";
}

// One sample per period at most, whoever asks; the ring keeps the last QB_SAMPLES of
// them, oldest first, and a clock set back by more than a period does not stop it.
TEST_F(Table, SamplesAreTakenOncePerPeriodIntoAFixedRing) {
    qb_history &h = qb_instance->history;
    qb_history saved = h;
    h.taken = 0;
    h.due = 0;
    qb_sample out[QB_SAMPLES];
    struct Step {
        int32_t now;
        int taken;   // samples in the ring after it
    } steps[] = {
        {1000, 1}, {1001, 1}, {1004, 1},   // due again at 1005
        {1005, 2}, {1009, 2}, {1010, 3},
        {1007, 3},                         // back by less than a period: waits
        {900, 4},                          // back by more: taken, due from 905
        {904, 4}, {905, 5},
    };
    for (const Step &s : steps) {
        qb_cache_sample(qb_instance, s.now);
        EXPECT_EQ(qb_cache_samples(qb_instance, out), s.taken) << "at " << s.now;
    }
    // in the order taken, the times as the clock gave them
    int n = qb_cache_samples(qb_instance, out);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(out[0].time, 1000);
    EXPECT_EQ(out[2].time, 1010);
    EXPECT_EQ(out[3].time, 900);

    // a counter and the memory as they stood
    h.taken = 0;
    h.due = 0;
    uint32_t hits = h.hits;
    qb_cache_sample(qb_instance, 2000);
    h.hits += 7;
    qb_cache_sample(qb_instance, 2005);
    ASSERT_EQ(qb_cache_samples(qb_instance, out), 2);
    EXPECT_EQ(out[0].hits, hits);
    EXPECT_EQ(out[1].hits, hits + 7);
    EXPECT_EQ(out[1].used, uint32_t(qb_instance->memory_size) - available());
    EXPECT_EQ(out[1].scripts, uint32_t(qb_instance->cached_count));

    // round the ring more than once: the last QB_SAMPLES stay, in order
    h.taken = 0;
    h.due = 0;
    const int total = QB_SAMPLES * 2 + 17;
    for (int i = 0; i < total; i++) qb_cache_sample(qb_instance, 10000 + i * QB_SAMPLE_PERIOD);
    ASSERT_EQ(qb_cache_samples(qb_instance, out), QB_SAMPLES);
    for (int i = 0; i < QB_SAMPLES; i++)
        ASSERT_EQ(out[i].time, 10000 + (total - QB_SAMPLES + i) * QB_SAMPLE_PERIOD) << i;
    // a sample being written is left out, the rest still come
    out[0].time = 0;
    h.samples[(h.taken - 1) % QB_SAMPLES].time = 0;
    EXPECT_EQ(qb_cache_samples(qb_instance, out), QB_SAMPLES - 1);
    h = saved;
}

// One script by its key: freed when unused, parked when a request runs it, and nothing
// else in its chain goes.
TEST_F(Table, DropKeyTakesOneScriptOut) {
    qb_entry *a = cached("drop-a.php"), *b = cached("drop-b.php");
    std::string ka = a->realfilename, kb = b->realfilename;
    uint32_t before = available();
    uint32_t size = qb_shm_block_size(a->size);
    EXPECT_EQ(qb_cache_drop_key(ka.c_str()), 1);
    EXPECT_EQ(qb_instance->cached_count, 1);
    EXPECT_EQ(available(), before + size) << "unused: freed at once";
    EXPECT_EQ(qb_cache_drop_key(ka.c_str()), 0) << "gone already";
    EXPECT_EQ(qb_cache_drop_key((kb + "x").c_str()), 0) << "a longer name is another key";
    EXPECT_EQ(find(ka), nullptr);
    ASSERT_EQ(find(kb), b);
    EXPECT_EQ(qb_cache_drop_key(kb.c_str()), 1);
    EXPECT_EQ(qb_instance->cached_count, 0);
    EXPECT_EQ(qb_instance->removed_count, 1) << "in use: parked";
    qb_release_used_entries();
}

TEST_F(Table, KeysDifferingInLetterCaseAreTwoEntries) {
    qb_entry *lower = cached("case.php");
    qb_entry *upper = cached("CASE.php");
    EXPECT_EQ(qb_instance->cached_count, 2);
    EXPECT_EQ(find(lower->realfilename), lower);
    EXPECT_EQ(find(upper->realfilename), upper);
    EXPECT_EQ(upper->hash, uint32_t(zend_get_hash_value(upper->realfilename, strlen(upper->realfilename))));
}

// What a lookup does with an entry whose recorded file facts differ from the file's.
struct StaleCase {
    const char *name;
    int32_t mtime_shift, size_shift;
    bool process_check, shared_check, in_use;
    bool hit;
};
const StaleCase kStale[] = {
    {"unchanged", 0, 0, true, true, false, true},
    {"newer file", 5, 0, true, true, false, false},
    {"other size", 0, 3, true, true, false, false},
    {"newer file, in use", 5, 0, true, true, true, false},
    {"check off in the process", 5, 3, false, true, false, true},
    {"check off for all", 5, 3, true, false, false, true},
};

TEST_F(Table, StaleEntriesAreDroppedWhenTheCheckIsOn) {
    int n = 0;
    for (const auto &c : kStale) {
        std::string path = qbt::scratch_file("stale" + std::to_string(++n) + ".php", "<?php echo 1;\n");
        qb_entry *e = qbt::make_entry(path);
        ASSERT_NE(e, nullptr);
        e->reloads = 4;
        uint32_t block = reinterpret_cast<qb_free_block *>(e)[-1].size;
        qb_cache_insert(e);
        if (c.in_use) ASSERT_EQ(find(path), e);
        // the file changes after it was cached
        e->mtime -= c.mtime_shift;
        e->filesize -= c.size_shift;
        qb_globals.check_mtime = c.process_check;
        qb_instance->check_mtime_enabled = c.shared_check;
        int32_t before = qb_instance->cached_count;
        int32_t reloads = 1;
        uint32_t avail = available();
        qb_entry *got = find(path, &reloads);
        qb_globals.check_mtime = 1;
        qb_instance->check_mtime_enabled = 1;
        if (c.hit) {
            EXPECT_EQ(got, e) << c.name;
            EXPECT_EQ(reloads, 1) << c.name;
            EXPECT_EQ(qb_instance->cached_count, before) << c.name;
        } else {
            EXPECT_EQ(got, nullptr) << c.name;
            EXPECT_EQ(reloads, 5) << c.name << ": the next copy is the fifth";
            EXPECT_EQ(qb_instance->cached_count, before - 1) << c.name;
            if (c.in_use) {
                EXPECT_TRUE(qbt::on_removed_list(e)) << c.name;
                EXPECT_EQ(e->removed, 1) << c.name;
                EXPECT_EQ(qb_instance->removed_count, 1) << c.name;
            } else {
                EXPECT_GT(available(), avail) << c.name << ": freed at once";
            }
        }
        qb_release_used_entries();
        if (c.in_use && !c.hit) {
            EXPECT_EQ(qb_instance->removed_count, 0) << c.name << ": the last user frees it";
            EXPECT_EQ(available(), avail + block) << c.name;
        }
        qb_cache_clear();
    }
}

TEST_F(Table, InsertingAKeyTwiceKeepsTheNewerWithTheSumOfReloads) {
    for (bool old_in_use : {false, true}) {
        std::string path = qbt::scratch_file("twice.php", "<?php\n");
        qb_entry *old_entry = qbt::make_entry(path);
        old_entry->reloads = 3;
        qb_cache_insert(old_entry);
        if (old_in_use) ASSERT_EQ(find(path), old_entry);
        qb_entry *newer = qbt::make_entry(path);
        newer->reloads = 1;
        qb_cache_insert(newer);
        EXPECT_EQ(qb_instance->cached_count, 1);
        EXPECT_EQ(newer->reloads, 4);
        EXPECT_EQ(qb_instance->buckets[newer->hash & 511], newer);
        EXPECT_EQ(newer->next, nullptr);
        EXPECT_EQ(qbt::on_removed_list(old_entry), old_in_use);
        EXPECT_EQ(find(path), newer);
        qb_release_used_entries();
        EXPECT_EQ(qb_instance->removed_count, 0);
        qb_cache_clear();
    }
}

TEST_F(Table, DropFreesUnusedEntriesAndParksUsedOnes) {
    qb_entry *idle = cached("idle.php");
    qb_entry *busy = cached("busy.php");
    ASSERT_EQ(find(busy->realfilename), busy);
    ASSERT_EQ(find(busy->realfilename), busy);
    uint32_t before = available();
    uint32_t idle_block = reinterpret_cast<qb_free_block *>(idle)[-1].size;
    qb_cache_clear();
    EXPECT_EQ(qb_instance->cached_count, 0);
    EXPECT_EQ(available(), before + idle_block);
    EXPECT_EQ(qb_instance->removed_list, busy);
    EXPECT_EQ(busy->removed, 1);
    EXPECT_EQ(qb_instance->removed_count, 1);
    EXPECT_EQ(qb_cache_purge(), 0) << "a running request still uses it";
    EXPECT_EQ(qb_instance->removed_count, 1);
    qb_release_used_entries();
    EXPECT_EQ(qb_instance->removed_count, 0);
    EXPECT_EQ(available(), before + idle_block + reinterpret_cast<qb_free_block *>(busy)[-1].size);
}

// Which entries a prune keeps.
struct PruneCase {
    const char *name;
    int32_t ttl_from_now;   // 0: no expiry
    bool in_use;
    int file;               // 0 unchanged, 1 changed, 2 deleted
    bool stays;
    bool parked;            // left the chain for the removed list
};
const PruneCase kPrune[] = {
    {"no expiry, unchanged", 0, false, 0, true, false},
    {"not yet expired", 100, false, 0, true, false},
    {"expired", -100, false, 0, false, false},
    {"expired but in use", -100, true, 0, true, false},
    {"deleted, not expired", 100, false, 2, false, false},
    {"changed, in use", 0, true, 1, false, true},
    {"deleted, in use", 0, true, 2, false, true},
};

TEST_F(Table, PruneDropsExpiredAndChangedEntries) {
    int32_t now = qb_os_time();
    std::vector<qb_entry *> entries;
    int n = 0;
    for (const auto &c : kPrune) {
        std::string path = qbt::scratch_file("prune" + std::to_string(++n) + ".php", "<?php\n");
        qb_entry *e = qbt::make_entry(path);
        qb_cache_insert(e);
        if (c.in_use) ASSERT_EQ(find(path), e);
        e->ttl = c.ttl_from_now ? now + c.ttl_from_now : 0;
        if (c.file == 1) qbt::scratch_file("prune" + std::to_string(n) + ".php", "<?php echo 'longer';\n");
        if (c.file == 2) unlink(path.c_str());
        entries.push_back(e);
    }
    // a key that no stat can answer (a phar URL) never survives a prune
    qb_entry *url = qbt::make_entry("phar:///srv/app.phar/index.php", now, 10);
    qb_cache_insert(url);
    int32_t before = qb_instance->cached_count;
    qb_cache_prune(now);
    EXPECT_EQ(qb_instance->last_prune, now);
    int stays = 0;
    for (size_t i = 0; i < entries.size(); i++) {
        const auto &c = kPrune[i];
        // freed entries are not looked at again
        if (c.stays || c.parked) {
            EXPECT_EQ(qbt::in_chain(entries[i]), c.stays) << c.name;
            EXPECT_EQ(qbt::on_removed_list(entries[i]), c.parked) << c.name;
        }
        stays += c.stays;
    }
    EXPECT_EQ(qb_instance->cached_count, stays);
    EXPECT_LT(qb_instance->cached_count, before);
    EXPECT_EQ(qb_instance->removed_count, 2);
}

TEST_F(Table, CleanPrunesAndCountsWhatLeft) {
    std::string path = qbt::scratch_file("clean.php", "<?php\n");
    qb_cache_insert(qbt::make_entry(path));
    cached("clean-kept.php");
    unlink(path.c_str());
    EXPECT_EQ(qb_cache_clean(qb_os_time()), 1);
    EXPECT_EQ(qb_instance->cached_count, 1);
    EXPECT_EQ(qb_cache_clean(qb_os_time()), 0);
}

TEST_F(Table, AllocationPrunesOnlyOncePerPeriod) {
    std::string path = qbt::scratch_file("period.php", "<?php\n");
    qb_instance->last_prune = qb_globals.req_start - 100;
    struct Step { int32_t period; int32_t req_start_shift; bool prunes; };
    const Step steps[] = {
        {0, 0, false},     // no period: never
        {60, 0, true},     // 100 s since the last prune
        {60, 30, false},   // 30 s later: within the period
        {60, 61, true},    // past it again
    };
    int32_t base = qb_globals.req_start;
    for (const auto &s : steps) {
        qb_cache_insert(qbt::make_entry(path));
        unlink(path.c_str());   // a prune drops it
        shm_prune_period = s.period;
        qb_globals.req_start = base + s.req_start_shift;
        int32_t last = qb_instance->last_prune;
        void *p = qb_cache_malloc_pruning(100);
        EXPECT_EQ(p != nullptr, s.prunes) << s.period << "/" << s.req_start_shift;
        if (s.prunes) {
            EXPECT_EQ(qb_instance->last_prune, qb_globals.req_start);
            EXPECT_EQ(qb_instance->cached_count, 0);
            qb_shm_free(qb_instance->segment, p);
        } else {
            EXPECT_EQ(qb_instance->last_prune, last);
            EXPECT_EQ(qb_instance->cached_count, 1);
        }
        qb_cache_clear();
        path = qbt::scratch_file("period.php", "<?php\n");
    }
}

TEST_F(Table, OnlyBlocksOfTheSegmentEnterTheTable) {
    alignas(8) char local[256] = {};
    auto *e = reinterpret_cast<qb_entry *>(local + 8);
    strcpy(e->realfilename, "/private.php");
    qb_cache_insert(e);
    EXPECT_EQ(qb_instance->cached_count, 0);
}

TEST_F(Table, ASizeBeyondThirtyTwoBitsIsRefusedAndTheCacheInUseStays) {
    qb_entry *e = cached("stays.php");
    qb_shared *mine = qb_instance;
    std::string other = sapi_name() + "-big";
    shm_size = 4096;   // 4 GiB does not fit the byte count
    EXPECT_EQ(qb_cache_init_named(other.c_str()), -1);
    EXPECT_EQ(qb_instance, nullptr);
    shm_size = 0;
    qb_instance = mine;
    EXPECT_EQ(find(e->realfilename), e) << "the failed attempt left our segment and lock alone";
    EXPECT_EQ(qb_shm_check(mine->segment), 1);
}

// ---- holders -------------------------------------------------------------------------

// A slot of the registry for another process, holding `uses` of `e` (counted into its
// usecount, as that process's lookups would have).
qb_holder_slot *foreign_slot(uint32_t pid, qb_entry *e, int32_t uses) {
    auto *s = static_cast<qb_holder_slot *>(qb_shm_malloc(qb_instance->segment, QB_HOLDER_SLOT_BYTES(4)));
    memset(s, 0, QB_HOLDER_SLOT_BYTES(4));
    s->pid = pid;
    s->capacity = 4;
    s->used = 1;
    s->pending = nullptr;
    s->uses[0] = {e, uses};
    e->usecount += uses;
    s->next = qb_instance->holders;
    qb_instance->holders = s;
    return s;
}

// A newer copy of the same key takes the entry's place; the entry goes to the removed
// list if it is in use. Unlike a clear, this gives no dead process's uses back.
void park(qb_entry *e) {
    qb_cache_insert(qbt::make_entry(e->realfilename));
    EXPECT_TRUE(qbt::on_removed_list(e)) << e->realfilename;
}

bool registered(qb_holder_slot *slot) {
    for (qb_holder_slot *s = qb_instance->holders; s; s = s->next)
        if (s == slot) return true;
    return false;
}

qb_holder_slot *own_slot() {
    for (qb_holder_slot *s = qb_instance->holders; s; s = s->next)
        if (s->pid == qb_os_pid()) return s;
    return nullptr;
}

TEST_F(Table, UsesAreRecordedForTheProcessAndGivenBack) {
    qb_entry *a = cached("rec-a.php");
    qb_entry *b = cached("rec-b.php");
    find(a->realfilename);
    find(a->realfilename);
    find(b->realfilename);
    qb_holder_slot *s = own_slot();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->used, 2u);
    int32_t total = 0;
    for (uint32_t i = 0; i < s->used; i++) {
        total += s->uses[i].count;
        EXPECT_EQ(s->uses[i].count, s->uses[i].entry->usecount);
    }
    EXPECT_EQ(total, 3);
    qb_release_used_entries();
    EXPECT_EQ(own_slot()->used, 0u);
    EXPECT_EQ(a->usecount + b->usecount, 0);
}

TEST_F(Table, UsesGivenBackInAnyOrderOrNeverStayMatched) {
    qb_entry *a = cached("order-a.php");
    qb_entry *b = cached("order-b.php");
    qb_entry *c = cached("order-c.php");
    for (qb_entry *e : {a, b, c, a}) find(e->realfilename);
    // a request list in the order of taking, the opposite of the usual
    qb_used_entry *reversed = nullptr;
    for (qb_used_entry *n = qb_globals.used_entries, *next; n; n = next) {
        next = n->next;
        n->next = reversed;
        reversed = n;
    }
    qb_globals.used_entries = reversed;
    qb_release_used_entries();
    EXPECT_EQ(own_slot()->used, 0u);
    EXPECT_EQ(a->usecount + b->usecount + c->usecount, 0);

    // a hit that never reached the request's list stays counted and recorded, so that
    // it is given back should this process die
    int32_t reloads = 1;
    qb_os_stat st = stat_of(b->realfilename);
    ASSERT_EQ(qb_cache_find(b->realfilename, &st, &reloads, 0), b);
    find(c->realfilename);
    qb_release_used_entries();
    ASSERT_EQ(own_slot()->used, 1u);
    EXPECT_EQ(own_slot()->uses[0].entry, b);
    EXPECT_EQ(b->usecount, 1);
    qb_cache_use(b);
    qb_release_used_entries();
    EXPECT_EQ(own_slot()->used, 0u);
}

TEST_F(Table, TheRegistryGrowsPastItsFirstRoom) {
    std::vector<qb_entry *> entries;
    for (int i = 0; i < 100; i++) entries.push_back(cached("grow" + std::to_string(i) + ".php"));
    for (int round = 0; round < 2; round++)
        for (qb_entry *e : entries) ASSERT_EQ(find(e->realfilename), e);
    qb_holder_slot *s = own_slot();
    ASSERT_NE(s, nullptr);
    // one record per use, in the order taken: the entries twice over
    ASSERT_EQ(s->used, 200u);
    EXPECT_GE(s->capacity, 200u);
    for (uint32_t i = 0; i < s->used; i++) {
        EXPECT_EQ(s->uses[i].entry, entries[i % 100]);
        EXPECT_EQ(s->uses[i].count, 1);
    }
    for (qb_entry *e : entries) EXPECT_EQ(e->usecount, 2);
    qb_release_used_entries();
    EXPECT_EQ(own_slot()->used, 0u);
    for (qb_entry *e : entries) EXPECT_EQ(e->usecount, 0);
}

TEST_F(Table, PurgeReturnsTheUsesOfDeadProcessesButNotOfLiveOnes) {
    qb_entry *dead_only = cached("dead-only.php");
    qb_entry *shared = cached("dead-and-live.php");
    qb_entry *live_only = cached("live-only.php");
    uint32_t pid = dead_pid();
    qb_holder_slot *dead_a = foreign_slot(pid, dead_only, 2);
    foreign_slot(pid, shared, 1);   // a second slot of the same dead process: both go
    ASSERT_EQ(find(shared->realfilename), shared);
    ASSERT_EQ(find(live_only->realfilename), live_only);
    // a live foreign holder: our parent, which outlives this test
    qb_holder_slot *live = foreign_slot(uint32_t(getppid()), live_only, 1);
    for (qb_entry *e : {dead_only, shared, live_only}) park(e);
    ASSERT_EQ(qb_instance->removed_count, 3);

    EXPECT_EQ(qb_cache_purge(), 1);
    EXPECT_FALSE(qbt::on_removed_list(dead_only));
    EXPECT_TRUE(qbt::on_removed_list(shared));
    EXPECT_EQ(shared->usecount, 1);
    EXPECT_TRUE(qbt::on_removed_list(live_only));
    EXPECT_EQ(live_only->usecount, 2);
    EXPECT_FALSE(registered(dead_a));
    EXPECT_TRUE(registered(live));
    EXPECT_EQ(qb_cache_reap_dead(), 0);

    qb_release_used_entries();
    EXPECT_FALSE(qbt::on_removed_list(shared));
    EXPECT_EQ(live_only->usecount, 1) << "the live holder's use stays";
    EXPECT_EQ(qb_cache_purge(), 0);
    // that holder ends: its slot is given back by the next purge
    live->pid = pid;
    EXPECT_EQ(qb_cache_purge(), 1);
    EXPECT_EQ(qb_instance->removed_count, 0);
    EXPECT_FALSE(registered(live));
}

// A process killed between the steps of changing a use, with or without the lock: taking
// one announces it in the slot, raises the count, records it; giving one back announces
// it, lowers the record, then the count. A death between the count and the record leaves
// one use counted that nobody gives back (`left`): the entry then stays, which costs
// memory; at no step may reaping the dead process give back more than it held, so the
// entry, which this process uses all along, is never freed under it.
struct KilledStep {
    const char *name;
    int step;
    bool lock_free;   // the child made its slot before, so its lookup takes no lock
    int32_t left;
};
const KilledStep kKilledSteps[] = {
    {"taking, announced", QB_STEP_TAKE_ANNOUNCED, true, 0},
    {"taking, counted but not recorded", QB_STEP_TAKE_COUNTED, true, 1},
    {"taking, recorded", QB_STEP_TAKE_RECORDED, true, 0},
    {"giving back, announced", QB_STEP_GIVE_ANNOUNCED, true, 0},
    {"giving back, record lowered but not the count", QB_STEP_GIVE_UNRECORDED, true, 1},
    {"giving back, both lowered", QB_STEP_GIVE_COUNTED, true, 0},
    {"taking in the lock, announced", QB_STEP_TAKE_ANNOUNCED, false, 0},
    {"taking in the lock, counted but not recorded", QB_STEP_TAKE_COUNTED, false, 1},
    {"taking in the lock, recorded", QB_STEP_TAKE_RECORDED, false, 0},
};

int kill_at_step;

TEST_F(Table, AProcessKilledBetweenTheStepsOfAUseNeverFreesALiveUse) {
    for (const auto &c : kKilledSteps) {
        qb_entry *e = cached("killed-step.php");
        qb_entry *warm = cached("killed-step-warm.php");
        ASSERT_EQ(find(e->realfilename), e) << c.name;   // our use, held throughout
        pid_t child = fork();
        if (child == 0) {
            qb_globals.used_entries = nullptr;   // the parent's uses are not ours
            if (c.lock_free) {
                if (find(warm->realfilename) != warm) _exit(3);
                qb_release_used_entries();
                if (!own_slot()) _exit(4);
            } else if (own_slot()) {
                _exit(5);
            }
            kill_at_step = c.step;
            qb_cache_step_hook = [](int step) {
                if (step == kill_at_step) raise(SIGKILL);
            };
            if (find(e->realfilename) != e) _exit(6);
            qb_release_used_entries();
            _exit(7);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << c.name << ": the child ended with " << status;

        EXPECT_EQ(qb_cache_reap_dead(), 1) << c.name;
        EXPECT_FALSE(qb_cache_poisoned()) << c.name;
        EXPECT_EQ(e->usecount, 1 + c.left) << c.name << ": ours and what the dead one left";
        park(e);
        qb_cache_purge();
        EXPECT_TRUE(qbt::on_removed_list(e)) << c.name << ": freed while we run it";
        qb_release_used_entries();
        EXPECT_EQ(qbt::on_removed_list(e), c.left > 0) << c.name;
        if (c.left > 0) {
            EXPECT_EQ(e->usecount, c.left) << c.name;
            e->usecount = 0;   // what only a restart would give back
        }
        qb_cache_clear();
        qb_cache_purge();
        EXPECT_EQ(qb_instance->removed_count, 0) << c.name;
    }
}

// A walker stopped in the middle of its lock-free lookup, the entry found but its use not
// yet counted: a writer that drops the entry then must not free it (the walker is about
// to count a use of it), and parks it instead; once the walker went on and gave its use
// back, the entry is freed.
TEST_F(Table, AnEntryAStoppedWalkerFoundIsParkedNotFreed) {
    qb_entry *e = cached("stopped-walker.php");
    qb_entry *warm = cached("stopped-walker-warm.php");
    pid_t child = fork();
    if (child == 0) {
        qb_globals.used_entries = nullptr;
        if (find(warm->realfilename) != warm) _exit(3);
        qb_release_used_entries();
        qb_cache_step_hook = [](int step) {
            if (step == QB_STEP_TAKE_ANNOUNCED) raise(SIGSTOP);
        };
        if (find(e->realfilename) != e) _exit(4);
        qb_cache_step_hook = nullptr;
        if (e->usecount != 1) _exit(5);
        qb_release_used_entries();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    park(e);   // a newer copy: the old one, counted 0, would be freed were nobody walking
    EXPECT_EQ(e->usecount, 0);
    EXPECT_TRUE(qbt::on_removed_list(e)) << "freed under a walk";
    kill(child, SIGCONT);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(qbt::on_removed_list(e)) << "the walker's release frees it";
    EXPECT_EQ(qb_instance->removed_count, 0);
    EXPECT_EQ(qb_cache_reap_dead(), 1);
}

// Records in the slot of a dead process that this table did not make are not given back:
// a count above the entry's, an entry on no list, a block outside the segment.
struct PlantedRecord {
    const char *name;
    qb_holder_use (*record)(qb_entry *used, qb_entry *unlisted);
};
const PlantedRecord kPlantedRecords[] = {
    {"more uses than the entry counts", [](qb_entry *used, qb_entry *) { return qb_holder_use{used, 5}; }},
    {"an entry on no list", [](qb_entry *, qb_entry *unlisted) { return qb_holder_use{unlisted, 1}; }},
    {"outside the segment", [](qb_entry *, qb_entry *) {
         return qb_holder_use{reinterpret_cast<qb_entry *>(16), 1}; }},
};

TEST_F(Table, PlantedRecordsOfTheDeadAreNotGivenBack) {
    for (const auto &c : kPlantedRecords) {
        qb_entry *e = cached("planted-record.php");
        qb_entry *unlisted = qbt::make_entry(qbt::scratch_file("planted-unlisted.php", "<?php\n"));
        ASSERT_EQ(find(e->realfilename), e);
        qb_holder_slot *s = foreign_slot(dead_pid(), e, 0);
        s->uses[0] = c.record(e, unlisted);
        int32_t unlisted_count = unlisted->usecount = 1;
        park(e);
        EXPECT_EQ(qb_cache_reap_dead(), 1) << c.name;
        EXPECT_EQ(e->usecount, 1) << c.name;
        EXPECT_EQ(unlisted->usecount, unlisted_count) << c.name;
        EXPECT_TRUE(qbt::on_removed_list(e)) << c.name;
        qb_release_used_entries();
        EXPECT_FALSE(qbt::on_removed_list(e)) << c.name;
        qb_shm_free(qb_instance->segment, unlisted);
    }
}

// Forked processes look entries up while another replaces them, prunes and purges: every
// entry a lookup returns is still the one of its key, whole, and counted while it is used;
// at the end no use is left counted, and clearing and purging gives back every block.
void fill_canary(qb_entry *e) {
    size_t key = strlen(e->realfilename) + 1;
    unsigned char *image = reinterpret_cast<unsigned char *>(e->realfilename) + key;
    size_t bytes = e->size - offsetof(qb_entry, realfilename) - key;
    for (size_t i = 0; i < bytes; i++) image[i] = (unsigned char)(e->realfilename[i % key] + i);
}

bool canary_whole(const qb_entry *e) {
    size_t key = strlen(e->realfilename) + 1;
    const unsigned char *image = reinterpret_cast<const unsigned char *>(e->realfilename) + key;
    size_t bytes = e->size - offsetof(qb_entry, realfilename) - key;
    for (size_t i = 0; i < bytes; i++)
        if (image[i] != (unsigned char)(e->realfilename[i % key] + i)) return false;
    return true;
}

qb_entry *canary_entry(const std::string &path) {
    qb_entry *e = qbt::make_entry(path, 0, 0, 96);
    if (e) fill_canary(e);
    return e;
}

TEST_F(Table, ForkedLookupsAndDropsLoseNoUseAndFreeNothingInUse) {
    const int kKeys = 24, kLookers = 3, kLookups = 20000;
    std::vector<std::string> keys;
    for (int i = 0; i < kKeys; i++) {
        keys.push_back(qbt::scratch_file("forked" + std::to_string(i) + ".php", "<?php\n"));
        qb_cache_insert(canary_entry(keys.back()));
    }
    // the children start together: each waits until the parent closes the pipe
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    std::vector<pid_t> children;
    for (int p = 0; p <= kLookers; p++) {
        pid_t child = fork();
        if (child != 0) {
            children.push_back(child);
            continue;
        }
        close(start[1]);
        char c;
        if (read(start[0], &c, 1) != 0) _exit(7);
        srand(unsigned(p + 1));
        if (p == kLookers) {
            // the writer: a newer copy of a key drops the older (freed, or parked while
            // used), now and then a prune and a purge
            for (int i = 0; i < kLookups / 4; i++) {
                qb_entry *e = canary_entry(keys[size_t(rand()) % keys.size()]);
                if (!e) _exit(2);
                qb_cache_insert(e);
                if (i % 97 == 0) qb_cache_clean(qb_os_time());
                if (i % 31 == 0) qb_cache_purge();
            }
            _exit(0);
        }
        int hits = 0;
        for (int i = 0; i < kLookups; i++) {
            const std::string &key = keys[size_t(rand()) % keys.size()];
            qb_entry *e = find(key);
            if (e) {
                hits++;
                if (key != e->realfilename || !canary_whole(e)) _exit(3);
                if (__atomic_load_n(&e->usecount, __ATOMIC_ACQUIRE) < 1) _exit(4);
            }
            if (i % 7 == 6) {
                for (qb_used_entry *n = qb_globals.used_entries; n; n = n->next)
                    if (!canary_whole(n->entry)) _exit(5);
                qb_release_used_entries();
            }
        }
        qb_release_used_entries();
        _exit(hits > 0 ? 0 : 6);
    }
    close(start[0]);
    close(start[1]);
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child ended with " << status;
    }
    int32_t counted = 0;
    for (int b = 0; b < QB_BUCKETS; b++)
        for (qb_entry *e = qb_instance->buckets[b]; e; e = e->next) counted += e->usecount;
    for (qb_entry *e = qb_instance->removed_list; e; e = e->next) counted += e->usecount;
    EXPECT_EQ(counted, 0) << "uses left counted after every process gave its uses back";
    EXPECT_EQ(qbt::count_chain_entries(), kKeys);
    EXPECT_EQ(qb_instance->cached_count, kKeys);
    qb_cache_clear();
    EXPECT_EQ(qb_cache_reap_dead(), 0) << "the children's slots went with the clear";
    qb_cache_purge();
    EXPECT_EQ(available(), empty_available) << "a block was lost";
}

// A chain that loops or leaves the segment (planted, or left by a crash) ends the walk of
// a lookup, lock-free and locked alike: what lies before the damage is found, the rest
// misses, and nothing hangs or reads outside the segment.
struct ChainDamage {
    const char *name;
    qb_entry *(*next)(qb_entry *last);
};
const ChainDamage kChainDamage[] = {
    {"a cycle", [](qb_entry *last) { return last; }},
    {"past the segment's end", [](qb_entry *) {
         return reinterpret_cast<qb_entry *>(qb_instance->segment->base + qb_instance->segment->size + 64); }},
    {"below the segment", [](qb_entry *) { return reinterpret_cast<qb_entry *>(16); }},
    {"misaligned", [](qb_entry *last) {
         return reinterpret_cast<qb_entry *>(reinterpret_cast<char *>(last) + 4); }},
    {"the segment's last bytes", [](qb_entry *) {
         return reinterpret_cast<qb_entry *>(qb_instance->segment->base + qb_instance->segment->size - 24); }},
};

// `n` keys of one bucket, the first at `path`.
std::vector<std::string> keys_of_one_bucket(const std::string &stem, size_t n) {
    std::vector<std::string> keys;
    uint32_t bucket = 0;
    for (int i = 0; keys.size() < n; i++) {
        std::string path = qbt::scratch_dir() + "/" + stem + std::to_string(i) + ".php";
        uint32_t b = uint32_t(zend_get_hash_value(path.c_str(), path.size())) & (QB_BUCKETS - 1);
        if (keys.empty()) bucket = b;
        if (b == bucket) keys.push_back(path);
    }
    return keys;
}

TEST_F(Table, ADamagedChainEndsTheWalk) {
    std::vector<std::string> keys = keys_of_one_bucket("chain", 3);
    qb_entry *last = cached(keys[0].substr(keys[0].rfind('/') + 1));
    qb_entry *first = cached(keys[1].substr(keys[1].rfind('/') + 1));
    ASSERT_EQ(first->next, last);
    // this process has a slot: its lookups walk without the lock, and leave the damage to
    // the locked walk
    ASSERT_EQ(find(first->realfilename), first);
    qb_release_used_entries();
    ASSERT_NE(own_slot(), nullptr);
    for (const auto &d : kChainDamage) {
        last->next = d.next(last);
        EXPECT_EQ(find(keys[2]), nullptr) << d.name;
        EXPECT_EQ(find(last->realfilename), last) << d.name;
        EXPECT_EQ(find(first->realfilename), first) << d.name;
        qb_release_used_entries();
        // a process without a slot looks up under the lock from the start
        pid_t child = fork();
        if (child == 0) {
            qb_globals.used_entries = nullptr;
            if (find(keys[2]) != nullptr) _exit(2);
            if (find(last->realfilename) != last) _exit(3);
            qb_release_used_entries();
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << d.name << ": " << status;
        last->next = nullptr;
        EXPECT_EQ(qb_cache_reap_dead(), 1) << d.name;
    }
}

// A new process (a forked child, which never made a slot) whose id an ended process had.
TEST_F(Table, AProcessTakesOverTheSlotOfAnEarlierProcessOfItsId) {
    qb_entry *e = cached("same-pid.php");
    qb_entry *other = cached("same-pid-other.php");
    pid_t child = fork();
    if (child == 0) {
        qb_globals.used_entries = nullptr;
        // the earlier process of our id left a slot with a use of `e`, now parked
        qb_holder_slot *earlier = foreign_slot(qb_os_pid(), e, 1);
        park(e);
        // our first use finds the slot and gives its uses back first
        if (find(other->realfilename) != other) _exit(2);
        if (qbt::on_removed_list(e) || qb_instance->removed_count != 0) _exit(3);
        if (own_slot() != earlier || earlier->used != 1 || earlier->uses[0].entry != other) _exit(4);
        // and walks without the lock from then on, in that slot
        qb_release_used_entries();
        if (find(other->realfilename) != other || earlier->uses[0].entry != other) _exit(5);
        qb_release_used_entries();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(qb_cache_reap_dead(), 1);
}

TEST_F(Table, EntriesStoredWithAUseRecordIt) {
    std::string path = qbt::scratch_file("from-disk.php", "<?php\n");
    qb_entry *e = qbt::make_entry(path);
    e->usecount = 1;
    e->hits = 1;
    qb_cache_insert(e);
    qb_cache_use(e);
    EXPECT_EQ(e->usecount, 1);
    qb_holder_slot *s = own_slot();
    ASSERT_NE(s, nullptr);
    bool found = false;
    for (uint32_t i = 0; i < s->used; i++) found |= s->uses[i].entry == e && s->uses[i].count == 1;
    EXPECT_TRUE(found);
    qb_cache_clear();
    qb_release_used_entries();
    EXPECT_EQ(qb_instance->removed_count, 0);
}

// ---- the table's soundness check ---------------------------------------------------------

struct TableDamage {
    const char *name;
    bool sound;   // the check passes
    void (*apply)(qb_entry *a, qb_entry *b, qb_entry *parked);
};
const TableDamage kTableDamage[] = {
    {"nothing", true, [](qb_entry *, qb_entry *, qb_entry *) {}},
    {"cached_count high", false, [](qb_entry *, qb_entry *, qb_entry *) { qb_instance->cached_count++; }},
    {"removed_count low", false, [](qb_entry *, qb_entry *, qb_entry *) { qb_instance->removed_count--; }},
    {"wrong bucket", false, [](qb_entry *a, qb_entry *, qb_entry *) { a->hash ^= 1; }},
    {"chain cycle", false, [](qb_entry *a, qb_entry *, qb_entry *) { a->next = a; }},
    {"outside the segment", false, [](qb_entry *a, qb_entry *, qb_entry *) {
         a->next = reinterpret_cast<qb_entry *>(qb_instance->segment->base + qb_instance->segment->size + 64); }},
    {"misaligned entry", false, [](qb_entry *a, qb_entry *, qb_entry *) {
         a->next = reinterpret_cast<qb_entry *>(reinterpret_cast<char *>(a) + 4); }},
    {"removed flag in a chain", false, [](qb_entry *, qb_entry *b, qb_entry *) { b->removed = 1; }},
    {"removed list cycle", false, [](qb_entry *, qb_entry *, qb_entry *p) { p->next = p; }},
    {"half an unlink", false, [](qb_entry *, qb_entry *b, qb_entry *) {
         // out of its chain, the count not yet lowered
         qb_instance->buckets[b->hash & 511] = b->next; }},
    // the records of the living change without the lock: a reap checks those of the dead
    {"registry record too high", true, [](qb_entry *, qb_entry *b, qb_entry *) {
         own_slot()->uses[0].count = b->usecount + 5; }},
    // the writers find the walkers through the list of slots
    {"registry outside the segment", false, [](qb_entry *, qb_entry *, qb_entry *) {
         own_slot()->next = reinterpret_cast<qb_holder_slot *>(16); }},
    {"registry cycle", false, [](qb_entry *, qb_entry *, qb_entry *) { own_slot()->next = own_slot(); }},
};

TEST_F(Table, CheckFindsDamagedChainsAndCounts) {
    qb_segment *seg = qb_instance->segment;
    for (const auto &d : kTableDamage) {
        // a and b share a chain: their keys are chosen to agree in the low nine bits
        qb_entry *a = cached("check-a.php");
        qb_entry *b = nullptr;
        for (int i = 0; !b; i++) {
            std::string path = qbt::scratch_dir() + "/check-b" + std::to_string(i) + ".php";
            if ((zend_get_hash_value(path.c_str(), path.size()) & 511) != (a->hash & 511)) continue;
            b = cached("check-b" + std::to_string(i) + ".php");
        }
        ASSERT_EQ(b->next, a);
        qb_entry *parked = cached("check-parked.php");
        find(parked->realfilename);
        find(b->realfilename);
        qb_cache_insert(qbt::make_entry(parked->realfilename));   // parks the used one
        ASSERT_TRUE(qbt::on_removed_list(parked));

        ASSERT_TRUE(qb_shm_lock(seg, QB_LOCK_WRITE));
        qb_shared saved_shared = *qb_instance;
        qb_entry saved_a = *a, saved_b = *b, saved_parked = *parked;
        qb_holder_slot saved_slot = *own_slot();
        qb_holder_use saved_use = own_slot()->uses[0];
        qb_holder_slot *slot = own_slot();
        d.apply(a, b, parked);
        EXPECT_EQ(qb_cache_check(seg, qb_instance), d.sound ? 1 : 0) << d.name;
        EXPECT_EQ(qb_shm_check_all(seg), d.sound ? 1 : 0) << d.name;
        EXPECT_NE(qb_instance->holders, nullptr) << d.name << ": the registry stays";
        // put everything back as it was
        *qb_instance = saved_shared;
        *a = saved_a;
        *b = saved_b;
        *parked = saved_parked;
        *slot = saved_slot;
        slot->uses[0] = saved_use;
        EXPECT_EQ(qb_cache_check(seg, qb_instance), 1) << d.name;
        qb_shm_unlock(seg);
        qb_release_used_entries();
        qb_cache_clear();
        qb_cache_purge();
    }
}

// Last, because the segment stays given up for the rest of the process.
TEST_F(Table, ZzAGivenUpSegmentActsAsNoCache) {
    qb_entry *e = cached("given-up.php");
    qb_segment *seg = qb_instance->segment;
    ASSERT_TRUE(qb_shm_lock(seg, QB_LOCK_WRITE));
    qb_shm_poison(seg);
    qb_shm_unlock(seg);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(find(e->realfilename), nullptr);
    EXPECT_EQ(qb_instance->enabled, 0);
    qb_instance->enabled = 1;   // an administrator switching it back on changes nothing
    EXPECT_EQ(find(e->realfilename), nullptr);
    EXPECT_EQ(qb_shm_malloc(seg, 100), nullptr);
    EXPECT_EQ(qb_cache_malloc_pruning(100), nullptr);
    EXPECT_EQ(qb_shm_available(seg), 0u);
    EXPECT_EQ(qb_cache_purge(), 0);
    EXPECT_EQ(qb_cache_poisoned(), 1);
    std::string err = ::testing::internal::GetCapturedStderr();
    size_t first = err.find("switched off for every process");
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("switched off for every process", first + 1), std::string::npos) << "once: " << err;
    EXPECT_EQ(err.find("Could not lock"), std::string::npos) << err;
    EXPECT_EQ(e->usecount, 0);
    qb_instance->enabled = 1;
}

}  // namespace
