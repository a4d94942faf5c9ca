/*
 * Starts one simulated board on first use, under a fresh temporary root that later calls return,
 * and registers its teardown for normal process exit.
 */
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/board_root.h"
#include "sim/sim_board.h"
#include "sim_test_fixture.h"

namespace {
std::string g_root;

void removeRoot()
{
    if (g_root.empty())
        return;
    // The board stops first, so its root is not deleted while it runs.
    sim_board_stop();
    std::string cmd = "rm -rf '" + g_root + "'";
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", g_root.c_str());
}
} // namespace

const std::string& sim_test_board_up()
{
    if (!g_root.empty())
        return g_root;
    char tmpl[] = "/tmp/vexa-simtest-XXXXXX";
    if (!mkdtemp(tmpl))
        std::abort();
    g_root = tmpl;
    // cfg points into g_root's own buffer, so g_root must be assigned before this.
    sim_board_config cfg{g_root.c_str(), 12, 0, 0, 0, 0, 0};
    if (sim_board_start(&cfg) != 0)
        std::abort();
    brd_set_root(g_root);
    std::atexit(removeRoot);
    return g_root;
}
