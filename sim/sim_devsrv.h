/* The device-channel server: listens on <root>/sim/dev.sock for the board-device layer's
 * connections (platform/board_dev_wire.h) and runs each open device's calls on the
 * character-device table. One thread per connection, so a caller that hangs or dies
 * never stops the others. */
#ifndef VEXA_SIM_DEVSRV_H
#define VEXA_SIM_DEVSRV_H

#ifdef __cplusplus
extern "C" {
#endif

/* Binds a board device node to a major (as mknod does). The line driver's nodes and
 * simboard's own are bound at start; later drivers add theirs. */
void sim_devsrv_add_node(const char* boardPath, unsigned int major);
/* Starts listening on socketPath (replacing a stale socket). 0 or -1. */
int sim_devsrv_start(const char* socketPath);
/* Requests received on every connection so far (tests see which calls reached it). */
unsigned long sim_devsrv_requests(void);
/* Stops accepting (connections already open run on until their callers close them). */
void sim_devsrv_stop(void);

#ifdef __cplusplus
}
#endif

#endif
