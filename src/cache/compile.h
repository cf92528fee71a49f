// The compile hook that takes PHP's compile-file function over (src/cache/compile.cpp).
#pragma once

extern "C" {
#include "php.h"
#include "zend_compile.h"
}

#include "settings.h"

QB_EXPORT zend_op_array *quillbramble_compile_file(zend_file_handle *file_handle, int type TSRMLS_DC);
// Puts the hook in place of PHP's compile-file function (at module start-up, once the
// cache is attached), and PHP's own back.
void qb_compile_hook_install();
void qb_compile_hook_remove();
// Resets the hook's per-request state.
void qb_compile_request_startup();
// Gives back the compile's table of built-in functions (made at the first compile).
void qb_compile_shutdown();
