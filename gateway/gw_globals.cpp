#include "gateway/gw_globals.h"
