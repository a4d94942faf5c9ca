// Which program the board starts: the application bank that /etc/autoload names, as the
// board's boot script does, or the build's own gwapp when no bank is named or the named one
// cannot be started.
#ifndef VEXA_SIM_SIM_AUTOLOAD_H
#define VEXA_SIM_SIM_AUTOLOAD_H

#include <string>

// The host path of the program to start on the board under root; logs the choice in the
// kernel log. builtin is returned when no bank applies.
std::string sim_boot_image(const std::string& root, const std::string& builtin);

#endif
