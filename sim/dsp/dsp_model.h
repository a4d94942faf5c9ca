// The model of the board's VoIP processor: device 0 with its MAC, answering every command
// message it receives in order, with the index and channel echoed, from its command table
// (dsp_rows.cpp), and the test controls that make it misbehave on purpose.
//
// Wire form of one command buffer (both directions): b0 index, b1 length L (the record's
// length, 8 + 2 x parameters), b2 class, b3 type, b4-5 function code, b6-7 word count
// ((L rounded up to 4) - 6) / 2, b8-9 reserved, parameters (16-bit words) from b10. Words
// are little-endian, the board's order.
#ifndef VEXA_SIM_DSP_DSP_MODEL_H
#define VEXA_SIM_DSP_DSP_MODEL_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/dsp/dsp_family.h"

constexpr uint8_t DSP_DEVICE0_MAC[6] = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};
constexpr uint16_t DSP_SUPERVISOR = 0xFFFF;
constexpr size_t DSP_MAX_PARAMS = 128;
constexpr unsigned DSP_CHANNELS = 400;

// Command classes and types of the wire.
enum : uint8_t {
    DSP_TYPE_COMMAND = 0,
    DSP_TYPE_QUERY = 1,
    DSP_TYPE_RESPONSE = 2,
    DSP_TYPE_EVENT = 3,
    DSP_TYPE_QUERY_RESPONSE = 4,
    DSP_TYPE_INDICATION = 5,
    DSP_CLASS_CONNECTION = 2,
    DSP_CLASS_BOOT = 4,
    DSP_CLASS_DEVICE = 6,
};

// One received command, as the rows see it.
struct DspCommand {
    uint8_t index = 0;
    uint8_t length = 0;
    uint8_t cls = 0;
    uint8_t type = 0;
    uint16_t fcode = 0;
    uint16_t channel = 0;
    std::vector<uint16_t> params; // from record byte 8 on, as many as the length holds
};

// What a row answers: nothing, or one command buffer. params[0] is the status word where
// the answer has one (hasStatus), so that a test control can replace it.
struct DspAnswer {
    bool send = false;
    uint8_t cls = 0;
    uint8_t type = 0;
    uint16_t fcode = 0;
    bool hasStatus = false;
    std::vector<uint16_t> params;
};

// The device's state that rows read and change.
// One created channel: what its creation and its commands set.
struct DspConnection {
    uint16_t type = 0; // 2 VoIP, 7 FoIP
    uint16_t slot = 0;
    uint16_t voice = 0; // the last voice-open operation
    bool thc = false;   // THC mode enabled
    int32_t loop = -1;  // channel or time slot it receives from (THC redirect, loopback)
    uint16_t loopType = 0;
    std::map<uint16_t, std::vector<uint16_t>> params; // the words of each command, by function code
};
struct DspDevice {
    bool channelUsed[DSP_CHANNELS] = {};
    DspConnection conn[DSP_CHANNELS];
    uint16_t ipService = 0;   // function code of the IP service set up (0x0302, 0x0500), 0 none
    unsigned nextChannel = 0; // where the search for a new channel number starts
    // The network identity it was given: words of 0x0100, 0x0303 and 0x010F.
    std::map<uint16_t, std::vector<uint16_t>> identity;
};

typedef void (*DspRowFn)(DspDevice& dev, const DspCommand& cmd, DspAnswer& ans);

// One row of the command table: the first row whose fields match a command answers it.
constexpr int32_t DSP_ANY = -1;
struct DspRow {
    int32_t fcode; // or DSP_ANY
    int16_t cls;   // or DSP_ANY
    int16_t type;  // or DSP_ANY
    DspRowFn answer;
    const char* name;
};

const DspRow* dsp_rows(size_t* count);
const DspRow* dsp_find_row(const DspCommand& cmd);

// Parses buffer b of a received message (false: it cannot be a command) and writes one.
bool dsp_parse_buffer(const uint8_t* b, uint16_t channel, DspCommand& out);
void dsp_write_buffer(uint8_t* b, uint8_t index, const DspAnswer& a);

// The family hands every message here (the boot devices 1-9 take theirs, dsp_boot.h).
void dsp_model_receive(unsigned sockId, const DspFrame& in);
// Queues a whole message to a socket behind the answers made before it.
void dsp_model_send(unsigned sockId, std::shared_ptr<DspFrame> f);

// A number argument of a control (decimal, or hexadecimal with 0x) up to max.
bool dsp_ctl_number(const char* s, unsigned long max, unsigned long& out);

// Test controls.
void dsp_model_mute(unsigned messages);
// Only the next N command messages on one channel get no answer (0 clears).
void dsp_model_mute_channel(uint16_t channel, unsigned messages);
// The next N answered messages carry the function code + 1 (fcode) or, for configuration
// answers, type 4 instead of 2.
void dsp_model_wrong(bool fcode, unsigned messages);
// An answer nobody asked for: type 2, class 6 on the supervisor channel else 2, the given
// index and words (the status word 0 when none are given).
bool dsp_model_answer(uint16_t channel, uint16_t fcode, uint8_t index, const std::vector<uint16_t>& params);
// The next N messages holding a command with function code fcode get no answer (0 clears).
void dsp_model_silent(uint16_t fcode, unsigned messages);
void dsp_model_late(unsigned ms, unsigned messages);
void dsp_model_twice(unsigned messages);
// Answers to function code fcode carry status; clear = false removes the override.
void dsp_model_status(uint16_t fcode, uint16_t status, bool set);
// A message of the given kind with one buffer (index 0) to every socket that registered
// device 0; false when none has.
bool dsp_model_raise(uint16_t kind, uint8_t cls, uint8_t type, uint16_t channel, uint16_t fcode,
                     const std::vector<uint16_t>& params);
// Link down: the link event with status 0, then nothing is received or answered until up
// (which sends the link event with status 1).
void dsp_model_link(bool up);

// What it received: "CHANNEL:FCODE" per channel, e.g. "ffff:0010,0022 0003:0040"; for one
// channel only its codes.
std::string dsp_model_received(int channel);
void dsp_model_clear_received();
std::string dsp_model_describe();
// One channel's state and parameters ("free" when it was not created); for 0xFFFF the
// device's IP service and network identity.
std::string dsp_model_connection(uint16_t channel);

void dsp_model_start();
void dsp_model_power_up();
void dsp_model_stop();

#endif
