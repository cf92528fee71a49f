// CRC-32 of IEEE 802.3, sliced by sixteen: sixteen tables, so that each step folds sixteen
// bytes into the remainder with sixteen independent lookups instead of one lookup per
// byte. The tables are made by the compiler. The values are those of the byte-wise
// definition (table 0 alone), which the head and the tail of a buffer still use.
//
// A disk load checks a whole entry before it trusts any of it, so the check runs at every
// load from disk: a byte at a time it made about 350 MiB/s here, sliced by sixteen it
// makes several GiB/s (bench/crc32_bench.cpp).
#include "cache/crc32.h"

#include <string.h>

namespace {

constexpr uint32_t kPolynomial = 0xedb88320u;

struct crc_tables {
    uint32_t t[16][256];
    constexpr crc_tables() : t() {
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t c = n;
            for (int k = 0; k < 8; k++) c = (c & 1) ? kPolynomial ^ (c >> 1) : c >> 1;
            t[0][n] = c;
        }
        // t[k][n]: the remainder of byte n followed by k zero bytes
        for (int k = 1; k < 16; k++)
            for (uint32_t n = 0; n < 256; n++) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xff];
    }
};
constexpr crc_tables tables;

// Little-endian words, read without alignment.
inline uint32_t word_at(const unsigned char *p) {
    uint32_t w;
    memcpy(&w, p, 4);
    return w;
}

}  // namespace

uint32_t qb_crc32(const void *data, uint32_t length) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    const auto &t = tables.t;
    uint32_t c = 0xffffffffu;
    for (; length >= 16; length -= 16, p += 16) {
        uint32_t a = word_at(p) ^ c, b = word_at(p + 4), d = word_at(p + 8), e = word_at(p + 12);
        c = t[15][a & 0xff] ^ t[14][(a >> 8) & 0xff] ^ t[13][(a >> 16) & 0xff] ^ t[12][a >> 24] ^
            t[11][b & 0xff] ^ t[10][(b >> 8) & 0xff] ^ t[9][(b >> 16) & 0xff] ^ t[8][b >> 24] ^
            t[7][d & 0xff] ^ t[6][(d >> 8) & 0xff] ^ t[5][(d >> 16) & 0xff] ^ t[4][d >> 24] ^
            t[3][e & 0xff] ^ t[2][(e >> 8) & 0xff] ^ t[1][(e >> 16) & 0xff] ^ t[0][e >> 24];
    }
    for (; length; length--, p++) c = t[0][(c ^ *p) & 0xff] ^ (c >> 8);
    return ~c;
}
