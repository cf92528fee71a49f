// Relocating an entry read from disk: every pointer inside an image was written as an
// absolute address of the writing process, and is moved by the distance between where
// the entry lies now and where it lay then (its `next` holds that old address).
#include "image/image.h"

int qb_relocate_image(qb_entry *entry) {
    if (!entry) return 0;
    // An entry without main code, functions or classes holds no pointer: nothing moves.
    if (!entry->op_array && !entry->functions && !entry->classes) return 1;
    // This build does not write images of compiled scripts yet, so it has no layout to
    // walk for one; an entry that claims to carry code came from a build we cannot read
    // and is refused (the loader then deletes its file) rather than trusted blindly.
    return 0;
}
