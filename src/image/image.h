// Images of compiled scripts: relocating an image read from disk to where it now lies.
#pragma once

#include "cache/cache.h"

// Moves every pointer of an entry read from disk by the distance between where it lies
// now and where it was written (its `next`). 1 when the entry is sound and relocated,
// 0 when it must be rejected.
int qb_relocate_image(qb_entry *entry);
