// Device nodes that the board's software creates (a driver installed by an upgrade). On the
// real board they are made; with a board root (simboard) a node is only recorded: a file of
// that name under the board root saying which node it would be ("block 240 1\n" or
// "char 240 1\n"), so nothing is ever made with mknod on the host.
#ifndef VEXA_PLATFORM_BOARD_NODE_H
#define VEXA_PLATFORM_BOARD_NODE_H

#include "platform/types.h"

// boardPath: e.g. "/dev/drvb". 0 made (or recorded), -1 failed.
i32 brd_make_node(const char* boardPath, bool block, u8 major, u8 minor);

#endif
