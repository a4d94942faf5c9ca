#ifndef VEXA_SIMK_LINUX_INIT_H
#define VEXA_SIMK_LINUX_INIT_H
#include "types.h"
#endif
