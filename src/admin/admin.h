// The PHP functions that report on and steer the cache, and the information page.
#pragma once

#include "quillbramble.h"

PHP_FUNCTION(quillbramble_caching);
PHP_FUNCTION(quillbramble_clear);
PHP_FUNCTION(quillbramble_clean);
PHP_FUNCTION(quillbramble_info);
PHP_FUNCTION(quillbramble_purge);
PHP_FUNCTION(quillbramble_cached_scripts);
PHP_FUNCTION(quillbramble_removed_scripts);
PHP_FUNCTION(quillbramble_check_mtime);
PHP_FUNCTION(quillbramble_optimizer);
PHP_FUNCTION(quillbramble_history);
PHP_FUNCTION(quillbramble_memory);
PHP_FUNCTION(quillbramble_drop_script);

// The process's cache, or null: none was set up, or it was given up because a process
// died holding the lock and left the segment unsound (its chains cannot be walked then).
qb_shared *qb_admin_cache();

// 1 when the running script and the request's main script may call the administrative
// functions: both lie inside a directory of quillbramble.allowed_admin_path.
int qb_admin_allowed(TSRMLS_D);

// Deletes the files named "quillbramble*" in `dir` and in the directories so named below
// it (what quillbramble_clear removes from the disk cache directory).
void qb_clear_disk_cache(const char *dir);

// The extension's section of phpinfo().
void qb_info(ZEND_MODULE_INFO_FUNC_ARGS);

// Logo identifiers (shown by phpinfo() and reported by quillbramble_info()).
#define QB_LOGO_TEXT_ID "PHPE8EDA1B6-806A-4851-B1C8-A6B4712F44FB"
#define QB_LOGO_GIF_ID "PHPE6F78DE9-13E4-4dee-8518-5FA2DACEA803"

// The two logos: the text one with its terminating zero, and an 88 by 31 GIF.
extern const char qb_logo_text[33];
extern const unsigned char qb_logo_gif[];
extern const unsigned int qb_logo_gif_size;
