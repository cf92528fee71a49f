// The Windows build of the test-only module (qbtest.dll, cmake/windows.cmake), for the
// wine tests: crash a request with a real access violation, and tell whether a SIGSEGV
// handler other than the C runtime's default is installed, as the request sees it.
// qbtest.cpp's other probes read dladdr and sigaction, which Windows does not have.
extern "C" {
#include "php.h"
}

#include <csignal>

// A write through a null pointer: an access violation (0xC0000005) inside php5.dll's
// executor, as a faulty extension would make one.
PHP_FUNCTION(qbtest_crash) {
    volatile int *nowhere = nullptr;
    *nowhere = 1;
}

// "default", "ignored" or "installed": what signal() of this DLL's C runtime (the one
// php5.dll and the extension use, msvcr90.dll) holds for SIGSEGV.
PHP_FUNCTION(qbtest_sigsegv_handler) {
    void (*old)(int) = signal(SIGSEGV, SIG_DFL);
    signal(SIGSEGV, old);
    const char *what = old == SIG_DFL ? "default" : old == SIG_IGN ? "ignored"
                       : old == SIG_ERR ? "error" : "installed";
    RETURN_STRING(what, 1);
}

static const zend_function_entry qbtest_functions[] = {
    PHP_FE(qbtest_crash, nullptr)
    PHP_FE(qbtest_sigsegv_handler, nullptr)
    PHP_FE_END
};

static zend_module_entry qbtest_module_entry = {
    STANDARD_MODULE_HEADER, "qbtest", qbtest_functions, nullptr, nullptr, nullptr,
    nullptr, nullptr, "1", STANDARD_MODULE_PROPERTIES};

extern "C" __declspec(dllexport) zend_module_entry *get_module() { return &qbtest_module_entry; }
