// SRTP contexts of the media relay and the DSP's key commands.
#include "gateway/gw_srtp.h"

#include <cerrno>
#include <cstring>

#include "gateway/gw_params.h"
#include "gateway/gw_passthru.h"
#include "gateway/gw_startup.h"
#include "vdsp/ut_log.h"
#include "vdsp/vdsp_api.h"

// Adds and deletes SRTP contexts in the media relay through RelayIoctl, and gives the DSP the same
// call key by two pass-through commands. SrtpChooseKey fills the caller's record and the port's
// callKey; SetSrtpKey sends callKey to the DSP and SrtpSetupContext puts the record into the
// relay, so the key has to be chosen before either runs. The parameters of each accepted add are
// kept per port, stream and direction, for calls in g_SavedSrtp and for conferences in
// SavedConfSrtp. They decide whether a call's context must be replaced and supply the values its
// delete needs.
static_assert(GW_SRTP_KEY_LEN == SRTP_KEY_LEN && GW_SRTP_SALT_LEN == SRTP_SALT_LEN, "a port keeps the whole key");

#define SRTP_LOG(level, ...) UT_LOG(UT_MOD_APP, level, __VA_ARGS__)

// Identical on every board of a system: a peer derives the same key from the two addresses.
const u8 g_aucSrtpKeyTable[SRTP_KEY_ROWS][16] = {
    {0x99, 0x2B, 0x4D, 0xFC, 0x77, 0x04, 0xAD, 0x0C, 0x12, 0x8F, 0xF6, 0xAA, 0x36, 0x35, 0x54, 0x74},
    {0x10, 0x81, 0xE3, 0x6D, 0x68, 0x14, 0x54, 0x38, 0xA6, 0x7F, 0x3B, 0xE8, 0x85, 0x42, 0xB1, 0x8E},
    {0xD4, 0x2E, 0x6D, 0xBC, 0x9B, 0xC7, 0x4E, 0x3A, 0x42, 0xAB, 0x48, 0x40, 0xA7, 0xE7, 0x6F, 0x92},
    {0x8E, 0xDB, 0x33, 0x51, 0xD7, 0x42, 0x9B, 0xF6, 0x96, 0xE0, 0x67, 0xE4, 0xAA, 0x14, 0x75, 0x60},
    {0x94, 0xAE, 0xF6, 0xC8, 0x85, 0xF6, 0xB5, 0xE9, 0x6E, 0x56, 0xD2, 0x21, 0x21, 0x5C, 0x6B, 0x73},
    {0x4D, 0xCA, 0x9C, 0x96, 0x29, 0x7D, 0x70, 0x2A, 0x47, 0xC4, 0x71, 0x85, 0x91, 0x85, 0xD8, 0xE5},
    {0x03, 0xF0, 0xBC, 0xAB, 0x00, 0x7D, 0x0B, 0xFE, 0xF2, 0x38, 0x90, 0xB9, 0xC9, 0x87, 0xF3, 0x20},
    {0x91, 0x76, 0x9E, 0xE0, 0x3F, 0x69, 0x7F, 0x78, 0x90, 0x4D, 0x5B, 0x04, 0xAF, 0x58, 0x5C, 0xCE},
    {0x8F, 0xFF, 0x1A, 0x4F, 0xBA, 0xF6, 0xDC, 0xFD, 0x62, 0xC9, 0x5A, 0x7F, 0x4B, 0xAD, 0x8F, 0x33},
    {0x1D, 0xBC, 0x56, 0x44, 0x56, 0xC4, 0x87, 0x9F, 0xEA, 0x6B, 0x7A, 0x3B, 0x61, 0x5E, 0x27, 0x4F},
    {0xBC, 0xC6, 0xEF, 0x71, 0x62, 0xC0, 0xEB, 0x82, 0x8D, 0x96, 0x7C, 0x52, 0x29, 0xF2, 0x05, 0xD9},
};

namespace {

constexpr u32 kCryptoWord = 0x5038200B; // key length 16 in bits 9..17, salt length 14 in bits 18..26
constexpr u16 kCryptoSuite = 0x0DC0;
constexpr u16 kCtxTail = 0x0080;

// Streams count from 1, so stream 1 is element 0. Nothing is checked here: port and stream must
// have passed the callers' range checks.
SavedSrtpDir& savedDir(u8 port, u8 stream, u8 direction)
{
    SavedSrtp& s = gw_port(port).g_SavedSrtp[stream - 1];
    return direction == SRTP_DIR_TX ? s.tx : s.rx;
}

bool streamOk(u8 stream) { return stream == 1 || stream == 2; }

// Deletes the stream's context of one direction with the saved parameters.
void deleteSaved(u8 port, u8 stream, u8 direction)
{
    const SavedSrtpDir& d = savedDir(port, stream, direction);
    // Key and salt stay zero, since SrtpBuildCtxReq copies them only for an add.
    SrtpSetupParams p{};
    p.port = port;
    p.addr = d.addr;
    p.udpPort = d.port;
    p.ssrc = d.ssrc;
    vm_CallSrtpSetup(&p, stream, direction, SRTP_DELETE);
}

} // namespace

// Expects checked arguments. A transmit add with an SSRC gets flags 4 + 2 = 6, a receive delete
// without one gets 0.
void SrtpBuildCtxReq(const SrtpSetupParams* p, u8 direction, u8 operation, SrtpCtxReq* req)
{
    // Reserved fields, and for a delete also crypto, suite, key, salt and tail, must reach the
    // driver as 0.
    std::memset(req, 0, sizeof *req);
    bool add = operation == SRTP_ADD;
    req->flags = direction == SRTP_DIR_TX ? 4 : 0;
    // Add and delete each have their own marker for "no SSRC"; with it flag 2 stays clear and the
    // ssrc field stays 0.
    bool withSsrc = add ? p->ssrc != SRTP_NO_SSRC_ADD : p->ssrc != SRTP_NO_SSRC_DEL;
    if (withSsrc) {
        req->flags |= 2;
        req->ssrc = p->ssrc;
    }
    req->addr = p->addr;
    req->port = p->udpPort;
    if (add) {
        req->crypto = kCryptoWord;
        req->suite = kCryptoSuite;
        std::memcpy(req->masterKey, p->masterKey, SRTP_KEY_LEN);
        std::memcpy(req->masterSalt, p->masterSalt, SRTP_SALT_LEN);
        req->tail = kCtxTail;
    }
}

namespace {

// Both port limits count: MAX_DEV_NO is the board's, RELAY_CHANNELS the relay's. The log prints
// port -1 for a null record.
bool argsOk(const SrtpSetupParams* p, u8 direction)
{
    if (p && p->port < MAX_DEV_NO && p->port < RELAY_CHANNELS && direction <= 2 && direction != 0)
        return true;
    SRTP_LOG(1, "Invalid channel(%d) or Dir(%d)\n", p ? p->port : -1, direction);
    return false;
}

// One context added or deleted in the relay, the outcome kept in `saved`; the result line
// names the kind of port (call or conference).
i32 setupContext(const SrtpSetupParams* p, u8 stream, u8 direction, u8 operation, SavedSrtp& saved, bool conf)
{
    bool add = operation == SRTP_ADD;
    // useFlag holds bit 0 for receive and bit 1 for transmit, so 3 means that both directions are
    // set up.
    u32 bit = direction == SRTP_DIR_TX ? 2 : 1;
    SrtpCtxReq req;
    SrtpBuildCtxReq(p, direction, operation, &req);
    // errno is fetched at once, before the logging below can change it.
    int err = RelayIoctl(IOCTL_SRTP_CTX, &req, sizeof req) < 0 ? errno : 0;
    std::memset(&req, 0, sizeof req); // the key does not linger on the stack
    if (add) {
        // Saved only when the relay holds it: a refused add is retried by the next connect
        // and sends no delete at disconnect.
        if (err == 0) {
            saved.useFlag |= bit;
            SavedSrtpDir& d = direction == SRTP_DIR_TX ? saved.tx : saved.rx;
            d.addr = p->addr;
            d.port = p->udpPort;
            d.ssrc = p->ssrc;
        } else {
            SRTP_LOG(1, "errRtp = %d\n", err);
        }
    } else {
        // The bit is cleared whatever the driver answered, so a later set-up adds directly without
        // another delete. The address fields keep their old values and count only while the bit is
        // set.
        saved.useFlag &= ~bit;
    }
    const char* dn = direction == SRTP_DIR_TX ? "TX" : "RX";
    if (conf)
        SRTP_LOG(1,
                 add ? "[Conf SRTP]  : P(%d/%d) %s, ADD, ip=%lx, rport=%d, ssrc=%08x, errRtp=%d, errRtcp=%d\n\r"
                     : "[Conf SRTP]  : P(%d/%d) %s, DEL, ip=%lx, rport=%d, ssrc=%08x, errRtp=%d, errRtcp=%d\n\r",
                 p->port, stream, dn, (unsigned long)p->addr, p->udpPort, (unsigned)p->ssrc, err, 0);
    else
        SRTP_LOG(1,
                 add ? "[SRTP] (%d/%d) : %s, ADD, ip=%lx, rport=%d, ssrc=%08x, errRtp=%d, errRtcp=%d\n\r"
                     : "[SRTP] (%d/%d) : %s, DEL, ip=%lx, rport=%d, ssrc=%08x, errRtp=%d, errRtcp=%d\n\r",
                 p->port, stream, dn, (unsigned long)p->addr, p->udpPort, (unsigned)p->ssrc, err, 0);
    // -2 is a refusal by the driver, as opposed to -99 for bad arguments.
    return err ? -2 : 0;
}

// Only address, port and SSRC are compared. setupContext saves no key, so a new key alone does not
// count as a difference.
int differs(const SavedSrtp& saved, u8 direction, const SrtpSetupParams* p)
{
    const SavedSrtpDir& d = direction == SRTP_DIR_TX ? saved.tx : saved.rx;
    return (d.addr != p->addr || d.port != p->udpPort || d.ssrc != p->ssrc) ? 1 : 0;
}

} // namespace

i32 vm_CallSrtpSetup(const SrtpSetupParams* p, u8 stream, u8 direction, u8 operation)
{
    // Must come first: the stream check's log line and the port lookup both dereference p.
    if (!argsOk(p, direction))
        return -99;
    if (!streamOk(stream)) {
        SRTP_LOG(1, "Invalid channel(%d) or Dir(%d)\n", p->port, direction);
        return -99;
    }
    return setupContext(p, stream, direction, operation, gw_port(p->port).g_SavedSrtp[stream - 1], false);
}

// Returns 0 for equal parameters and also for invalid arguments. It does not look at useFlag, so
// the caller has to test that first, as SrtpSetupContext does.
int CheckSrtpParam(u8 stream, u8 direction, const SrtpSetupParams* p)
{
    if ((direction != SRTP_DIR_RX && direction != SRTP_DIR_TX) || !p || !streamOk(stream) || p->port >= RELAY_CHANNELS)
        return 0;
    return differs(gw_port(p->port).g_SavedSrtp[stream - 1], direction, p);
}

i32 vm_ConfSrtpSetup(const SrtpSetupParams* p, u8 stream, u8 direction, u8 operation)
{
    if (!argsOk(p, direction))
        return -99;
    // Conference streams count from 0 and index SavedConfSrtp directly, unlike the call streams 1
    // and 2.
    if (stream >= SRTP_CONF_STREAMS) {
        SRTP_LOG(1, "Invalid channel(%d) or Dir(%d)\n", p->port, direction);
        return -99;
    }
    SavedSrtp& saved = gw_port(p->port).SavedConfSrtp[stream];
    SRTP_LOG(1, "IN vm_ConfSrtpSetup gw_port(%d).SavedConfSrtp.UseFlag = %d/%d\n", p->port, stream, (int)saved.useFlag);
    return setupContext(p, stream, direction, operation, saved, true);
}

int CheckConfSrtpParam(u8 stream, u8 direction, const SrtpSetupParams* p)
{
    if ((direction != SRTP_DIR_RX && direction != SRTP_DIR_TX) || !p || stream >= SRTP_CONF_STREAMS ||
        p->port >= RELAY_CHANNELS)
        return 0;
    return differs(gw_port(p->port).SavedConfSrtp[stream], direction, p);
}

void Vdsp_Destroy_SRTPConference(u8 port) { (void)port; }

// The sign of ie55Len selects the source: negative derives the key from the two addresses, 0 takes
// the shared key text, positive decrypts the element. Returns 1 to 10 for a derived key, 1 for the
// other two and 0 on refusal, which SetSrtpKey takes as nothing to send. A refusal leaves callKey
// and the record unchanged.
u8 SrtpChooseKey(u8 port, u32 ownAddr, u32 peerAddr, const u8* ie55, int ie55Len, SrtpSetupParams* rec)
{
    if (port >= RELAY_CHANNELS || !rec)
        return 0;
    u8 key[SRTP_KEY_LEN], salt[SRTP_SALT_LEN];
    u8 index = 1;
    if (ie55Len < 0) {
        // The sum is the same at both ends whichever address is the own one, provided both use the
        // same byte order. For 0x0A000001 and 0x0A000002 it is 335544323, which gives index 4: the
        // key is row 3 and the salt the start of row 4.
        index = (u8)((u32)(ownAddr + peerAddr) % 10 + 1);
        std::memcpy(key, g_aucSrtpKeyTable[index - 1], SRTP_KEY_LEN);
        // The salt comes from the row after the key's, so index 10 reads row 10 and the table
        // needs eleven rows.
        std::memcpy(salt, g_aucSrtpKeyTable[index], SRTP_SALT_LEN);
    } else if (ie55Len == 0) {
        const u8* text = (const u8*)g_adwIPSecSharedKey;
        std::memcpy(key, text, SRTP_KEY_LEN);
        // The salt starts inside the key: bytes 8 to 15 of the text serve both, and 22 bytes of it
        // are read in total.
        std::memcpy(salt, text + 8, SRTP_SALT_LEN);
    } else {
        // Bytes 0..21 of the plain text are used; a shorter element leaves the rest 0. Triple
        // DES works in whole 8-byte blocks: anything else cannot be decrypted.
        if (!ie55 || ie55Len > 255) {
            SRTP_LOG(5, "SRTP key element of %d bytes refused\n", ie55Len);
            return 0;
        }
        // Larger than the longest accepted element, so the output fits. A 16-byte element fills
        // the key, while the salt gets its bytes 8 to 15 followed by six zeros.
        u8 plain[256] = {0};
        const u8* text = (const u8*)g_adwIPSecDefaultKey;
        // One text serves as key and as IV, which uses its first 8 bytes; mode 2 is triple DES and
        // the last 0 means decrypt.
        if (vm_VpnMakeKey(ie55, plain, (u32)ie55Len, text, text, 2, 0) != 0) {
            SRTP_LOG(5, "SRTP key element of %d bytes not decrypted\n", ie55Len);
            return 0;
        }
        std::memcpy(key, plain, SRTP_KEY_LEN);
        std::memcpy(salt, plain + 8, SRTP_SALT_LEN);
        std::memset(plain, 0, sizeof plain);
    }
    // Kept for SrtpKeyRowWords, so that the DSP gets the same key as the relay.
    std::memcpy(gw_port(port).callKey.key, key, SRTP_KEY_LEN);
    std::memcpy(gw_port(port).callKey.salt, salt, SRTP_SALT_LEN);
    std::memset(rec->masterKey, 0, sizeof rec->masterKey);
    std::memcpy(rec->masterKey, key, SRTP_KEY_LEN);
    std::memcpy(rec->masterSalt, salt, SRTP_SALT_LEN);
    return index;
}

void SrtpKeyRowWords(u8 port, u16 w[SRTP_ROW78_WORDS])
{
    std::memset(w, 0, SRTP_ROW78_WORDS * sizeof(u16));
    // The words are already zero here, so a port out of range yields an all-zero row.
    if (port >= RELAY_CHANNELS)
        return;
    // Word 0 0x0800, words 12..19 the master key, words 20..26 the master salt, high byte first.
    w[0] = 0x0800;
    const CallKey& k = gw_port(port).callKey;
    // Bytes 0x12 and 0x34 become the word 0x1234.
    for (int i = 0; i < 8; i++)
        w[12 + i] = (u16)((k.key[2 * i] << 8) | k.key[2 * i + 1]);
    for (int i = 0; i < 7; i++)
        w[20 + i] = (u16)((k.salt[2 * i] << 8) | k.salt[2 * i + 1]);
}

// The connection id doubles as the port number whose callKey is sent.
i32 SetSrtpKey(u8 keyIndex, u32 conId)
{
    if (keyIndex == 0)
        return 0;
    if (conId >= RELAY_CHANNELS)
        return VDSP_STATUS_INVALID_PARAM;
    i32 st = Set_PassThru_Cmd_ConID(conId, 77);
    u16 w[SRTP_ROW78_WORDS];
    SrtpKeyRowWords((u8)conId, w);
    // Sent even if command 77 failed; the first error is the one returned.
    i32 st78 = Set_PassThru_Cmd_ConIDWords(conId, 78, w, SRTP_ROW78_WORDS);
    std::memset(w, 0, sizeof w);
    return st ? st : st78;
}

// Safe to repeat on every connect: an unchanged context is left alone, a changed one is replaced,
// and one the relay refused earlier is tried again because its bit was never set.
i32 SrtpSetupContext(u8 port, u8 stream, u8 direction, const SrtpSetupParams* rec, u32 conId)
{
    if (!rec || port >= MAX_DEV_NO || port >= RELAY_CHANNELS || !streamOk(stream) ||
        (direction != SRTP_DIR_RX && direction != SRTP_DIR_TX))
        return -99;
    u32 bit = direction == SRTP_DIR_TX ? 2 : 1;
    if (gw_port(port).g_SavedSrtp[stream - 1].useFlag & bit) {
        if (!CheckSrtpParam(stream, direction, rec))
            return 0;
        // Has to precede the add, which overwrites the saved address, port and SSRC that this
        // delete needs.
        deleteSaved(port, stream, direction);
    }
    // Reached only when a transmit context is really about to be added; an unchanged one has
    // returned above.
    if (direction == SRTP_DIR_TX)
        VDSP_RTP_Seq_Set(port, conId);
    return vm_CallSrtpSetup(rec, stream, direction, SRTP_ADD);
}

void SrtpDeleteStream(u8 port, u8 stream)
{
    if (port >= MAX_DEV_NO || port >= RELAY_CHANNELS || !streamOk(stream))
        return;
    // Only directions whose add the relay accepted are deleted, so a second call sends nothing.
    u32 use = gw_port(port).g_SavedSrtp[stream - 1].useFlag;
    if (use & 1)
        deleteSaved(port, stream, SRTP_DIR_RX);
    if (use & 2)
        deleteSaved(port, stream, SRTP_DIR_TX);
}

void SrtpDeletePort(u8 port)
{
    GwPort& gwp = gw_port(port);
    if (port >= MAX_DEV_NO || port >= RELAY_CHANNELS)
        return;
    // Both streams go before the records are cleared, since the deletes take their parameters from
    // them.
    SrtpDeleteStream(port, 1);
    SrtpDeleteStream(port, 2);
    std::memset(gwp.g_SavedSrtp, 0, sizeof gwp.g_SavedSrtp);
    std::memset(gwp.SavedConfSrtp, 0, sizeof gwp.SavedConfSrtp);
    // From here SrtpKeyRowWords builds a zero key for this port until SrtpChooseKey runs again.
    std::memset(&gw_port(port).callKey, 0, sizeof gw_port(port).callKey);
}
