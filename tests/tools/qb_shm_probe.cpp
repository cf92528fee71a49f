// A process of its own on a shared segment, for the multi-process tests: it runs the
// actions given on its command line in order and reports each on standard output, one
// line per action, so that a test can follow it with read_until.
//
//   qb_shm_probe <sapi-name> <action>...
//
//   size:<MiB>             segment size for a creation (before init)
//   occupy:<hex address>   map 64 KiB of private memory there first (before init)
//   init                   attach, or create when there is no segment
//   store:<path>           put an entry for the file into the table
//   use:<path>             look the file up; a hit is kept as a use of this request
//   release                give back this request's uses
//   clear | purge | reap   the maintenance primitives
//   info                   the control block's counters and switches
//   check                  the soundness checks, under the lock
//   verify                 the key of every entry in use, read from the segment
//   stress:<ops>:<seed>    allocate and free at random under the lock, checking that no
//                          other process wrote into our blocks
//   fill                   allocate everything left and overwrite it
//   hold                   take the lock and wait to be killed
//   break-free             take the lock, do half of a split, wait to be killed
//   break-chain:<path>     take the lock, unlink the entry without lowering the count,
//                          wait to be killed
//   set-layout:<hex>       write another layout word into the segment's header
//   wait                   wait to be killed
//   wait-file:<path>       wait until the file exists
//   mark:<text>            print the text
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine.h"
#include "entries.h"
#include "shm/shm.h"

namespace {

std::vector<std::string> split(const std::string &s) {
    std::vector<std::string> v;
    size_t from = 0;
    for (;;) {
        size_t to = s.find(':', from);
        v.push_back(s.substr(from, to - from));
        if (to == std::string::npos) return v;
        from = to + 1;
    }
}

[[noreturn]] void wait_forever() {
    for (;;) pause();
}

qb_segment *seg() { return qb_instance ? qb_instance->segment : nullptr; }

int count_holders() {
    int n = 0;
    for (qb_holder_slot *s = qb_instance->holders; s; s = s->next) n++;
    return n;
}

qb_entry *chain_entry(const std::string &key) {
    uint32_t h = uint32_t(zend_get_hash_value(key.c_str(), uint(key.size())));
    for (qb_entry *e = qb_instance->buckets[h & (QB_BUCKETS - 1)]; e; e = e->next)
        if (key == e->realfilename) return e;
    return nullptr;
}

struct Block {
    unsigned char *p;
    uint32_t n;
    unsigned char fill;
};

bool intact(const Block &b) {
    for (uint32_t i = 0; i < b.n; i++)
        if (b.p[i] != b.fill) return false;
    return true;
}

void stress(int ops, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<Block> live;
    int refused = 0, corrupt = 0;
    for (int i = 0; i < ops; i++) {
        if (!live.empty() && (live.size() > 200 || rng() % 2)) {
            size_t k = rng() % live.size();
            if (!intact(live[k])) corrupt++;
            qb_shm_free(seg(), live[k].p);
            live[k] = live.back();
            live.pop_back();
            continue;
        }
        uint32_t n = 1 + rng() % (rng() % 8 == 0 ? 16384 : 512);
        auto *p = static_cast<unsigned char *>(qb_shm_malloc(seg(), n));
        if (!p) {
            refused++;
            continue;
        }
        unsigned char fill = (unsigned char)(1 + rng() % 255);
        memset(p, fill, n);
        live.push_back({p, n, fill});
    }
    for (const Block &b : live) {
        if (!intact(b)) corrupt++;
        qb_shm_free(seg(), b.p);
    }
    printf("stress done ops=%d refused=%d corrupt=%d\n", ops, refused, corrupt);
}

void take_lock_or_die() {
    if (!qb_shm_lock(seg(), QB_LOCK_WRITE)) {
        printf("lock failed\n");
        exit(3);
    }
}

void cleanup_scratch() {
    std::string dir = qbt::scratch_dir();
    unlink((dir + "/ini/php.ini").c_str());
    rmdir((dir + "/ini").c_str());
    rmdir(dir.c_str());
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 3) {
        fprintf(stderr, "usage: %s <sapi-name> <action>...\n", argv[0]);
        return 2;
    }
    if (!qbt::engine_start({"", qbt::Load::none})) return 2;
    // the engine has read its ini; most probes end by SIGKILL, so tidy up now
    cleanup_scratch();
    std::string sapi = argv[1];
    shm_size = 8;
    qb_globals.check_mtime = 0;
    qb_globals.req_start = qb_os_time();

    for (int i = 2; i < argc; i++) {
        std::vector<std::string> a = split(argv[i]);
        const std::string &op = a[0];
        std::string arg = a.size() > 1 ? a[1] : "";
        if (op == "size") {
            shm_size = atoi(arg.c_str());
        } else if (op == "occupy") {
            void *want = reinterpret_cast<void *>(strtoul(arg.c_str(), nullptr, 16));
            void *got = mmap(want, 65536, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            printf("occupy %s\n", got == want ? "ok" : "failed");
        } else if (op == "init") {
            if (qb_cache_init_named(sapi.c_str()) != 0) {
                printf("init failed\n");
                return 1;
            }
            printf("init ok base=%p root=%p creator=%d pid=%u\n", static_cast<void *>(seg()->base),
                   static_cast<void *>(qb_instance), qb_instance->owner_pid == qb_os_pid(), qb_os_pid());
        } else if (op == "store") {
            qb_entry *e = qbt::make_entry(arg);
            if (e) qb_cache_insert(e);
            printf("store %s %s\n", arg.c_str(), e && qbt::in_chain(e) ? "ok" : "failed");
        } else if (op == "use") {
            qb_os_stat st{};
            qb_os_stat_path(arg.c_str(), &st);
            int32_t reloads = 1;
            qb_entry *e = qb_cache_find(arg.c_str(), &st, &reloads, 0);
            if (e) qb_cache_use(e);
            printf("use %s %s usecount=%d\n", arg.c_str(), e ? "hit" : "miss", e ? e->usecount : -1);
        } else if (op == "release") {
            qb_release_used_entries();
            printf("released\n");
        } else if (op == "clear") {
            qb_cache_clear();
            printf("cleared\n");
        } else if (op == "purge") {
            printf("purged %d\n", qb_cache_purge());
        } else if (op == "reap") {
            printf("reaped %d\n", qb_cache_reap_dead());
        } else if (op == "info") {
            qb_shared *sh = qb_instance;
            int poisoned = qb_cache_poisoned();
            printf("info cached=%d removed=%d available=%u memory=%d enabled=%d poisoned=%d holders=%d\n",
                   sh->cached_count, sh->removed_count, qb_shm_available(seg()), sh->memory_size,
                   sh->enabled, poisoned, poisoned ? -1 : count_holders());
        } else if (op == "check") {
            if (!qb_shm_lock(seg(), QB_LOCK_WRITE)) {
                printf("check nolock\n");
                continue;
            }
            int alloc = qb_shm_check(seg());
            int all = qb_shm_check_all(seg());
            qb_shm_unlock(seg());
            printf("check allocator=%d all=%d\n", alloc, all);
        } else if (op == "verify") {
            for (qb_used_entry *u = qb_globals.used_entries; u; u = u->next)
                printf("verify %s usecount=%d removed=%d\n", u->entry->realfilename, u->entry->usecount,
                       u->entry->removed);
            printf("verified\n");
        } else if (op == "stress") {
            stress(atoi(arg.c_str()), a.size() > 2 ? unsigned(atoi(a[2].c_str())) : 1u);
        } else if (op == "fill") {
            uint32_t total = 0;
            for (uint32_t n = 65536; n >= 8; n /= 2)
                while (void *p = qb_shm_malloc(seg(), n)) {
                    memset(p, 0xAB, n);
                    total += n;
                }
            printf("filled %u\n", total);
        } else if (op == "hold") {
            take_lock_or_die();
            printf("LOCKED\n");
            wait_forever();
        } else if (op == "set-layout") {
            seg()->layout = uint32_t(strtoul(arg.c_str(), nullptr, 16));
            printf("layout %08x\n", (unsigned)seg()->layout);
        } else if (op == "break-free") {
            take_lock_or_die();
            // the rest block written, the block's size lowered, the tree and `available`
            // not yet changed: a split interrupted half-way
            char *b = reinterpret_cast<char *>(seg()->free_tree);
            auto *tail = reinterpret_cast<qb_free_node *>(b + 64);
            tail->head.size = seg()->free_tree->head.size - 64;
            tail->head.tag = QB_FREE_TAG(1);
            tail->left = tail->right = nullptr;
            seg()->free_tree->head.size = 64;
            printf("LOCKED\n");
            wait_forever();
        } else if (op == "break-chain") {
            take_lock_or_die();
            qb_entry *e = chain_entry(arg);
            if (!e) {
                printf("break-chain: no entry\n");
                return 1;
            }
            // out of its chain, the count not yet lowered: a lookup interrupted half-way
            qb_entry **link = &qb_instance->buckets[e->hash & (QB_BUCKETS - 1)];
            while (*link != e) link = &(*link)->next;
            *link = e->next;
            printf("LOCKED\n");
            wait_forever();
        } else if (op == "wait") {
            printf("WAITING\n");
            wait_forever();
        } else if (op == "wait-file") {
            for (int t = 0; t < 30000 && access(arg.c_str(), F_OK) != 0; t += 5)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            printf("file %s\n", access(arg.c_str(), F_OK) == 0 ? "seen" : "missing");
        } else if (op == "mark") {
            printf("%s\n", arg.c_str());
        } else {
            fprintf(stderr, "unknown action %s\n", argv[i]);
            return 2;
        }
    }
    qb_cache_detach();
    return 0;
}
