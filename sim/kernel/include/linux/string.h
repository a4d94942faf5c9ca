#ifndef VEXA_SIMK_LINUX_STRING_H
#define VEXA_SIMK_LINUX_STRING_H
#include <string.h>
#endif
