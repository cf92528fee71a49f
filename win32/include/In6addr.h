/* PHP includes the Windows SDK header with this spelling; mingw-w64 names it in lower case. */
#include <in6addr.h>
