// The DSPE socket family inside simboard: the sockets gwapp opened, the devices each
// registered, and whole messages of command buffers in both directions.
#ifndef VEXA_SIM_DSP_DSP_FAMILY_H
#define VEXA_SIM_DSP_DSP_FAMILY_H

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t DSP_ADDR_LEN = 24;
constexpr size_t DSP_BUF_LEN = 1508;
constexpr uint32_t DSP_MAX_BUFS = 11;
constexpr uint16_t DSP_FAMILY = 27;

// One message of the family: the socket address and its command buffers.
struct DspFrame {
    uint8_t addr[DSP_ADDR_LEN] = {};
    uint32_t count = 0;
    uint8_t bufs[DSP_MAX_BUFS][DSP_BUF_LEN] = {};
};

// Socket address fields.
constexpr size_t DSP_SA_IFINDEX = 4, DSP_SA_DST = 8, DSP_SA_SRC = 14, DSP_SA_KIND = 20, DSP_SA_CHANNEL = 22;

// Sends a message to one socket; false when it is gone or its buffer is full (lost, as on
// the wire).
bool dsp_family_send(unsigned sockId, const DspFrame& f);
// The sockets that registered a device MAC, with the interface index each gave.
struct DspRegistration {
    unsigned sockId;
    uint32_t ifIndex;
};
std::vector<DspRegistration> dsp_family_registered(const uint8_t mac[6]);
unsigned dsp_family_socket_count();

#endif
