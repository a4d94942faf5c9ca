// Device boot, memory dump and device close: the boot-loader builders, the handlers on the
// device's supervisor channel and the API functions.
//
// A boot-loader command is a GtlMsg of flags GTL_MSG_VALID alone: words 0-2 the header
// (index, class 4 and type, function code 0), then big-endian parameter words and image
// data as it stands; the DSPE adapter turns every word round once more on the wire. The
// DSP answers with class 4, type 0x14 on channel 0.
#include "vdsp/vcore_boot.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "vdsp/dmgr.h"
#include "vdsp/gtl.h"
#include "vdsp/ut_log.h"
#include "vdsp/vdsp_api_frame.h"

#define BOOT_TRACE(...) UT_LOG(UT_MOD_ENGINE, 2, __VA_ARGS__)
#define API_LOG(...) UT_LOG(UT_MOD_API, 1, __VA_ARGS__)
#define API_ERR(...) UT_ErrorLog(UT_MOD_API, __VA_ARGS__)

namespace {

// The most bytes one read command asks for. Both limits are even, so nextChunk only has to trim
// chunks cut short by the area or the buffer.
constexpr u32 kDumpChunkDspe = 1400;
constexpr u32 kDumpChunkOther = 256;
constexpr u16 kSupervisorReady = 0xFFFF;

// Builds the word byte by byte, so the offset needs no alignment: the bytes 78 56 34 12 give
// 0x12345678.
u32 get32le(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

// Builds one boot-loader message and sends it. Six header bytes come first, then n words with the
// high byte first, then the data unchanged. A result of 0 means the answer is still to come and
// reaches the handler's next row.
i32 brmSend(VdspChannel* sup, u8 type, const u16* words, u32 n, const u8* data = nullptr, u32 dataLen = 0)
{
    if (!sup || !sup->device)
        return VDSP_ERR_INVALID;
    // Three words and 5 data bytes make 6 + 6 + 5 = 17, rounded up to 18. The buffer is zeroed, so
    // the padding byte is 0.
    u32 len = 6 + 2 * n + dataLen;
    len += len & 1; // whole words
    std::vector<u8> f(len + 4, 0);
    f[2] = MSP_CLASS_BOOT;
    f[3] = type;
    for (u32 i = 0; i < n; i++) {
        f[6 + 2 * i] = (u8)(words[i] >> 8);
        f[7 + 2 * i] = (u8)words[i];
    }
    // A command without data passes a null pointer, so the copy must be skipped.
    if (dataLen)
        std::memcpy(&f[6 + 2 * n], data, dataLen);
    // The message and its bytes are local and end with this function, so they are valid only
    // during the send call.
    GtlMsg m;
    std::memset(&m, 0, sizeof m);
    m.flags = GTL_MSG_VALID;
    m.length = (u16)len;
    m.channel = DMGR_SUPERVISOR;
    m.fifoSize = len;
    m.fifo = f.data();
    return VCORE_SendMSPReq(sup, &m);
}

// Puts a 32-bit number in front of the other words, high half first: 0x00123456 goes out as
// 0x0012, 0x3456. The array has room for six more words.
i32 brmAddr(VdspChannel* sup, u8 type, u32 addr, std::initializer_list<u16> more = {})
{
    u16 w[8] = {(u16)(addr >> 16), (u16)addr};
    u32 n = 2;
    for (u16 v : more)
        w[n++] = v;
    return brmSend(sup, type, w, n);
}

// The POS sub-commands of interface 2 (one command type, the sub-command first), with data
// behind the words for the download.
i32 posSend(VdspChannel* sup, const char* name, u16 sub, std::initializer_list<u16> more, const u8* data = nullptr,
            u32 dataLen = 0)
{
    // The interface is read before brmSend makes its null checks, so the channel must exist and
    // have a device.
    if (sup->device->itfType != GTL_ITF_POS) {
        UT_ErrorLog(UT_MOD_ENGINE, "%s: Invalid Interface type\n", name);
        return VDSP_STATUS_ALREADY_INIT;
    }
    u16 w[8] = {sub};
    u32 n = 1;
    for (u16 v : more)
        w[n++] = v;
    return brmSend(sup, BRM_POS, w, n, data, dataLen);
}

bool isDspe(const VdspDevice* dev) { return dev->itfType == GTL_ITF_DSPE; }

// Each boot-loader answer is checked against channel 0, not the supervisor number the commands go
// out under. The handlers read an answer's bytes only after this has returned 0.
i32 checkBoot(VdspChannel*, GtlMsg* msg) { return VCORE_CheckStatus(msg, 0, MSP_CLASS_BOOT, BRM_RESP_TYPE, 0); }

// The first parameter word of a boot-loader answer (wire byte 8 on).
u16 answerWord(const GtlMsg* msg)
{
    // An answer too short to hold the word reads as 0, which bootStep takes as a failed checksum.
    return msg && msg->fifo && msg->fifoSize >= 8 ? (u16)(msg->fifo[6] | msg->fifo[7] << 8) : 0;
}

// Ends the request and starts the next one in the channel's queue. Handlers call it as their last
// act and return its result, so the request is not touched afterwards.
i32 complete(VdspChannel* ch, VcoreRequest* req, i32 status)
{
    req->status = status;
    VCORE_DoReqCompletion(ch, req, 1);
    return status;
}

} // namespace

// ---- builders ----

i32 VCORE_MassAssign(VdspChannel* sup)
{
    // The interface record is taken to be the DSPE one. Both callers make sure of that:
    // VDSP_AssignBootMAC refuses other interfaces and prepSendPhase tests for it.
    const GtlDspeItfInfo* info = static_cast<const GtlDspeItfInfo*>(sup->device->itfInfo);
    if (!info)
        return VDSP_ERR_INVALID;
    const u8* d = info->deviceMac;
    const u8* h = info->hostMac;
    // The device's address goes first, then the host's, two bytes to a word: 02 11 becomes 0x0211.
    u16 w[7] = {(u16)(d[0] << 8 | d[1]),
                (u16)(d[2] << 8 | d[3]),
                (u16)(d[4] << 8 | d[5]),
                (u16)(h[0] << 8 | h[1]),
                (u16)(h[2] << 8 | h[3]),
                (u16)(h[4] << 8 | h[5]),
                0x889B};
    return brmSend(sup, BRM_MAC_ASSIGN, w, 7);
}

i32 VCORE_BRMSetClock(VdspChannel* sup)
{
    u32 itf = sup->device->itfType;
    if (itf != GTL_ITF_DSPE && itf != GTL_ITF_PCI) {
        UT_ErrorLog(UT_MOD_ENGINE, "VCORE_BRMSetClock: Invalid Interface type\n");
        return VDSP_STATUS_ALREADY_INIT;
    }
    // The DSPE value is 20 with its two bytes swapped (0x0014 against 0x1400); the PCI value goes
    // out in plain order.
    u16 w = itf == GTL_ITF_DSPE ? 0x1400 : 20;
    return brmSend(sup, BRM_SET_CLOCK, &w, 1);
}

i32 VCORE_BRMArmSetClkMode(VdspChannel* sup)
{
    u16 w = 3;
    return brmSend(sup, BRM_ARM_CLOCK, &w, 1);
}

i32 VCORE_BRMSetSdramParam(VdspChannel* sup)
{
    const u16 w[4] = {0xD2DB, 234, 1950, 10};
    return brmSend(sup, BRM_SDRAM, w, 4);
}

i32 VCORE_BRMSetSdramParam2(VdspChannel* sup)
{
    const u16 w[4] = {0, 0, 0, 0};
    return brmSend(sup, BRM_SDRAM2, w, 4);
}

i32 VCORE_BRMSetCSParam(VdspChannel* sup)
{
    const u16 w[4] = {0, 0, 0, 0};
    return brmSend(sup, BRM_CS, w, 4);
}

// The count takes two words here, so one command can fill an area of more than 65535 bytes. The
// download and read commands have a single count word.
i32 VCORE_SendBRMZeroFill(VdspChannel* sup, u32 address, u32 count)
{
    return brmAddr(sup, BRM_ZERO_FILL, address, {(u16)(count >> 16), (u16)count});
}

// The count must fit one word, and the whole message a 16-bit length. With 12 bytes ahead of the
// data, at most 65522 bytes can go in one call.
i32 VCORE_CsmDownload(VdspChannel* sup, u32 address, const u8* data, u32 count)
{
    const u16 w[3] = {(u16)(address >> 16), (u16)address, (u16)count};
    return brmSend(sup, BRM_DOWNLOAD, w, 3, data, count);
}

// Only the low 16 bits of the count are sent. readSend stays far below that, with 1400 bytes at
// most.
i32 VCORE_BRMFifoRead(VdspChannel* sup, u32 address, u32 count)
{
    return brmAddr(sup, BRM_MEM_READ, address, {(u16)count});
}

i32 VCORE_WordWrite(VdspChannel* sup, u32 address, u16 value) { return brmAddr(sup, BRM_WORD_WRITE, address, {value}); }
i32 VCORE_WordRead(VdspChannel* sup, u32 address) { return brmAddr(sup, BRM_WORD_READ, address, {0}); }

i32 VCORE_DwordWrite(VdspChannel* sup, u32 address, u32 value)
{
    return brmAddr(sup, BRM_DWORD_ADDR, address, {(u16)(value >> 16), (u16)value});
}

i32 VCORE_BRMDwordWriteAddr(VdspChannel* sup, u32 address) { return brmAddr(sup, BRM_DWORD_ADDR, address); }

// brmAddr merely splits a 32-bit number into two words, so it serves for a value as well as for an
// address.
i32 VCORE_BRMDwordWriteData(VdspChannel* sup, u32 value) { return brmAddr(sup, BRM_DWORD_DATA, value); }

i32 VCORE_RunCheckSum(VdspChannel* sup, u32 address) { return brmAddr(sup, BRM_CHECKSUM, address); }

i32 VCORE_RunMsp(VdspChannel* sup, u32 startAddress) { return brmAddr(sup, BRM_START, startAddress); }

i32 VCORE_POSPhyIdAssign(VdspChannel* sup) { return posSend(sup, "VCORE_POSPhyIdAssign", 1, {}); }
i32 VCORE_POSSetPLL(VdspChannel* sup) { return posSend(sup, "VCORE_POSSetPLL", 2, {}); }
i32 VCORE_POSSetSDRAM(VdspChannel* sup) { return posSend(sup, "VCORE_POSSetSDRAM", 3, {}); }
i32 VCORE_POSMemFill(VdspChannel* sup, u32 a, u32 n)
{
    return posSend(sup, "VCORE_POSMemFill", 4, {(u16)(a >> 16), (u16)a, (u16)(n >> 16), (u16)n});
}
i32 VCORE_POSChksum(VdspChannel* sup, u32 a) { return posSend(sup, "VCORE_POSChksum", 5, {(u16)(a >> 16), (u16)a}); }
i32 VCORE_POSProgStart(VdspChannel* sup, u32 a)
{
    return posSend(sup, "VCORE_POSProgStart", 6, {(u16)(a >> 16), (u16)a});
}
i32 VCORE_POSDownload(VdspChannel* sup, u32 a, const u8* data, u32 n)
{
    // A null pointer is accepted only with a zero count, since brmSend copies nothing then.
    if (n && !data)
        return VDSP_ERR_INVALID;
    return posSend(sup, "VCORE_POSDownload", 7, {(u16)(a >> 16), (u16)a, (u16)n}, data, n);
}
i32 VCORE_POSMemRead(VdspChannel* sup, u32 a, u32 n)
{
    return posSend(sup, "VCORE_POSMemRead", 8, {(u16)(a >> 16), (u16)a, (u16)n});
}

// Changes the image in place, so bootStart gives it the library's copy and the caller's buffer
// stays as it was.
void VCORE_ProcessAifHeader(u8* image)
{
    const u16 probe = 1;
    if (*reinterpret_cast<const u8*>(&probe) == 1)
        return; // little-endian host: the words read as they stand
    UT_LOG(UT_MOD_ENGINE, 2, "Swaping AXF Header\n");
    // Reverses the bytes of the first 17 words, 68 bytes in all: 11 22 33 44 becomes 44 33 22 11.
    for (u32 i = 0; i < 17; i++) {
        u8* w = image + 4 * i;
        u8 t = w[0];
        w[0] = w[3];
        w[3] = t;
        t = w[1];
        w[1] = w[2];
        w[2] = t;
    }
}

namespace {

// ---- MAC assignment ----

i32 macFinish(VdspChannel* sup, VcoreRequest* req, i32 status)
{
    // The state is set before the completion, so whoever is told of the end already sees the new
    // one. A failure goes back to not booted, from where the assignment may be requested again.
    sup->device->state = status == 0 ? DMGR_DEV_MAC_ASSIGNED : DMGR_DEV_NOT_BOOTED;
    BOOT_TRACE("VCORE_AssignBootMAC Completing req (state=%d status=%d conn=%u)\n", (int)req->state, (int)status,
               sup->uiConId);
    return complete(sup, req, status);
}

// First row, run at launch, when no message can have arrived yet. The reset comes before the
// assignment, and for this reason bootStart does not reset a DSPE device again.
i32 macSend(VdspChannel* sup, VcoreRequest* req, GtlMsg* msg)
{
    if (msg)
        return macFinish(sup, req, VDSP_ERR_INVALID);
    GTL_Reset(sup->device->deviceId);
    i32 rc = VCORE_MassAssign(sup);
    return rc == 0 ? 0 : macFinish(sup, req, rc);
}

// Shared by the rows after the first. Each checks the answer to the command of the row before,
// then sends its own: macWrite checks the assignment, macRead the register write, macDone the
// register read.
i32 macCheckThen(VdspChannel* sup, VcoreRequest* req, GtlMsg* msg, i32 (*next)(VdspChannel*))
{
    // Whatever is wrong with an answer is reported as one status, while a failed send below keeps
    // its own code.
    if (checkBoot(sup, msg) != 0)
        return macFinish(sup, req, VDSP_STATUS_BOOT_MAC);
    if (!next)
        return macFinish(sup, req, 0);
    // 0 leaves the request open, and the next answer runs the following row.
    i32 rc = next(sup);
    return rc == 0 ? 0 : macFinish(sup, req, rc);
}

i32 macWrite(VdspChannel* sup, VcoreRequest* req, GtlMsg* msg)
{
    return macCheckThen(sup, req, msg, [](VdspChannel* s) { return VCORE_WordWrite(s, BRM_MAC_REGISTER, 0x10); });
}

i32 macRead(VdspChannel* sup, VcoreRequest* req, GtlMsg* msg)
{
    return macCheckThen(sup, req, msg, [](VdspChannel* s) { return VCORE_WordRead(s, BRM_MAC_REGISTER); });
}

i32 macDone(VdspChannel* sup, VcoreRequest* req, GtlMsg* msg) { return macCheckThen(sup, req, msg, nullptr); }

// ---- boot ----

enum BootPhase {
    // The order of these values is the order of the boot, because bootSendPhase moves on by adding
    // 1. A new phase must stand where its command belongs.
    kClock,
    kArmClock,
    kSdram,
    kSdram2,
    kCs,
    kZeroCode,
    kCode,
    kZeroData,
    kData,
    kSections,
    kMemFill,
    kChecksum,
    kStart
};

// One boot's progress, kept in the request between answers. For code, data and the current
// section, "left" is the bytes still to send, "addr" where the next block goes in the DSP, and
// "pos" where it starts in the image; the three move together.
struct BootOp {
    u32 size;
    u8* image; // the library's copy, behind this record
    u32 phase;
    // The entry is an offset from the base; the start command gets their sum.
    u32 base, entry;
    u32 codeLeft, codeAddr, codePos;
    u32 dataLeft, dataAddr, dataPos;
    u32 secLeft, secAddr, secPos;
    u32 nextSection; // image offset of the next extra section header, 0 none
    // Stays 0 unless a section named CHECKSUM is met in the chain.
    u32 checksumAddr;
    u32 zeroAddr, zeroSize; // the zero-initialised area behind the data
};

BootOp* bootOf(VcoreRequest* r) { return static_cast<BootOp*>(r->opData); }

i32 bootFinish(VdspChannel* sup, VcoreRequest* req, i32 status)
{
    // A failure at any phase leaves the device not booted, so a DSPE device needs its MAC
    // assignment again before the next boot.
    sup->device->state = status == 0 ? DMGR_DEV_UP : DMGR_DEV_NOT_BOOTED;
    BOOT_TRACE("VCORE_BootDevice Completing req (state=%d status=%d conn=%u)\n", (int)req->state, (int)status,
               sup->uiConId);
    return complete(sup, req, status);
}

// Reads the extra-section header at the image offset; false when it is outside the image.
// Offsets must grow along the chain, so that a looping chain cannot hold the boot for ever.
bool takeSection(BootOp* op, u32 off)
{
    // The offset is compared with the size first, so that the subtraction after it cannot wrap
    // below zero. The fields of the boot record change only after both checks have passed.
    if (off < AIF_HEADER_BYTES || off > op->size || op->size - off < AIF_SECTION_HEADER)
        return false;
    const u8* h = op->image + off;
    u32 next = get32le(h), addr = get32le(h + 4), size = get32le(h + 8);
    // The section's content must lie wholly inside the image. A next offset of 0 ends the chain.
    if (size > op->size - off - AIF_SECTION_HEADER || (next != 0 && next <= off))
        return false;
    op->secAddr = addr;
    op->secLeft = size;
    op->secPos = off + AIF_SECTION_HEADER;
    op->nextSection = next;
    // One byte more than the 32 copied, and zeroed, so a name that fills its field still ends in a
    // zero for strcmp.
    char name[33] = {};
    std::memcpy(name, h + 12, 32);
    // The first four bytes of this section's content are the address for the checksum command. The
    // section is still downloaded like the others.
    if (std::strcmp(name, "CHECKSUM") == 0 && size >= 4) {
        op->checksumAddr = get32le(op->image + op->secPos);
        BOOT_TRACE("Check Sum Address = %X , Actual = %X size = %d\n", op->checksumAddr, addr, (int)size);
    }
    return true;
}

// One download block of the phase's part (code, data or the current extra section): 1 sent,
// 0 the part is done, below 0 a failure. Interface 2 downloads with its own sub-command.
i32 downloadNext(VdspChannel* sup, BootOp* op)
{
    u32 block = sup->device->downloadBlock ? sup->device->downloadBlock : 1360;
    u32 *left, *addr, *pos;
    if (op->phase == kCode) {
        left = &op->codeLeft, addr = &op->codeAddr, pos = &op->codePos;
    } else if (op->phase == kData) {
        left = &op->dataLeft, addr = &op->dataAddr, pos = &op->dataPos;
    } else {
        // Steps over sections without content until one has bytes to send or the chain ends.
        while (!op->secLeft && op->nextSection)
            if (!takeSection(op, op->nextSection))
                return VDSP_STATUS_BAD_IMAGE;
        left = &op->secLeft, addr = &op->secAddr, pos = &op->secPos;
    }
    // An empty part sends nothing, and bootSendPhase then moves on to the next phase in the same
    // call.
    if (!*left)
        return 0;
    // With 3000 bytes left and blocks of 1360, the calls send 1360, 1360 and 280.
    u32 n = *left < block ? *left : block;
    i32 rc = sup->device->itfType == GTL_ITF_POS ? VCORE_POSDownload(sup, *addr, op->image + *pos, n)
                                                 : VCORE_CsmDownload(sup, *addr, op->image + *pos, n);
    // The counters move only after a successful send, and all three by the same n. As n is never
    // above what is left, the count ends at exactly 0.
    if (rc != 0)
        return rc;
    *left -= n;
    *addr += n;
    *pos += n;
    return 1;
}

// More of the current download phase is still to go.
bool downloadLeft(const BootOp* op)
{
    switch (op->phase) {
    case kCode:
        return op->codeLeft != 0;
    case kData:
        return op->dataLeft != 0;
    case kSections:
        // A further header counts as work left even if its section proves empty; downloadNext then
        // returns 0 and the phase moves on.
        return op->secLeft != 0 || op->nextSection != 0;
    default:
        return false;
    }
}

// The clock set-up: the PLL sub-command on interface 2, which the boot loader's own clock
// command does not serve.
i32 setClock(VdspChannel* sup)
{
    return sup->device->itfType == GTL_ITF_POS ? VCORE_POSSetPLL(sup) : VCORE_BRMSetClock(sup);
}

// Sends the command of the current phase, skipping the phases the interface does not use.
i32 bootSendPhase(VdspChannel* sup, BootOp* op)
{
    VdspDevice* dev = sup->device;
    u32 itf = dev->itfType;
    // Each call sends at most one command. A case that returns has sent it or failed, and a case
    // that breaks has nothing to send on this interface, so the loop tries the next phase.
    for (;;) {
        switch (op->phase) {
        case kClock:
            return setClock(sup);
        case kArmClock:
            if (itf != GTL_ITF_POS)
                return VCORE_BRMArmSetClkMode(sup);
            break;
        case kSdram:
            return VCORE_BRMSetSdramParam(sup);
        case kSdram2:
            if (itf == GTL_ITF_PCI)
                return VCORE_BRMSetSdramParam2(sup);
            break;
        case kCs:
            if (itf != GTL_ITF_POS)
                return VCORE_BRMSetCSParam(sup);
            break;
        // The fill needs the address and size of the whole code area. They are intact only because
        // this phase comes before the download, which counts them down; the data fill below
        // depends on its place in the same way.
        case kZeroCode:
            if (itf == GTL_ITF_PCI)
                return VCORE_SendBRMZeroFill(sup, op->codeAddr, op->codeLeft);
            break;
        case kZeroData:
            if (itf == GTL_ITF_PCI)
                return VCORE_SendBRMZeroFill(sup, op->dataAddr, op->dataLeft);
            break;
        case kCode:
        case kData:
        case kSections: {
            // downloadNext's 1 (block sent) becomes 0 for the caller, and its 0 (part finished)
            // falls through to the next phase.
            i32 rc = downloadNext(sup, op);
            if (rc != 0)
                return rc < 0 ? rc : 0;
            break;
        }
        case kMemFill:
            if (itf == GTL_ITF_POS)
                return VCORE_POSMemFill(sup, op->zeroAddr, op->zeroSize);
            break;
        // This runs after the sections, since the address comes from one of them. On DSPE only
        // device type 1 gets this command.
        case kChecksum:
            if (itf == GTL_ITF_PCI || itf == GTL_ITF_POS || dev->deviceType == 1)
                return VCORE_RunCheckSum(sup, op->checksumAddr);
            break;
        case kStart:
            return VCORE_RunMsp(sup, op->base + op->entry);
        default:
            return VDSP_ERR_INVALID;
        }
        op->phase++;
    }
}

// Reads the image header into the boot record, checks that all parts lie inside the image, and
// sends the first command. Nothing is sent to load the device until these checks have passed.
i32 bootStart(VdspChannel* sup, VcoreRequest* req, GtlMsg* msg)
{
    BootOp* op = bootOf(req);
    if (msg || !op || !op->image)
        return bootFinish(sup, req, VDSP_ERR_INVALID);
    VdspDevice* dev = sup->device;
    // Must come before the header words are read and before the header size is subtracted below.
    if (op->size < AIF_HEADER_BYTES)
        return bootFinish(sup, req, VDSP_STATUS_BAD_IMAGE);
    VCORE_ProcessAifHeader(op->image);
    if (dev->state != DMGR_DEV_NOT_BOOTED && !isDspe(dev))
        GTL_Reset(dev->deviceId);
    // While this state lasts, VDSP_GetCoreDump refuses the device. Every end of the boot goes
    // through bootFinish, which replaces it.
    dev->state = DMGR_DEV_BOOTING;
    const u8* h = op->image;
    BOOT_TRACE("VCORE_Boot: Initializing Exec data Code area\n");
    op->entry = get32le(h + 12);
    op->codeLeft = get32le(h + 20);
    op->base = get32le(h + 40);
    op->codeAddr = op->base;
    op->codePos = AIF_HEADER_BYTES;
    BOOT_TRACE("VCORE_Boot: Initializing Exec data Data area\n");
    op->dataLeft = get32le(h + 24);
    // Data follows the code directly, in the DSP and in the image. With base 0x1000, code 0x200
    // and data 0x80, data starts at 0x1200 and the zero area at 0x1280.
    op->dataAddr = op->base + op->codeLeft;
    BOOT_TRACE("VCORE_Boot: Initializing Exec data FAT area\n");
    u32 first = get32le(h + 56);
    u32 room = op->size - AIF_HEADER_BYTES;
    // The sizes are compared one after the other, not as a sum, which could wrap: 0xFFFFFFF0 +
    // 0x20 is 0x10 in 32 bits and would pass.
    if (op->codeLeft > room || op->dataLeft > room - op->codeLeft)
        return bootFinish(sup, req, VDSP_STATUS_BAD_IMAGE);
    op->dataPos = AIF_HEADER_BYTES + op->codeLeft;
    op->zeroAddr = op->dataAddr + op->dataLeft;
    op->zeroSize = get32le(h + 32);
    // Only the first header is read here; downloadNext follows the rest of the chain as it gets
    // there.
    if (first && !takeSection(op, first))
        return bootFinish(sup, req, VDSP_STATUS_BAD_IMAGE);
    op->phase = kClock;
    i32 rc = bootSendPhase(sup, op);
    return rc == 0 ? 0 : bootFinish(sup, req, rc);
}

// Handles the answers to all boot commands up to the start. The phase still names the command just
// answered, because it moves on only after the checks.
i32 bootStep(VdspChannel* sup, VcoreRequest* req, GtlMsg* msg)
{
    BootOp* op = bootOf(req);
    i32 st = checkBoot(sup, msg);
    // A refused start, and a refused clock set-up on interface 2, get a status of their own; other
    // failures keep the code of the check.
    if (st != 0 && op->phase == kStart)
        st = VDSP_STATUS_BOOT_START;
    else if (st != 0 && op->phase == kClock && sup->device->itfType == GTL_ITF_POS)
        st = VDSP_STATUS_BOOT_PLL;
    if (st != 0)
        return bootFinish(sup, req, st);
    // On DSPE the answer's word carries the verdict and 0 means failure. On the other interfaces
    // only the answer's status counts.
    if (op->phase == kChecksum && isDspe(sup->device) && answerWord(msg) == 0) {
        UT_ErrorLog(UT_MOD_ENGINE, "VCORE_BootDevice: FRM Checksum Failed Status -> %d\n", 0);
        return bootFinish(sup, req, VDSP_STATUS_BOOT_CHECKSUM);
    }
    // The state is left at 2 here, so the next message runs the third row, bootReady.
    if (op->phase == kStart) {
        // The start has no answer of its own beyond the boot loader's: the supervisor's
        // ready message ends the boot, under the response timer.
        VCORE_AwaitMessage(sup, 0, VCORE_AWAIT_ANY_FCODE);
        return 0;
    }
    // A phase other than a download is over after one answer. A download keeps its phase until its
    // last block has been sent: code of 3000 bytes in blocks of 1360 stays for two answers and
    // moves on at the third.
    if (!downloadLeft(op))
        op->phase++;
    i32 rc = bootSendPhase(sup, op);
    if (rc != 0)
        return bootFinish(sup, req, rc);
    req->state = 1; // this row again for the next answer
    return 0;
}

i32 bootReady(VdspChannel* sup, VcoreRequest* req, GtlMsg* msg)
{
    // The wait ends before the message is judged, so it is closed on success and on failure alike.
    VCORE_EndAwait(sup);
    i32 st = VCORE_CheckStatus(msg, DMGR_SUPERVISOR, MSP_CLASS_SUPERVISOR, BRM_SUPERVISOR_READY_TYPE, 0);
    if (st == 0) {
        // This comes from the supervisor, not the boot loader, so its first parameter follows an
        // eight-byte header instead of six bytes. A message that is too short gives 0 and counts
        // as not ready.
        u16 w = msg->fifo && msg->fifoSize >= 10 ? (u16)(msg->fifo[8] | msg->fifo[9] << 8) : 0;
        if (w != kSupervisorReady) {
            UT_ErrorLog(UT_MOD_ENGINE, "Supervisor Ready returned an error %d\n", (int)w);
            st = VDSP_STATUS_SUPERVISOR_READY;
        }
    }
    return bootFinish(sup, req, st);
}

// ---- dump preparation ----

enum DumpPhase { kDumpMac, kDumpClock, kDumpArmClock, kDumpSdram, kDumpSdram2, kDumpCs, kDumpDone };

i32 prepFinish(VdspChannel* sup, VcoreRequest* req, i32 status)
{
    // Success allows memory reads. On DSPE, VDSP_BootDevice refuses this state too, so a boot
    // after a dump needs a new MAC assignment.
    sup->device->state = status == 0 ? DMGR_DEV_DUMP_READY : DMGR_DEV_NOT_BOOTED;
    return complete(sup, req, status);
}

// Sends the command of the current phase or of the next one the interface uses. Returns 0 when
// sent, 1 when the interface has no address step, 2 when all phases are done, or the failure of
// the send.
i32 prepSendPhase(VdspChannel* sup, u32* phase)
{
    u32 itf = sup->device->itfType;
    for (;; (*phase)++) {
        switch (*phase) {
        case kDumpMac:
            return itf == GTL_ITF_POS ? VCORE_POSPhyIdAssign(sup) : isDspe(sup->device) ? VCORE_MassAssign(sup) : 1;
        case kDumpClock:
            return setClock(sup);
        case kDumpArmClock:
            return VCORE_BRMArmSetClkMode(sup);
        case kDumpSdram:
            return VCORE_BRMSetSdramParam(sup);
        case kDumpSdram2:
            if (itf == GTL_ITF_PCI)
                return VCORE_BRMSetSdramParam2(sup);
            break;
        case kDumpCs:
            return VCORE_BRMSetCSParam(sup);
        default:
            return 2; // done
        }
    }
}

i32 prepStart(VdspChannel* sup, VcoreRequest* req, GtlMsg* msg)
{
    if (msg)
        return prepFinish(sup, req, VDSP_ERR_INVALID);
    u32* phase = reinterpret_cast<u32*>(&req->resultLength); // no result: the length counts phases
    *phase = kDumpMac;
    i32 rc = prepSendPhase(sup, phase);
    // Without an address step there will be no answer to wait for, so the clock command is sent at
    // once.
    if (rc == 1) {
        (*phase)++;
        rc = prepSendPhase(sup, phase);
    }
    return rc == 0 ? 0 : prepFinish(sup, req, rc);
}

i32 prepStep(VdspChannel* sup, VcoreRequest* req, GtlMsg* msg)
{
    i32 st = checkBoot(sup, msg);
    if (st != 0) {
        // The field is cleared so that no phase number is left in it as a result length when the
        // request completes.
        req->resultLength = 0;
        return prepFinish(sup, req, st);
    }
    u32* phase = reinterpret_cast<u32*>(&req->resultLength);
    (*phase)++;
    i32 rc = prepSendPhase(sup, phase);
    if (rc == 2) {
        req->resultLength = 0;
        return prepFinish(sup, req, 0);
    }
    if (rc != 0) {
        req->resultLength = 0;
        return prepFinish(sup, req, rc);
    }
    // The dispatcher adds 1 before it picks a row, so this brings back the second row for the next
    // answer.
    req->state = 1;
    return 0;
}

// ---- memory read ----

struct DumpOp {
    // The buffer and the two result pointers belong to the caller of VDSP_GetCoreDump and must
    // stay valid until the request ends.
    u8* buf;
    u32 bufLen;
    u32* read;
    u32 base;
    u32 size;
    // Counts from the start of the memory area and begins at the caller's offset, while the read
    // count begins at 0 with the buffer.
    u32 offset;
    u32* last;
    u32 chunk; // the chunk in flight
};

DumpOp* dumpOf(VcoreRequest* r) { return static_cast<DumpOp*>(r->opData); }

// The next chunk: at most the interface's, what the buffer still takes and what the area
// still has, and even unless it is a last single byte. 0: nothing more.
u32 nextChunk(const VdspDevice* dev, const DumpOp* op)
{
    u32 c = isDspe(dev) ? kDumpChunkDspe : kDumpChunkOther;
    // Neither difference can wrap: the offset starts below the area's size, and readStep never
    // takes more than the chunk, which is limited by both.
    u32 area = op->size - op->offset, room = op->bufLen - *op->read;
    if (area < c)
        c = area;
    if (room < c)
        c = room;
    // With 100 bytes left in the area and room for 33, the chunk is 32; the next one is the single
    // byte that still fits.
    if (c > 1 && (c & 1))
        c--;
    return c;
}

i32 readSend(VdspChannel* sup, VcoreRequest* req)
{
    DumpOp* op = dumpOf(req);
    op->chunk = nextChunk(sup->device, op);
    // Reached on the first chunk only when the buffer has no room, for example with a length of 0.
    // The request then succeeds with nothing read.
    if (op->chunk == 0)
        return complete(sup, req, 0);
    i32 rc = VCORE_BRMFifoRead(sup, op->base + op->offset, op->chunk);
    return rc == 0 ? 0 : complete(sup, req, rc);
}

i32 readStart(VdspChannel* sup, VcoreRequest* req, GtlMsg* msg)
{
    if (msg || !dumpOf(req))
        return complete(sup, req, VDSP_ERR_INVALID);
    return readSend(sup, req);
}

// Stores one answer and asks for the next chunk. With DSPE, an area of 3000 and a buffer of 2000,
// it reads 1400 and 600 and stops; a second call from offset 2000 reads the last 1000.
i32 readStep(VdspChannel* sup, VcoreRequest* req, GtlMsg* msg)
{
    DumpOp* op = dumpOf(req);
    i32 st = checkBoot(sup, msg);
    if (st != 0)
        return complete(sup, req, st);
    u32 avail = msg->fifoSize > 6 ? msg->fifoSize - 6 : 0;
    // A longer answer is cut to what was asked for, which keeps the copy inside the buffer. After
    // a shorter one the next chunk starts where it ended.
    u32 take = op->chunk < avail ? op->chunk : avail;
    const u8* in = msg->fifo + 6;
    u8* out = op->buf + *op->read;
    bool swap = isDspe(sup->device);
    // On DSPE the two bytes of each word are exchanged, as i ^ 1 pairs 0 with 1 and 2 with 3: A B
    // C D is stored as B A D C. A partner beyond the end of the answer is stored as 0.
    for (u32 i = 0; i < take; i++)
        out[i] = swap ? ((i ^ 1u) < avail ? in[i ^ 1u] : 0) : in[i];
    *op->read += take;
    op->offset += take;
    // Tested before the full buffer, so that a buffer ending exactly with the area still reports
    // the last part.
    if (op->offset >= op->size) {
        *op->last = 1;
        return complete(sup, req, 0);
    }
    if (take == 0)
        return complete(sup, req, VDSP_ERR_UNEXPECTED); // an empty answer would read for ever
    if (nextChunk(sup->device, op) == 0)
        return complete(sup, req, 0); // the buffer is full: the caller asks again from here
    req->state = 1;                   // this row again for the next answer
    return readSend(sup, req);
}

// The dispatcher runs the first row in state 1. The row counts in the handlers below are written
// by hand and must follow these tables.
const VcoreStateRow kMacRows[] = {
    {"MAC assignment", macSend}, {"MAC register write", macWrite}, {"MAC register read", macRead}, {"check", macDone}};
const VcoreStateRow kBootRows[] = {{"set clock", bootStart}, {"boot step", bootStep}, {"supervisor ready", bootReady}};
const VcoreStateRow kPrepRows[] = {{"MAC or PHY id", prepStart}, {"prepare step", prepStep}};
const VcoreStateRow kReadRows[] = {{"first chunk", readStart}, {"next chunk", readStep}};

} // namespace

const VcoreHandler kVcoreAssignBootMAC = {"VCORE_AssignBootMAC", kMacRows, 4, 0};
const VcoreHandler kVcoreBootDevice = {"VCORE_BootDevice", kBootRows, 3, 0};
const VcoreHandler kVcoreSetDeviceForDump = {"VCORE_SetDeviceForDump", kPrepRows, 2, 0};
const VcoreHandler kVcoreReadDeviceMemory = {"VCORE_ReadDeviceMemory", kReadRows, 2, 0};

// ---- API ----

i32 APPITF_CloseDevice(VdspDevice* dev, u32 mode)
{
    // An unsupported mode is refused before anything closes: the device stays usable.
    if (mode != 0) {
        API_ERR("APPITF_CloseDevice: Unsupported mode\n");
        return VDSP_STATUS_NOT_SUPPORTED;
    }
    // Set first, so that the API functions here refuse the device while it is being taken down.
    dev->state = DMGR_DEV_CLOSED;
    u32 id = dev->deviceId;
    // A failure is only logged; the channels and the device record are still released.
    i32 rc = GTL_Close(id);
    if (rc != 0)
        API_ERR("GTL_Close Failed %d\n", (int)rc);
    for (u16 c = 0; c < dev->channels; c++) {
        if (dev->channelTable && dev->channelTable[c]) {
            API_LOG("VDSP_CloseDevice(%u) Closing channel at index %u", id, (unsigned)c);
            VCORE_CloseChnl(dev->channelTable[c]);
        }
    }
    free(dev->itfInfo);
    dev->itfInfo = nullptr;
    VCORE_CloseChnl(&dev->supervisor);
    // Deliveries and timers may still hold one of the channels just closed, so the device is
    // removed only after this wait.
    VCORE_WaitUnpinned(dev);
    DMGR_RemoveDevice(id);
    return 0;
}

i32 VDSP_CloseDevice(u32 deviceId, u32 mode)
{
    if (!VDSP_ApiStarted("VDSP_CloseDevice"))
        return VDSP_STATUS_NOT_INIT;
    VdspDevice* dev = DMGR_GetDevice(deviceId);
    if (!dev) {
        API_ERR("Invalid device id\n");
        return VDSP_STATUS_INVALID_DEVID;
    }
    return APPITF_CloseDevice(dev, mode);
}

// Checks the device's state, copies the image and queues the boot on the supervisor channel. The
// caller's buffer is not read after the copy.
i32 VDSP_BootDevice(u32 deviceId, const void* image, u32 size, const VdspRequest* req)
{
    if (!VDSP_ApiStarted("VDSP_BootDevice"))
        return VDSP_STATUS_NOT_INIT;
    if (!image || size == 0) {
        API_ERR("MSP image buffer is NULL\n");
        return VDSP_STATUS_NULL_POINTER;
    }
    VdspDevice* dev = DMGR_GetDevice(deviceId);
    if (!dev) {
        API_ERR("Invalid device id\n");
        return VDSP_STATUS_INVALID_DEVID;
    }
    if (dev->state == DMGR_DEV_CLOSED) {
        API_ERR("VDSP_BootDevice: Device is not up\n");
        return VDSP_STATUS_DEVICE_NOT_UP;
    }
    // These are the two states in which a DSPE device has no current MAC assignment.
    if (isDspe(dev) && (dev->state == DMGR_DEV_NOT_BOOTED || dev->state == DMGR_DEV_DUMP_READY)) {
        API_ERR("VDSP_BootDevice: MAAS assign not done\n");
        return VDSP_STATUS_MAC_STATE;
    }
    if (dev->state == DMGR_DEV_UP) {
        API_ERR("VDSP_BootDevice: Device already booted\n");
        return VDSP_STATUS_DEVICE_REQ_NOT_UP;
    }
    // Record and image share one block, so a single free releases both. The zero fill also gives
    // the checksum address and the section chain their empty start values.
    BootOp* op = static_cast<BootOp*>(calloc(1, sizeof(BootOp) + size));
    VcoreRequest* r = VDSP_ApiNewRequest(deviceId, VCORE_LEVEL_DEVICE, &kVcoreBootDevice, req);
    // Either allocation may have failed; free accepts a null pointer, so one path serves both
    // cases.
    if (!op || !r) {
        free(op);
        free(r);
        return VDSP_STATUS_NO_MEMORY;
    }
    op->size = size;
    op->image = reinterpret_cast<u8*>(op + 1);
    std::memcpy(op->image, image, size);
    r->opData = op;
    i32 st = VDSP_ApiSubmit(&dev->supervisor, r);
    API_LOG("Exiting VDSP_BootDevice Status = %d\n", (int)st);
    return st;
}

i32 VDSP_AssignBootMAC(u32 deviceId, const VdspRequest* req)
{
    if (!VDSP_ApiStarted("VDSP_AssignBootMAC"))
        return VDSP_STATUS_NOT_INIT;
    VdspDevice* dev = DMGR_GetDevice(deviceId);
    if (!dev) {
        API_ERR("Invalid device id\n");
        return VDSP_STATUS_INVALID_DEVID;
    }
    if (!isDspe(dev)) {
        API_ERR("VDSP_AssignMAC: Interface in not DSPE\n");
        return VDSP_STATUS_NOT_DSPE;
    }
    if (dev->state == DMGR_DEV_CLOSED) {
        API_ERR("VDSP_AssignMAC: Device is not up\n");
        return VDSP_STATUS_DEVICE_NOT_UP;
    }
    // A failed assignment leaves the device not booted, so a retry passes this check.
    if (dev->state == DMGR_DEV_MAC_ASSIGNED) {
        API_ERR("VDSP_AssignMAC: MAAS already done \n");
        return VDSP_STATUS_MAC_STATE;
    }
    if (dev->state == DMGR_DEV_UP) {
        API_ERR("VDSP_AssignMAC: Device already booted\n");
        return VDSP_STATUS_DEVICE_REQ_NOT_UP;
    }
    VcoreRequest* r = VDSP_ApiNewRequest(deviceId, VCORE_LEVEL_DEVICE, &kVcoreAssignBootMAC, req);
    if (!r)
        return VDSP_STATUS_NO_MEMORY;
    return VDSP_ApiSubmit(&dev->supervisor, r);
}

// Reads one part of a memory area into the caller's buffer. For a larger area the caller adds the
// bytes read to the offset and calls again until the last-part flag is 1.
i32 VDSP_GetCoreDump(u32 deviceId, u8 area, void* buffer, u32 bufferLength, u32* bytesRead, u32 offset, u32* lastPart)
{
    if (!VDSP_ApiStarted("VDSP_GetCoreDump"))
        return VDSP_STATUS_NOT_INIT;
    if (!buffer || !bytesRead || !lastPart) {
        API_ERR("NULL pointer passed\n");
        return VDSP_STATUS_NULL_POINTER;
    }
    VdspDevice* dev = DMGR_GetDevice(deviceId);
    if (!dev) {
        API_ERR("Invalid device id\n");
        return VDSP_STATUS_INVALID_DEVID;
    }
    if (dev->state == DMGR_DEV_CLOSED || dev->state == DMGR_DEV_BOOTING) {
        API_ERR("VDSP_GetCoreDump: Invalid device state\n");
        return VDSP_STATUS_DUMP_STATE;
    }
    const VdspDeviceParams& dp = dev->deviceParams;
    // The area must be one the device has and must also fit the fixed tables of bases and sizes.
    if (area >= dp.areas || area >= VDSP_MEM_AREAS) {
        API_ERR("VDSP_GetCoreDump: Memory index(%d) out of range(0-%d)\n", (int)area, (int)dp.areas);
        return VDSP_STATUS_DUMP_INDEX;
    }
    // This also refuses an area of size 0, and nextChunk relies on the offset being below the
    // size.
    if (offset >= dp.size[area]) {
        API_ERR("VDSP_GetCoreDump: Invalid offset in memory\noffset = 0x%x, memory indx = %d\n", offset, (int)area);
        return VDSP_STATUS_DUMP_OFFSET;
    }
    *bytesRead = 0;
    *lastPart = 0;
    if (dev->state == DMGR_DEV_UP) {
        // A running device is taken back to its boot loader.
        VdspEventCallback cb = dev->eventCb;
        APPITF_CloseDevice(dev, 0);
        // The close has removed the device, so it is opened again under the same number with the
        // saved callback and then looked up afresh.
        dev = VDSP_OpenDevice(deviceId, cb) == 0 ? DMGR_GetDevice(deviceId) : nullptr;
        if (!dev || GTL_Reset(deviceId) != 0) {
            API_ERR("VDSP_GetCoreDump: Unable to reset device\n");
            return VDSP_STATUS_ALREADY_INIT;
        }
        dev->state = DMGR_DEV_NOT_BOOTED;
    }
    i32 st = 0;
    // A device already prepared by an earlier call skips this, so later parts of a dump go
    // straight to the read.
    if (dev->state == DMGR_DEV_NOT_BOOTED || dev->state == DMGR_DEV_MAC_ASSIGNED) {
        VcoreRequest* r = VDSP_ApiNewRequest(deviceId, VCORE_LEVEL_DEVICE, &kVcoreSetDeviceForDump, nullptr);
        st = r ? VDSP_ApiSubmit(&dev->supervisor, r) : VDSP_STATUS_NO_MEMORY;
    }
    // The state is tested as well as the status, because prepFinish is what marks the device ready
    // for reading.
    if (st == 0 && dev->state == DMGR_DEV_DUMP_READY) {
        DumpOp* op = static_cast<DumpOp*>(calloc(1, sizeof(DumpOp)));
        VcoreRequest* r = VDSP_ApiNewRequest(deviceId, VCORE_LEVEL_DEVICE, &kVcoreReadDeviceMemory, nullptr);
        if (!op || !r) {
            free(op);
            free(r);
            return VDSP_STATUS_NO_MEMORY;
        }
        *op = {static_cast<u8*>(buffer), bufferLength, bytesRead, dp.base[area], dp.size[area], offset, lastPart, 0};
        r->opData = op;
        st = VDSP_ApiSubmit(&dev->supervisor, r);
    }
    return st;
}
