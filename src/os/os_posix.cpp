// placeholder until the POSIX layer lands
#include "os/os.h"
