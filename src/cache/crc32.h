// CRC-32 of IEEE 802.3 (reflected, polynomial 0xedb88320, initial and final value all
// ones): the check word of every cache file.
#pragma once

#include <stdint.h>

uint32_t qb_crc32(const void *data, uint32_t length);
