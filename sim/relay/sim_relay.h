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

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_MAJOR_RELAY 242
#define SIM_RELAY_IP 0x10000001u     /* 16.0.0.1 */
#define SIM_RELAY_DSP_IP 0x10000002u /* 16.0.0.2 */

/* Registers the device and its control command "relay" (relay help). */
int sim_relay_init(void);
/* Stops the forwarding thread and frees everything. */
void sim_relay_stop(void);

#ifdef __cplusplus
}
#endif

#endif
