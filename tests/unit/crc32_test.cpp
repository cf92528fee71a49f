// CRC-32 sliced by sixteen: published values of the IEEE CRC (as zlib and PHP's crc32()
// give them), and agreement with the byte-wise definition over every length around the
// sixteen-byte steps, at every alignment, on random bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cache/crc32.h"
#include "crc32_bytewise.h"

namespace {

struct Vector { std::string data; uint32_t crc; };
const Vector kVectors[] = {
    {"", 0x00000000u},
    {"a", 0xE8B7BE43u},
    {"123456789", 0xCBF43926u},
    {"message digest", 0x20159D7Fu},
    {"abcdefghijklmnopqrstuvwxyz", 0x4C2750BDu},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 0x1FC2E6D2u},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890", 0x7CA94A72u},
    {std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
                 "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f", 32), 0x91267E8Au},
    {std::string(32, '\0'), 0x190A55ADu},
    {std::string(32, '\xff'), 0xFF6CAB0Bu},
    {std::string(1000000, 'a'), 0xDC25BFBCu},
};

TEST(Crc32, PublishedValues) {
    for (const auto &v : kVectors)
        EXPECT_EQ(qb_crc32(v.data.data(), uint32_t(v.data.size())), v.crc) << v.data.size() << " bytes";
}

TEST(Crc32, AgreesWithTheBytewiseDefinitionAtEveryLengthAndAlignment) {
    std::mt19937 rng(8023);
    std::vector<unsigned char> buf(4096 + 64);
    for (auto &b : buf) b = (unsigned char)rng();
    for (uint32_t offset = 0; offset < 16; offset++)
        for (uint32_t len = 0; len <= 200; len++)
            ASSERT_EQ(qb_crc32(buf.data() + offset, len), qbt_crc32_bytewise(buf.data() + offset, len))
                << "offset " << offset << " length " << len;
    for (int i = 0; i < 500; i++) {
        uint32_t offset = rng() % 64, len = rng() % 4096;
        ASSERT_EQ(qb_crc32(buf.data() + offset, len), qbt_crc32_bytewise(buf.data() + offset, len))
            << "offset " << offset << " length " << len;
    }
}

}  // namespace
