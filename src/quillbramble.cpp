// The library's entry: the records through which PHP loads it.
#include "quillbramble.h"

zend_module_entry qb_module_entry = {
    sizeof(zend_module_entry), ZEND_MODULE_API_NO, 0, 0,
    nullptr, nullptr,
    QB_NAME,
    nullptr,                       // functions
    nullptr, nullptr, nullptr, nullptr,
    nullptr,                       // info
    QB_VERSION,
    0, nullptr, nullptr, nullptr, nullptr,
    0, 0, nullptr, 0,
    ZEND_MODULE_BUILD_ID,
};

QB_EXPORT zend_module_entry *get_module() { return &qb_module_entry; }
