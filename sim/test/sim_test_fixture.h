// One simulated board per test program, in this process, on a fresh board root that is
// removed when the program ends.
#ifndef VEXA_SIM_TEST_FIXTURE_H
#define VEXA_SIM_TEST_FIXTURE_H

#include <string>

// Powers the board up once (watchdog never expiring) and points brd_path at its root.
const std::string& sim_test_board_up();

#endif
