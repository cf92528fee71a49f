// The CRC-32 of IEEE 802.3 as its definition reads: one table lookup per byte. The
// extension computed it so until it sliced the work by sixteen (src/cache/crc32.cpp);
// tests and the benchmark hold the fast one against this one.
#pragma once

#include <stdint.h>

inline uint32_t qbt_crc32_bytewise(const void *data, uint32_t length) {
    static uint32_t table[256];
    static bool made;
    if (!made) {
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t c = n;
            for (int k = 0; k < 8; k++) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
        made = true;
    }
    const unsigned char *p = static_cast<const unsigned char *>(data);
    uint32_t c = 0xffffffffu;
    for (uint32_t i = 0; i < length; i++) c = table[(c ^ p[i]) & 0xff] ^ (c >> 8);
    return ~c;
}
