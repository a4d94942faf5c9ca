// Datagram sockets of the board's stack.
#include "platform/board_sock.h"

#include <sys/socket.h>
#include <unistd.h>

int brd_udp_socket() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

int brd_sock_close(int s) { return s < 0 ? -1 : close(s); }
