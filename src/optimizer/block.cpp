// Block-local optimization: constants folded and propagated, dead results dropped,
// strings joined.
//
// PLACEHOLDER: doing nothing at all is a correct optimization, so until the pass itself
// lands no block is rewritten, and the scan calls every temporary cross-block (the safe
// answer: temporaries reassignment then never lets two values share a slot); the
// engineer who writes the block pass replaces this whole file.
#include <cstring>

#include "optimizer/optimizer.h"

void qb_scan_temporaries(qb_block *entry, zend_op_array *op_array, char *temporaries) {
    (void)entry;
    memset(temporaries, 1, op_array->T);
}

void qb_optimize_block(zend_op_array *op_array, qb_block *block, char *temporaries,
                       int iteration) {
    (void)op_array;
    (void)block;
    (void)temporaries;
    (void)iteration;
}
