// Board paths. Every absolute path of the board ("/home/config1", "/dev/devgpio",
// "/proc/driver/relay_stat", ...) is reached through brd_path(), which places it under the
// board root: the directory named by the environment variable VEXA_ROOT (set by simboard for
// gwapp, and by each test for itself). With no root set, paths are used as they stand, as on
// the real board.
#ifndef VEXA_PLATFORM_BOARD_ROOT_H
#define VEXA_PLATFORM_BOARD_ROOT_H

#include <string>

// The board root ("" when none is set). Read once from VEXA_ROOT.
const std::string& brd_root();

// Overrides the board root (tests and simboard; not thread-safe, call before threads start).
void brd_set_root(const std::string& root);

// The host path of a board path. A relative path is returned unchanged.
std::string brd_path(const std::string& boardPath);

#endif
