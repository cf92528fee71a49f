/* Build configuration of the PHP we load into on Windows: the official 32-bit PHP 5.4
   release, non-thread-safe, not debug, built with Visual C++ 2008 ("VC9").

   PHP's headers read this file (as main/config.w32.h) for the facts its Windows build
   records at configure time. Our DLL never builds PHP itself, so only what the headers
   an extension includes consult matters here, and everything that decides a structure
   layout or a declaration must say what the official php5.dll was built with. Values
   are those of that build; where mingw-w64 needs something else it says so. */
#ifndef QB_CONFIG_W32_H
#define QB_CONFIG_W32_H

/* Oldest Windows the release supports (XP); fixes which Win32 declarations exist. */
#undef _WIN32_WINNT
#undef NTDDI_VERSION
#define _WIN32_WINNT 0x0501
#define NTDDI_VERSION 0x05010200

/* The compiler identity ends both build ids: "API20100525,NTS,VC9" for modules and
   "API220100525,NTS,VC9" for Zend extensions. PHP refuses a library whose id differs. */
#define COMPILER "MSVC9 (Visual C++ 2008)"
#define PHP_COMPILER_ID "VC9"
#define ARCHITECTURE "x86"

/* The C library's time_t and the stat structures are 32-bit in PHP 5.4 for Windows; this
   must agree in every translation unit, so the build also passes it on the command line. */
#ifndef _USE_32BIT_TIME_T
# define _USE_32BIT_TIME_T 1
#endif

/* VC9 has _controlfp_s, so php5.dll keeps a saved FPU control word in the executor
   globals (EG(saved_fpu_cw)). mingw's compiler is not _MSC_VER, so name the
   facility here or our view of executor_globals would be four bytes short. */
#define HAVE__CONTROLFP 1

/* Sizes of the basic types on 32-bit Windows. */
#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_LONG_LONG_INT 0
#define SIZEOF_INTMAX_T 0
#define SIZEOF_SIZE_T 4
#define SIZEOF_PTRDIFF_T 4

/* PHP's Windows build maps ssize_t onto SSIZE_T; mingw-w64 has its own ssize_t of the
   same size, and the macro would collide with that typedef. */
#if !defined(__MINGW32__)
# define ssize_t SSIZE_T
#endif

/* C library and headers the Windows build has. */
#define STDC_HEADERS 1
#define HAVE_ASSERT_H 1
#define HAVE_FCNTL_H 1
#define HAVE_LIMITS_H 1
#define HAVE_LOCALE_H 1
#define HAVE_SIGNAL_H 1
#define HAVE_STDARG_H 1
#define HAVE_STDLIB_H 1
#define HAVE_STRING_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_SYSLOG_H 1
#undef HAVE_ALLOCA_H
#undef HAVE_DIRENT_H
#undef HAVE_PWD_H
#undef HAVE_SYS_FILE_H
#undef HAVE_SYS_SOCKET_H
#undef HAVE_SYS_TIME_H
#undef HAVE_SYS_WAIT_H
#undef HAVE_UNISTD_H
#define HAVE_GRP_H 0
#define HAVE_ERRMSG_H 0

#define HAVE_ALLOCA 1
#define HAVE_GCVT 1
#define HAVE_GETCWD 1
#define HAVE_GETHOSTNAME 1
#define HAVE_GETLOGIN 1
#define HAVE_GETPID 1
#define HAVE_GETTIMEOFDAY 1
#define HAVE_LIBDL 1
#define HAVE_LIBM 1
#define HAVE_LOCALECONV 1
#define HAVE_MBLEN 1
#define HAVE_MEMCPY 1
#define HAVE_MEMMOVE 1
#define HAVE_POSIX_READDIR_R 1
#define HAVE_PUTENV 1
#define HAVE_REALPATH 1
#define HAVE_SETLOCALE 1
#define HAVE_SNPRINTF 1
#define HAVE_STRCASECMP 1
#define HAVE_STRCOLL 1
#define HAVE_STRDUP 1
#define HAVE_STRERROR 1
#define HAVE_STRFTIME 1
#define HAVE_STRNLEN 1
#define HAVE_STRSTR 1
#define HAVE_TZNAME 1
#define HAVE_TZSET 1
#define HAVE_UTIME 1
#define HAVE_UTIME_NULL 1
#define HAVE_VPRINTF 1
#define HAVE_VSNPRINTF 1
#define HAVE_ST_RDEV 1
#define HAVE_CUSERID 0
#define HAVE_HUGE_VAL_NAN 0
#undef HAVE_ATOF_ACCEPTS_INF
#undef HAVE_ATOF_ACCEPTS_NAN
#undef HAVE_FLOCK
#undef HAVE_KILL
#undef HAVE_LINK
#undef HAVE_RINT
#undef HAVE_SETITIMER
#undef HAVE_SIGSETJMP
#undef HAVE_ST_BLKSIZE
#undef HAVE_ST_BLOCKS
#undef HAVE_SYMLINK

/* VC9 has no strtoll/atoll, mingw's runtime has: only a mingw build of PHP itself reads
   these (timelib falls back to a 32-bit strtol without them); no header does. */
#if defined(__MINGW32__)
# define HAVE_STRTOLL 1
# define HAVE_ATOLL 1
#endif

/* PHP's own Windows replacements (win32/): sleeping, globbing, sockets. */
#define HAVE_USLEEP 1
#define HAVE_NANOSLEEP 1
#define PHP_SLEEP_NON_VOID 1
#define HAVE_FNMATCH 1
#define HAVE_GLOB 1
#define HAVE_SOCKETPAIR 1
#define HAVE_SOCKLEN_T 1
#define HAVE_INET_NTOP 1
#define HAVE_INET_PTON 1
#define HAVE_SHUTDOWN 1
#define HAVE_LIBBIND 1
#define HAVE_GETSERVBYNAME 1
#define HAVE_GETSERVBYPORT 1
#define HAVE_GETPROTOBYNAME 1
#define HAVE_GETPROTOBYNUMBER 1
#define HAVE_GETADDRINFO 1
#define HAVE_GAI_STRERROR 1
#define HAVE_IPV6 1
#define PHP_CAN_SUPPORT_PROC_OPEN 1
#define PHP_SIGCHILD 0
#define STDIN_FILENO 0
#define STDOUT_FILENO 1
#define STDERR_FILENO 2

/* What the release compiles in: bundled PCRE (its functions are php_pcre_*), crypt
   with every algorithm, URL wrappers, the ini file. */
#define HAVE_BUNDLED_PCRE 1
#define HAVE_CRYPT 1
#define PHP_STD_DES_CRYPT 1
#define PHP_EXT_DES_CRYPT 1
#define PHP_MD5_CRYPT 1
#define PHP_BLOWFISH_CRYPT 1
#define PHP_SHA256_CRYPT 1
#define PHP_SHA512_CRYPT 1
#define PHP_URL_FOPEN 1
#define USE_CONFIG_FILE 1
#define DEFAULT_SHORT_OPEN_TAG "1"
#define DISCARD_PATH 0
#define PHP_SHLIB_SUFFIX "dll"
#define CONFIGURATION_FILE_PATH "php.ini"
#define PHP_CONFIG_FILE_PATH (getenv("SystemRoot")) ? getenv("SystemRoot") : ""

#endif /* QB_CONFIG_W32_H */
