// Jump and block optimization over the control-flow graph.
//
// PLACEHOLDER: doing nothing at all is a correct optimization, so until the pass itself
// lands this room leaves every block and every jump as the block builder made them; the
// engineer who writes the jump pass replaces this whole file.
#include "optimizer/optimizer.h"

void qb_optimize_jumps(qb_block *entry, zend_op_array *op_array) {
    (void)entry;
    (void)op_array;
}
