// A test-only Zend extension that carries the name of another optimizer (QBT_NAME) and has
// an op_array handler, so tests can see that Quillbramble switches it off.
extern "C" {
#include "php.h"
#include "zend_extensions.h"
}

#define QBT_EXPORT extern "C" __attribute__((visibility("default")))

static int fake_startup(zend_extension *) { return SUCCESS; }

// Never meant to run once Quillbramble has started: tests look at whether the record
// still names it.
static void fake_op_array_handler(zend_op_array *) {}

QBT_EXPORT zend_extension_version_info extension_version_info = {
    ZEND_EXTENSION_API_NO, const_cast<char *>(ZEND_EXTENSION_BUILD_ID)};

QBT_EXPORT zend_extension zend_extension_entry = {
    const_cast<char *>(QBT_NAME), const_cast<char *>("1.0"), const_cast<char *>("test"),
    const_cast<char *>(""), const_cast<char *>(""),
    fake_startup, nullptr, nullptr, nullptr, nullptr,
    fake_op_array_handler,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, -1,
};
