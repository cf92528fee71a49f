// The extension's own records and the declarations its rooms share.
#pragma once

#include <stdint.h>

extern "C" {
#include "php.h"
#include "zend_extensions.h"
}

#include "cache/cache.h"
#include "cache/compile.h"
#include "settings.h"

// Lifecycle state
extern zend_module_entry qb_module_entry;
extern zend_extension zend_extension_entry_template;
extern zend_extension *qb_other_optimizer;
