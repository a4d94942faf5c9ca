// Until the print channels exist, console text is dropped, as before the console side opens
// them on the board.
#include "platform/mt_print.h"

i32 mt_printf(const char*, ...) { return 0; }
