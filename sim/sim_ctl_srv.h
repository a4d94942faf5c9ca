/* The control socket's server (the commands are registered through sim_ctl.h). */
#ifndef VEXA_SIM_CTL_SRV_H
#define VEXA_SIM_CTL_SRV_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Listens on socketPath (a stream socket); 0 or -1. */
int sim_ctl_start(const char* socketPath);
void sim_ctl_stop(void);
/* Runs one command line as a client would; the reply ("ok ..." / "err ...") into reply. */
void sim_ctl_execute(const char* line, char* reply, size_t replySize);

#ifdef __cplusplus
}
#endif

#endif
