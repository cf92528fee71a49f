// Fuzzing the relocation of cache entries read from disk. The input stands for the entry
// and its pointer map as the disk loader hands them over: the entry's bytes (as many as
// its own `size` says, which the loader has matched with the file) read whole into a fresh
// 8-aligned block, then the map (the bytes after the entry, cut or filled with zeros to
// the length the entry's size needs, as the loader has matched it), checksums and key
// already compared. Relocation must then refuse or accept without ever
// reading or writing outside the block, and an accepted entry must be sound where it now
// lies: the same walk, made in place, accepts it again.
//
// Built with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer around the
// relocation; the engine runs embedded with PHP's allocator off, so that every allocation
// is one the sanitizer watches.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include "php.h"
#include "php_embed.h"
}

#include "image/image.h"
#include "image/records.h"

// Entries beyond this are cut: they only slow the fuzzer down.
#define QB_FUZZ_MAX_ENTRY (1u << 20)

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    setenv("USE_ZEND_ALLOC", "0", 1);
    php_embed_module.php_ini_ignore = 1;
    static char arg0[] = "disk_loader_fuzz";
    static char *args[] = {arg0, nullptr};
    if (php_embed_init(1, args) == FAILURE) {
        fprintf(stderr, "disk_loader_fuzz: the engine did not start\n");
        abort();
    }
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
    }
    free(map);
    free(entry);
    return 0;
}
