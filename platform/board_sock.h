// Plain IPv4 datagram sockets of the board's own stack (the media relay's sockets, which the
// relay driver binds itself when it is handed them).
#ifndef VEXA_PLATFORM_BOARD_SOCK_H
#define VEXA_PLATFORM_BOARD_SOCK_H

// A new UDP socket (close-on-exec), or -1 with errno.
int brd_udp_socket();
// Closes a socket of brd_udp_socket. 0 or -1.
int brd_sock_close(int s);

#endif
