// Which scripts may be cached: shell-style patterns of quillbramble.filter.
#pragma once

extern "C" {
#include "php.h"
}

struct qb_filter_node {
    qb_filter_node *next;
    char *pattern;               // as written, a leading '!' included
};

#define QB_FNM_NOESCAPE 0x01
#define QB_FNM_PATHNAME 0x02
#define QB_FNM_PERIOD 0x04
#define QB_FNM_LEADING_DIR 0x08
#define QB_FNM_CASEFOLD 0x10
#define QB_FNM_PREFIX_DIRS 0x20

int qb_fnmatch(const char *pattern, const char *string, int flags);   // 0: match
int qb_filter_match(const qb_filter_node *list, const char *filename); // 1: may be cached
qb_filter_node *qb_filter_parse(const char *value);
void qb_filter_free(qb_filter_node *list);
ZEND_INI_MH(qb_filter_on_update);
