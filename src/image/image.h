// Images of compiled scripts: relocating an image read from disk to where it now lies,
// and checking that an image is sound before anything follows its pointers.
#pragma once

#include <stdint.h>

#include "cache/cache.h"

// Moves every pointer of an entry read from disk by the distance between where it lies
// now and where it was written (its `next`), and sets every instruction's handler for the
// running engine. A file is outside input: the walk checks everything it follows (see
// docs/image-format.md) and refuses a damaged or forged entry. 1 when the entry is sound
// and relocated (its `next` is then null), 0 when it must be rejected; a rejected entry is
// left half moved and must be thrown away. Needs a running request (its map of the block
// lives in request memory).
int qb_relocate_image(qb_entry *entry);

// The same walk over an image that lies where it was built (nothing is moved or written):
// 1 when every pointer of the `size` bytes at `entry` leads inside them and every count,
// string, table and instruction passes the checks of qb_relocate_image.
int qb_image_check(const qb_entry *entry, uint32_t size);

// Why the last qb_relocate_image or qb_image_check refused its entry (a static text), or
// "" after one that accepted.
const char *qb_relocate_reason();
