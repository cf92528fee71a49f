/* What building php5.dll itself needs beyond the headers an extension reads: the rest of
   what PHP's configure.js writes into main/config.w32.h for the release we mirror (the
   installation directories of the default prefix C:\php, and the AC_DEFINEs of the
   extensions built in). scripts/build-php-win32 appends this to win32/include/main/config.w32.h,
   so both the DLL and the engine read one statement of the release's configuration. */
#ifndef QB_CONFIG_ENGINE_W32_H
#define QB_CONFIG_ENGINE_W32_H

#define PHP_PREFIX "C:\\php"
#define PHP_BINDIR "C:\\php"
#define PHP_DATADIR "C:\\php"
#define PHP_EXTENSION_DIR "C:\\php"
#define PHP_LIBDIR "C:\\php"
#define PHP_LOCALSTATEDIR "C:\\php"
#define PHP_SYSCONFDIR "C:\\php"
#define PEAR_INSTALLDIR "C:\\php\\pear"
#define PHP_INCLUDE_PATH ".;C:\\php\\pear"
#define PHP_CONFIG_FILE_SCAN_DIR ""

/* The extensions compiled into php5.dll and how. */
#define HAVE_CTYPE 1
#define HAVE_DATE 1
#define HAVE_HASH_EXT 1
#define HAVE_PCRE 1
#define HAVE_PHP_SESSION 1
#define HAVE_REFLECTION 1
#define HAVE_SPL 1
#define HAVE_TOKENIZER 1
#define REGEX 1
#define HSREGEX 1
#define PHP_USE_PHP_CRYPT_R 1

#define CONFIGURE_COMMAND "scripts/build-php-win32 (mingw-w64, NTS)"

#endif /* QB_CONFIG_ENGINE_W32_H */
