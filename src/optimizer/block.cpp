// Block-local optimization: constants folded and propagated, dead results dropped,
// strings joined.
//
// PLACEHOLDER: doing nothing at all is a correct optimization, so until the pass itself
// lands the scan marks no temporary and no block is rewritten; the engineer who writes
// the block pass replaces this whole file.
#include "optimizer/optimizer.h"

void qb_scan_temporaries(qb_block *entry, zend_op_array *op_array, char *temporaries) {
    (void)entry;
    (void)op_array;
    (void)temporaries;
}

void qb_optimize_block(zend_op_array *op_array, qb_block *block, char *temporaries,
                       int iteration) {
    (void)op_array;
    (void)block;
    (void)temporaries;
    (void)iteration;
}
