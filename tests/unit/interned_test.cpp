// The interned range inside the embedded engine with the extension loaded: during a request
// it is the segment and the private region after it, where PHP's interning function (ours
// then) lays strings out as PHP does and forgets them at the request's end; between
// requests it is PHP's own again, so that PHP's start-up strings are its interned ones
// when its shutdown frees them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine.h"

extern "C" {
#include "SAPI.h"
#include "php_main.h"
#include "zend_string.h"
}

namespace {

class Interned : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(qbt::engine_start({"display_errors=1\nquillbramble.shm_only=1\n", qbt::Load::module}));
    }
};

// Interns a copy of `text` (with its zero) as the compiler does, handing the copy over.
const char *intern(const std::string &text) {
    return zend_new_interned_string(estrndup(text.c_str(), (uint)text.size()), (int)text.size() + 1, 1);
}

// The bucket under which the engine's start-up put a function: its key is one of PHP's
// own interned strings.
const char *startup_key(const char *lcname) {
    Bucket *b = CG(function_table)->arBuckets[zend_hash_func(lcname, (uint)strlen(lcname) + 1) &
                                              CG(function_table)->nTableMask];
    for (; b; b = b->pNext)
        if (b->nKeyLength == strlen(lcname) + 1 && memcmp(b->arKey, lcname, b->nKeyLength) == 0) return b->arKey;
    return nullptr;
}

TEST_F(Interned, ARequestsStringsLieInTheRangeWithTheirHashInFront) {
    qbt::new_request();
    const char *s = intern("qb interned probe");
    ASSERT_TRUE(IS_INTERNED(s));
    EXPECT_STREQ(s, "qb interned probe");
    EXPECT_EQ(INTERNED_HASH(s), zend_hash_func("qb interned probe", sizeof("qb interned probe")));
    EXPECT_EQ(INTERNED_LEN(s), sizeof("qb interned probe"));
    EXPECT_EQ(intern("qb interned probe"), s);  // once per request
}

// A hit's code lies in the segment, and so do its literals and keys: PHP shares them.
TEST_F(Interned, AHitsLiteralsAndKeysAreInterned) {
    std::string lib = qbt::scratch_file("interned_lib.php",
                                        "<?php function qb_probe() { static $st = array('sk' => 'sv'); "
                                        "return 'in the image'; }");
    qbt::run_source("<?php include '" + lib + "';");
    qbt::new_request();
    qbt::run_source("<?php include '" + lib + "';");  // a hit: the function rebuilt from the image
    zend_function *f = nullptr;
    ASSERT_EQ(zend_hash_find(CG(function_table), "qb_probe", sizeof("qb_probe"), (void **)&f), SUCCESS);
    ASSERT_TRUE(IS_INTERNED((const char *)f->op_array.opcodes)) << "not served from the segment";
    int strings = 0;
    for (int i = 0; i < f->op_array.last_literal; i++) {
        zval *z = &f->op_array.literals[i].constant;
        if (Z_TYPE_P(z) != IS_STRING) continue;
        strings++;
        EXPECT_TRUE(IS_INTERNED(Z_STRVAL_P(z))) << Z_STRVAL_P(z);
        EXPECT_EQ(INTERNED_HASH(Z_STRVAL_P(z)), zend_hash_func(Z_STRVAL_P(z), Z_STRLEN_P(z) + 1)) << Z_STRVAL_P(z);
    }
    EXPECT_GE(strings, 2);  // "st" and "in the image"
    // the static array is the request's own, its key and value the image's
    ASSERT_NE(f->op_array.static_variables, nullptr);
    zval *st = *(zval **)f->op_array.static_variables->pListHead->pData;
    ASSERT_TRUE(Z_TYPE_P(st) == IS_ARRAY || Z_TYPE_P(st) == IS_CONSTANT_ARRAY);
    Bucket *b = Z_ARRVAL_P(st)->pListHead;
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(IS_INTERNED(b->arKey));
    EXPECT_NE(b->arKey, (const char *)(b + 1));  // pointed at, not copied
    EXPECT_EQ(INTERNED_HASH(b->arKey), b->h);
    zval *v = *(zval **)b->pData;
    EXPECT_TRUE(IS_INTERNED(Z_STRVAL_P(v)));
    EXPECT_EQ(INTERNED_HASH(Z_STRVAL_P(v)), zend_hash_func("sv", 3));
    qbt::new_request();
}

TEST_F(Interned, PhpsStartUpStringsAreItsOwnOnlyBetweenRequests) {
    qbt::new_request();
    const char *key = startup_key("strlen");
    ASSERT_NE(key, nullptr);
    EXPECT_FALSE(IS_INTERNED(key));  // copied where PHP would share it, as in a thread-safe PHP
    php_request_shutdown(nullptr);
    EXPECT_TRUE(IS_INTERNED(key));   // PHP's shutdown frees it with str_free
    php_request_startup();
    SG(headers_sent) = 1;
    SG(request_info).no_headers = 1;
    EXPECT_FALSE(IS_INTERNED(key));
}

// A request's strings are forgotten at its end: the next request's first string takes the
// place of the last request's, and the old bytes are interned anew, elsewhere.
TEST_F(Interned, ARequestsStringsAreForgottenAtItsEnd) {
    qbt::new_request();
    const char *alpha = intern("alpha of one request");
    const char *beta = intern("beta of one request");
    ASSERT_TRUE(IS_INTERNED(alpha) && IS_INTERNED(beta));
    qbt::new_request();
    const char *omega = intern("omega of the next one");
    EXPECT_EQ(omega, alpha);
    const char *again = intern("alpha of one request");
    EXPECT_TRUE(IS_INTERNED(again));
    EXPECT_NE(again, alpha);
    EXPECT_STREQ(again, "alpha of one request");
    EXPECT_EQ(intern("omega of the next one"), omega);
    EXPECT_STREQ(omega, "omega of the next one");
}

// Many more strings than the chains' first table has slots: every one is found again in
// its request, and none in the next.
TEST_F(Interned, ChainsGrowAndEmptyAgain) {
    qbt::new_request();
    const int n = 5000;
    std::vector<const char *> first;
    for (int i = 0; i < n; i++) first.push_back(intern("string number " + std::to_string(i)));
    for (int i = 0; i < n; i++) {
        ASSERT_TRUE(IS_INTERNED(first[i])) << i;
        ASSERT_EQ(intern("string number " + std::to_string(i)), first[i]) << i;
    }
    qbt::new_request();
    const char *other = intern("another request's first string");
    EXPECT_EQ(other, first[0]);
    for (int i = n - 1; i > 0; i -= 97) {
        std::string text = "string number " + std::to_string(i);
        const char *s = intern(text);
        EXPECT_STREQ(s, text.c_str());
        EXPECT_EQ(INTERNED_HASH(s), zend_hash_func(text.c_str(), (uint)text.size() + 1)) << i;
    }
}

}  // namespace
