// The DSP's media address (16.0.0.2, where the media relay delivers) lives in the board's
// network namespace: the sockets of the model's RTP and T.38 paths are made there.
#ifndef VEXA_SIM_DSP_DSP_MEDIA_SOCK_H
#define VEXA_SIM_DSP_DSP_MEDIA_SOCK_H

#include <cstdint>
#include <string>

// The network namespace (a /run/netns path) the media sockets are made in; empty: the
// process's own.
void dsp_media_set_netns(const std::string& path);
// A non-blocking UDP socket bound at 16.0.0.2:port; -1, with the reason in why when given.
int dsp_media_socket(uint16_t port, std::string* why = nullptr);

#endif
