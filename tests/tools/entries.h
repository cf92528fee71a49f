// Entries for tests and benchmarks of the shared table: a block of the segment with a
// header and a key, as the store would make one before inserting it (no image).
#pragma once

#include <cstring>
#include <string>

#include "cache/cache.h"
#include "os/os.h"
#include "quillbramble.h"

namespace qbt {

// An entry for `key`, recording the file's facts (taken from the file when it exists,
// else the given ones). Null when the segment is full.
inline qb_entry *make_entry(const std::string &key, int32_t mtime = 0, int32_t filesize = 0,
                            uint32_t image_bytes = 0) {
    qb_os_stat st;
    if (qb_os_stat_path(key.c_str(), &st)) {
        mtime = st.mtime;
        filesize = int32_t(st.size);
    }
    uint32_t size = uint32_t(offsetof(qb_entry, realfilename) + key.size() + 1 + image_bytes);
    auto *e = static_cast<qb_entry *>(qb_shm_malloc(qb_instance->segment, size));
    if (!e) return nullptr;
    memset(e, 0, size);
    e->filesize = filesize;
    e->mtime = mtime;
    e->size = size;
    e->reloads = 1;
    memcpy(e->realfilename, key.c_str(), key.size() + 1);
    return e;
}

inline int count_chain_entries() {
    int n = 0;
    for (int b = 0; b < QB_BUCKETS; b++)
        for (qb_entry *e = qb_instance->buckets[b]; e; e = e->next) n++;
    return n;
}

inline bool on_removed_list(const qb_entry *x) {
    for (qb_entry *e = qb_instance->removed_list; e; e = e->next)
        if (e == x) return true;
    return false;
}

inline bool in_chain(const qb_entry *x) {
    for (qb_entry *e = qb_instance->buckets[x->hash & (QB_BUCKETS - 1)]; e; e = e->next)
        if (e == x) return true;
    return false;
}

}  // namespace qbt
