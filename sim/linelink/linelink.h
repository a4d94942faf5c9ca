/* The S/T line link: each line's S/T interface is a SOCK_SEQPACKET socket that simboard
 * listens on (<root>/sim/line1.sock ...); a network-side peer connects as a cable is
 * plugged in and closes the connection to pull it. One peer per line; a second one is closed
 * at once. Messages: one type byte and a body:
 *   0x01 INFO  one byte 0-4, the INFO the sender transmits from now on
 *   0x02 D     a LAPD frame from the address octets to the last information octet
 *   0x03 B1, 0x04 B2  an HDLC frame of at most 1504 bytes
 * On connecting each side sends its current INFO at once. A malformed message is dropped.
 *
 * A capture of the line's D-channel frames can be written as pcapng (link type 203, LAPD,
 * the direction of each frame in its packet flags). */
#ifndef VEXA_SIM_LINELINK_H
#define VEXA_SIM_LINELINK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct peb3086;
struct sim_linelink;

/* Listens on path for the line (0-3) of chip. NULL on failure (errno set). */
struct sim_linelink* sim_linelink_open(int line, const char* path, struct peb3086* chip);
/* Closes the peer and the listening socket and removes the socket file. */
void sim_linelink_close(struct sim_linelink* link);
struct sim_linelink* sim_linelink_of_line(int line);

/* Starts (path) or stops (NULL) the capture of the line; 0 or -errno. */
int sim_linelink_capture(struct sim_linelink* link, const char* path);

struct sim_linelink_status {
    int connected;
    uint32_t peers;       /* connections accepted */
    uint32_t refused;     /* second peers closed at once */
    uint32_t malformed;   /* messages dropped as malformed */
    uint32_t send_failed; /* messages the peer's socket did not take */
    uint32_t captured;    /* frames written to the capture */
    int clock_reading;    /* the bus's clock reads the peer now (its octets cross) */
    uint32_t clock_reads; /* blocks in which the clock read the peer */
};
void sim_linelink_get_status(struct sim_linelink* link, struct sim_linelink_status* out);

/* The "linelink" control command: status LINE, pcap LINE PATH|off. */
void sim_linelink_register_controls(void);

#ifdef __cplusplus
}
#endif

#endif
