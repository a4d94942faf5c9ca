// DSP messages as the DSPE receive thread takes them from the socket family: the sender's
// address block and up to eleven command buffers, parsed into a message of the DSP library.
// Input: the count byte, the 24-byte address block (the sender's MAC is made the known DSP's
// when bit 7 of the count byte is clear), then the buffers' bytes, each buffer filled up in
// turn and zero behind; the buffers lie in one heap block of exactly count buffers.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "vdsp/teth.h"

namespace {
const u8 kDspMac[6] = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    rem_all_devices();
    add_eth_deviceId(kDspMac, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 + TETH_ADDR_LEN)
        return 0;
    i32 count = data[0] & 0x0F;
    u8 addr[TETH_ADDR_LEN];
    memcpy(addr, data + 1, TETH_ADDR_LEN);
    if (!(data[0] & 0x80))
        memcpy(addr + 14, kDspMac, 6);
    data += 1 + TETH_ADDR_LEN;
    size -= 1 + TETH_ADDR_LEN;
    std::vector<u8> block((size_t)(count > 0 ? count : 1) * TETH_BUF_SIZE, 0);
    // Each buffer takes a length byte and that many bytes from the input.
    size_t off = 0;
    for (i32 i = 0; i < count && off < size; ++i) {
        size_t n = data[off++];
        if (n > size - off)
            n = size - off;
        memcpy(block.data() + (size_t)i * TETH_BUF_SIZE, data + off, n);
        off += n;
    }
    u32 dev = 0;
    GtlMsg* msg = nullptr;
    const u8(*bufs)[TETH_BUF_SIZE] = reinterpret_cast<const u8(*)[TETH_BUF_SIZE]>(block.data());
    if (TETH_ParseReceived(addr, bufs, count, &dev, &msg) == 0)
        TETH_FreeMsg(msg);
    return 0;
}
