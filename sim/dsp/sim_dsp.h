/* The board's DSP: the board kernel's DSPE socket family (the device server routes its
 * connections here, platform/board_dsp_wire.h) and the model of the VoIP processor behind
 * it (dsp_model.h), with its control commands ("dsp ..." on the control socket). */
#ifndef VEXA_SIM_DSP_SIM_DSP_H
#define VEXA_SIM_DSP_SIM_DSP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the control commands and starts the model's answer clock. */
void sim_dsp_init(void);
/* Power-up: the DSP starts afresh (controls, received log, channels, pending answers). */
void sim_dsp_power_up(void);
void sim_dsp_stop(void);

/* A connection whose first request made a DSPE socket: answers it and serves the socket's
 * frames until the caller closes it. */
void sim_dsp_serve_socket(int s, uint32_t family, uint32_t type, uint32_t protocol);
/* One option request of a socket (by its token). */
void sim_dsp_serve_option(int s, uint32_t token, uint32_t level, uint32_t name, const uint8_t* value, size_t len);

#ifdef __cplusplus
}
#endif

#endif
