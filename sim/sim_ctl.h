/* simboard's control socket (<root>/sim/ctl.sock): one text command per line, one reply per
 * command ("ok ..." or "err ..."), used by tests and peers to steer and inspect the models.
 * Each model registers the commands it serves. */
#ifndef VEXA_SIM_CTL_H
#define VEXA_SIM_CTL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A handler gets the words after the command name (argv[0] is the command) and writes its
 * reply text (without "ok"/"err") into reply; returns 0 for "ok", nonzero for "err". */
typedef int (*sim_ctl_handler)(int argc, char** argv, char* reply, size_t replySize);

/* Registers a command name; later registrations of the same name replace earlier ones. */
void sim_ctl_register(const char* name, sim_ctl_handler handler);

#ifdef __cplusplus
}
#endif

#endif
