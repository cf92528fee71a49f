// The extension's own records and the declarations its rooms share.
#pragma once

extern "C" {
#include "php.h"
}

#define QB_NAME "Quillbramble"
#define QB_VERSION "1.0-dev"

#if defined(_WIN32)
#define QB_EXPORT extern "C" __declspec(dllexport)
#else
#define QB_EXPORT extern "C" __attribute__((visibility("default")))
#endif

extern zend_module_entry qb_module_entry;
