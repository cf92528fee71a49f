// Fuzzing the loading of cache entries read from disk. The input stands for the entry and
// its pointer map as the disk loader hands them over: the entry's bytes (as many as its
// own `size` says, which the loader has matched with the file) read whole into a fresh
// 8-aligned block, then the map (the bytes after the entry, cut or filled with zeros to
// the length the entry's size needs, as the loader has matched it), checksums and key
// already compared. Relocation must then refuse or accept without ever reading or writing
// outside the block, and an accepted entry must be sound where it now lies: the same walk,
// made in place, accepts it again.
//
// What relocation accepts is then rebuilt and run, as a server would: the entry goes into
// a cache file of its own (under a key of the same length, so that nothing in the image
// moves), and a php-cgi with the extension serves its script from that file. A child that
// dies of a signal is a failure of the fuzzer; one that runs too long is killed and let
// be (a changed jump may well loop). The script file itself says "compiled" when run:
// the statistics at exit tell how many images were served from their files.
//
// Built with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer around the
// relocation; the engine runs embedded with PHP's allocator off, so that every allocation
// is one the sanitizer watches. The children are the project's own php-cgi and library,
// started through the tests' harness; every php-cgi of a machine shares one segment, so
// the fuzzer runs in a mount namespace of its own (as every test that starts php-cgi).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include "php.h"
#include "php_embed.h"
}

#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cache/disk.h"
#include "crc32_bytewise.h"
#include "engine.h"
#include "image/image.h"
#include "image/records.h"
#include "process.h"

extern "C" {
#include "ext/standard/md5.h"
}

// Entries beyond this are cut: they only slow the fuzzer down.
#define QB_FUZZ_MAX_ENTRY (1u << 20)

// ---- Running an accepted entry in php-cgi -----------------------------------------------

// How long one child may run; its script's own limit is shorter.
#define QB_FUZZ_CHILD_MS 3000

struct qb_fuzz_runner {
    std::string dir;        // scripts, below the harness's scratch directory
    std::string cache;      // the children's cache directory
    std::string ini;
    qb_disk_header header;  // the magic, format and versions of a file this build wrote
    bool ready = false;
    unsigned run = 0, served = 0, compiled = 0, timed_out = 0, too_short = 0;
};
static qb_fuzz_runner qb_runner;

static std::string qb_fuzz_file_of(const std::string &key) {
    PHP_MD5_CTX ctx;
    unsigned char digest[16];
    char hex[33];
    PHP_MD5Init(&ctx);
    PHP_MD5Update(&ctx, key.data(), key.size());
    PHP_MD5Final(digest, &ctx);
    make_digest(hex, digest);
    std::string d = qb_runner.cache + "/" + hex[0];
    mkdir(d.c_str(), 0700);
    d += std::string("/") + hex[1];
    mkdir(d.c_str(), 0700);
    return d + "/" QB_DISK_PREFIX + hex;
}

static void qb_fuzz_put(const std::string &path, const void *bytes, size_t n) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(bytes, 1, n, f) != n) {
        fprintf(stderr, "disk_loader_fuzz: cannot write %s\n", path.c_str());
        abort();
    }
    fclose(f);
}

static void qb_fuzz_report() {
    if (!qb_runner.ready) return;
    fprintf(stderr, "disk_loader_fuzz: %u accepted entries run in php-cgi: %u served from their files, "
                    "%u compiled afresh, %u stopped after %d ms; %u keys too short to run\n",
            qb_runner.run, qb_runner.served, qb_runner.compiled, qb_runner.timed_out, QB_FUZZ_CHILD_MS,
            qb_runner.too_short);
}

// The header of a cache file as this build writes it, from a file that php-cgi wrote.
static void qb_fuzz_start_runner() {
    qb_runner.dir = qbt::scratch_dir() + "/r";
    qb_runner.cache = qbt::scratch_dir() + "/cache";
    mkdir(qb_runner.dir.c_str(), 0700);
    mkdir(qb_runner.cache.c_str(), 0700);
    qb_runner.ini = qbt::write_ini("cgi.force_redirect=0\nlog_errors=0\ndisplay_errors=1\n"
                                   "max_execution_time=1\nmemory_limit=128M\n"
                                   "quillbramble.check_mtime=0\nquillbramble.debug=0\n"
                                   "quillbramble.cache_dir=\"" + qb_runner.cache + "\"\n");
    std::string probe = qb_runner.dir + "/probe.php";
    qb_fuzz_put(probe, "<?php echo 1;", 13);
    qbt::ProcessResult r = qbt::cgi_run(qb_runner.ini, probe, {}, QB_FUZZ_CHILD_MS);
    std::string file = qbt::read_file(qb_fuzz_file_of(probe));
    if (r.out != "1" || file.size() < sizeof(qb_disk_header)) {
        fprintf(stderr, "disk_loader_fuzz: php-cgi with the extension wrote no cache file (%s)\n", r.err.c_str());
        abort();
    }
    memcpy(&qb_runner.header, file.data(), sizeof(qb_disk_header));
    qb_runner.ready = true;
    atexit(qb_fuzz_report);
}

// Writes the entry (as it came, before relocation) under a key of its own key's length and
// serves that script through php-cgi from the file.
static void qb_fuzz_run(const uint8_t *entry_bytes, uint32_t size, const uint32_t *map, uint32_t map_bytes) {
    std::vector<uint64_t> words(size / 8 + 1);
    memcpy(words.data(), entry_bytes, size);
    qb_entry *e = (qb_entry *)words.data();
    const size_t key_len = strlen(e->realfilename);
    const std::string prefix = qb_runner.dir + "/";
    if (key_len < prefix.size() + 5) {
        qb_runner.too_short++;
        return;
    }
    // The pool shares the key with the bodies' file names: they follow it.
    std::string key = prefix + std::string(key_len - prefix.size() - 4, 'x') + ".php";
    memcpy(e->realfilename, key.c_str(), key_len + 1);
    qb_fuzz_put(key, "<?php echo 'compiled';", 22);

    qb_disk_header h = qb_runner.header;
    h.size = size;
    h.mtime = e->mtime;
    h.ts = e->ts;
    h.crc = qbt_crc32_bytewise(e, size);
    h.map_size = map_bytes;
    h.map_crc = qbt_crc32_bytewise(map, map_bytes);
    std::string file((const char *)&h, sizeof h);
    file.append((const char *)e, size);
    file.append((const char *)map, map_bytes);
    qb_fuzz_put(qb_fuzz_file_of(key), file.data(), file.size());

    qbt::ProcessResult r = qbt::cgi_run(qb_runner.ini, key, {}, QB_FUZZ_CHILD_MS);
    qb_runner.run++;
    if (r.timed_out) {
        qb_runner.timed_out++;
        return;
    }
    if (r.signal) {
        fprintf(stderr, "disk_loader_fuzz: php-cgi died of signal %d running an accepted entry\n%s\n", r.signal,
                r.err.c_str());
        abort();
    }
    if (r.out.find("compiled") != std::string::npos)
        qb_runner.compiled++;
    else
        qb_runner.served++;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    setenv("USE_ZEND_ALLOC", "0", 1);
    php_embed_module.php_ini_ignore = 1;
    static char arg0[] = "disk_loader_fuzz";
    static char *args[] = {arg0, nullptr};
    if (php_embed_init(1, args) == FAILURE) {
        fprintf(stderr, "disk_loader_fuzz: the engine did not start\n");
        abort();
    }
    qb_fuzz_start_runner();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n) {
    if (n < QB_ENTRY_HEADER + 1 || n > QB_FUZZ_MAX_ENTRY) return 0;
    uint32_t size;
    memcpy(&size, data + offsetof(qb_entry, size), 4);
    if (size < QB_ENTRY_HEADER + 1 || size > n) return 0;
    // Exactly `size` bytes (malloc's are 8-aligned here), and a map of exactly its words,
    // so that the sanitizer catches the first byte read past either.
    qb_entry *entry = (qb_entry *)malloc(size);
    memcpy(entry, data, size);
    uint32_t map_bytes = qb_pointer_map_words(size) * 4;
    uint32_t *map = (uint32_t *)calloc(map_bytes ? map_bytes : 1, 1);
    memcpy(map, data + size, n - size < map_bytes ? n - size : map_bytes);
    n = size;
    if (qb_relocate_image(entry, map)) {
        if (entry->next != nullptr) {
            fprintf(stderr, "disk_loader_fuzz: accepted entry keeps its old address\n");
            abort();
        }
        if (!qb_image_check(entry, (uint32_t)n)) {
            fprintf(stderr, "disk_loader_fuzz: accepted entry is unsound in place: %s\n", qb_relocate_reason());
            abort();
        }
        qb_fuzz_run(data, size, map, map_bytes);
    }
    free(map);
    free(entry);
    return 0;
}
