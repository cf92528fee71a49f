// The interned range of a request: the shared segment and a private region after it
// (src/cache/interned.cpp).
#pragma once

#include <stdint.h>

extern "C" {
#include "php.h"
}

// At every request's start, once the process's segment is settled: the range covers it
// and PHP's interning functions are ours until the request's very end, when PHP's come
// back.
void qb_interned_request_startup(TSRMLS_D);
// At module shutdown: PHP's range (should a request not have ended) and no region.
void qb_interned_shutdown(TSRMLS_D);
// The private region, if this process has one (tests and the panel).
bool qb_interned_private_region(const char **start, uint32_t *size);
