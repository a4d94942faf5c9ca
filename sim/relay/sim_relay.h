/* The board kernel's media relay and crypto driver "/dev/devNetc".
 *
 * gwapp hands it UDP sockets with the bind request; the driver binds them itself and
 * forwards datagrams between the DSP side (the relay address 16.0.0.1, ports 50000 and up)
 * and the network side (the board's own address, ports 8002 and up) by the entries it is
 * given: SSRC filters, multicast relays, type of service on what it sends, IPsec (ESP in UDP
 * to the association's port, DES or triple DES in CBC mode, no integrity check) and key
 * decryption. SRTP contexts (AES_CM_128_HMAC_SHA1_80, libsrtp2) protect what a stream sends
 * towards the network and unprotect what arrives from it, RTP and RTCP alike (SRTCP on the
 * context's port + 1); what fails authentication is dropped and counted.
 *
 * On this board the DSP's media endpoint answers at SIM_RELAY_DSP_IP in the board's
 * namespace: an entry towards the DSP names the DSP by the board's own address (as the DSP
 * takes it), and the relay delivers to SIM_RELAY_DSP_IP with the entry's port instead.
 *
 * Texts under <root>/proc/driver/: relay_ports, relay_stat, relay_crypt, relay_srtp, and
 * relay_dump (a one-packet snapshot armed by the request line written into it). No key is
 * ever written into them. The first four are made as a reader opens one (the opener waits
 * for it), where the board may set that read hook; else each is rewritten when it changed. */
#ifndef VEXA_SIM_RELAY_H
#define VEXA_SIM_RELAY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_MAJOR_RELAY 242
#define SIM_RELAY_IP 0x10000001u     /* 16.0.0.1 */
#define SIM_RELAY_DSP_IP 0x10000002u /* 16.0.0.2 */

/* The DSP model's media endpoint and the relay's DSP side are both in this process: a
 * datagram between them is handed over in the process, as the board's internal link would
 * carry it, instead of through the board's network stack. Sockets bound there by anyone
 * else are still served as sockets.
 *
 * A datagram the DSP sends from its media endpoint to addr:port (host order): 1 when a
 * DSP-side socket of the relay is bound there and the relay took it (forwarded or counted
 * as dropped, as a datagram received on that socket), 0 when none is (send it as a
 * datagram). Takes the relay's lock: the caller may hold its own, never one the delivery
 * below takes. */
int sim_relay_from_dsp(uint32_t addr, uint16_t port, const uint8_t* data, size_t len);

/* Where the relay hands a datagram for the DSP's media endpoint at SIM_RELAY_DSP_IP:port:
 * 1 taken, 0 no endpoint there (the relay sends it as a datagram), -1 the endpoint's queue
 * is full (dropped). Called with the relay's lock held: it must take no lock of its caller
 * of sim_relay_from_dsp. */
typedef int (*sim_relay_dsp_delivery)(uint16_t port, const uint8_t* data, size_t len);
void sim_relay_set_dsp_delivery(sim_relay_dsp_delivery fn);

/* Registers the device and its control command "relay" (relay help). */
int sim_relay_init(void);
/* Stops the forwarding thread and frees everything. */
void sim_relay_stop(void);

#ifdef __cplusplus
}
#endif

#endif
