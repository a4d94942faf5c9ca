// Request bookkeeping and the DSP event callbacks of the application.
#include "gateway/gw_dsp_callbacks.h"

#include <cstdio>
#include <cstdlib>

#include "gateway/gw_fax.h"
#include "gateway/gw_port_state.h"
#include "gateway/gw_startup.h"
#include "gateway/gw_tc_thread.h"
#include "platform/board_thread.h"
#include "vdsp/ut_log.h"

#define CB_LOG(level, ...) UT_LOG(UT_MOD_APP, level, __VA_ARGS__)

// Incremented before use, so the first request gets id 1.
u32 uiReqId_g = 0;
// InitRequestStruct receives this value through GW_PreparedCall: 1 makes requests asynchronous, 0
// makes them blocking.
u32 g_ucFlag = 0;
// Holds the expected result of each outstanding request, keyed by request id. While it is null
// nothing is recorded, and every result is logged as unknown.
UtAvlTree* pstTree_g = nullptr;
pthread_mutex_t* mutex_g = nullptr;

namespace {

const char kStars[] = "************************************\n";

// The lock of the request ids and the tree; requests run unlocked when it could not be made.
struct ReqLock {
    // The destructor tests mutex_g again, so the pointer must not change while a lock object
    // lives; otherwise a mutex would be unlocked that was never locked, or stay locked.
    ReqLock()
    {
        if (mutex_g)
            tc_pthread_mutex_lock(mutex_g);
    }
    ~ReqLock()
    {
        if (mutex_g)
            tc_pthread_mutex_unlock(mutex_g);
    }
    // A copy would unlock the mutex a second time.
    ReqLock(const ReqLock&) = delete;
    ReqLock& operator=(const ReqLock&) = delete;
};

// The port an event names, or -1 (logged) when the application has no such port: the
// event is then dropped rather than indexing a per-port table with it.
int eventPort(u32 conId, const char* what)
{
    if (conId < GW_Ports())
        return (int)conId;
    CB_LOG(5, "%s: event for unknown connection %u dropped\n", what, conId);
    return -1;
}

// Gives the log text only. Tones 1 to 9 share one line through the default branch; 0x10, 0x20 and
// 0x22 never get here, because toneDetect returns on them earlier.
const char* dtmfLine(u16 tone)
{
    switch (tone) {
    case 0:
        return "DTMF digit 0 start detected\n";
    case 10:
        return "DTMF digit * start detected\n";
    case 11:
        return "DTMF digit # start detected\n";
    case 12:
        return "DTMF digit A start detected\n";
    case 13:
        return "DTMF digit B start detected\n";
    case 14:
        return "DTMF digit C start detected\n";
    case 15:
        return "DTMF digit D start detected\n";
    case 0x11:
        return "V.25 answer tone with phase reversals\n";
    case 0x30:
        return "Call Progress Tone detected\n";
    case 0x31:
        return "Inactivity Timeout detected\n";
    case 0x41:
        return "Fax CNG tone with correct cadence detected\n";
    case 0x42:
        return "End of fax CNG sequence\n";
    case 0x43:
        return "Special Information Tone / No Circuit Tone detected \n";
    case 0x50:
        return "SS7/COT tone detected\n";
    case 0xFF:
        return "End of tone detected \n";
    default:
        return tone <= 9 ? "DTMF digit start detected\n" : "Unknown DTMF digit detected\n";
    }
}

// Tones 1 to 9 keep their value, but digit 0 becomes 0x0A and # (tone 11) becomes 0x0C. The mask
// keeps the index inside the 16 entries.
u8 digitCode(u16 tone)
{
    static const u8 kCodes[16] = {0x0A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x0B, 0x0C, 0x10, 0x11, 0x12, 0x13};
    return kCodes[tone & 0x0F];
}

// Digits are reported as soon as they start, fax tones only when they end: 0x10, 0x20 and 0x22
// just store which tone it was, and the later 0xFF event raises the flag for it.
void toneDetect(const VdspEvtTone& ev)
{
    int port = eventPort(ev.conId, "VDSP_TONE_DETECT_EVENT");
    if (port < 0)
        return;
    u16 tone = ev.usDetectedTone;
    // a digit the board sends itself is not reported back
    if (gw_port(port).g_wDigitSendTime != 0) {
        printf(" RETURN > port=%d, DetectedTone : %d\r\n", port, tone);
        return;
    }
    CB_LOG(1, "VDSP_TONE_DETECT_EVENT for Connection:%d, tone:%02x\n", port, tone);
    CB_LOG(1, "%s", kStars);
    if (tone == 0x10) {
        printf("EventCallback ANS Evt\r\n");
        // Relaxed is enough here, because nothing is announced yet; the release store of
        // g_bReceiveFaxTone at the end of the tone does that.
        gw_port(port).g_oReceiveFaxToneData.store(GW_FAX_ANS, std::memory_order_relaxed);
        return;
    }
    if (tone == 0x20) {
        gw_port(port).g_oReceiveFaxToneData.store(GW_FAX_CNG, std::memory_order_relaxed);
        printf("EventCallback CNG Evt \r\n");
        return;
    }
    if (tone == 0x22) {
        gw_port(port).g_oReceiveFaxToneData.store(GW_FAX_V21, std::memory_order_relaxed);
        printf("EventCallback V.21 \r\n");
        return;
    }
    CB_LOG(1, "%s", dtmfLine(tone));
    CB_LOG(1, "%s", kStars);
    CB_LOG(1, "Power Level:%d\n", ev.word14);
    CB_LOG(1, "Time Stamp:%d\n", (int)ev.timeStamp);
    if (tone <= 0x0F) {
        // the data before the flag that announces it
        gw_port(port).g_oDigitDetectedData.store(digitCode(tone), std::memory_order_relaxed);
        // The release store makes sure that a thread which reads the flag as 1 with acquire also
        // sees the digit stored above.
        gw_port(port).g_bDigitDetected.store(1, std::memory_order_release);
        printf("Detected Tone <= 0x0f\r\n");
        return;
    }
    // The end event does not say which tone ended, so the stored kind is looked up. With none of
    // the three fax kinds stored, as after a plain digit, line stays null and no flag is raised.
    if (tone == 0xFF) {
        u8 fax = gw_port(port).g_oReceiveFaxToneData.load(std::memory_order_relaxed);
        const char* line = fax == GW_FAX_ANS   ? "Detected Tone = eLOCAL_ANS \r\n"
                           : fax == GW_FAX_CNG ? "Detected Tone = eLOCAL_CNG \r\n"
                           : fax == GW_FAX_V21 ? "Detected Tone = eLOCAL_V21 \r\n"
                                               : nullptr;
        if (line) {
            gw_port(port).g_bReceiveFaxTone.store(1, std::memory_order_release);
            printf("%s", line);
        }
        return;
    }
    printf("[DEBUG]pstToneDetect->usDetectedTone : %x\n", tone);
    CB_LOG(1, "pstToneDetect->usDetectedTone : %x\n", tone);
}

// Returns null from state 16 on; printFaxState asks only for lower states.
const char* faxStateName(u16 state)
{
    static const char* const kStates[16] = {
        "Idle",
        "No Signal from IP",
        "CNG received from PCM",
        "CNG sent to PCM",
        "CED recieved from PCM",
        "CED sent to PCM",
        "V.21 Ch2 demodulation",
        "V.21 Ch 2 remodulation",
        "V.27 ter 2400 demodulation",
        "V.27 ter 2400 remodulation",
        "V.27 ter 4800 demodulation",
        "V.27 ter 4800 remodulation",
        "V.29 7200 demodulation",
        "V.29 7200 remodulation",
        "V.29 9600 demodulation",
        "V.29 9600 remodulation",
    };
    return state < 16 ? kStates[state] : nullptr;
}

void printFaxState(u16 state)
{
    if (state < 16) {
        CB_LOG(1, "Fax State : %s\n", faxStateName(state));
        return;
    }
    if (state < 32) {
        static const char* const kRates[4] = {"7200", "9600", "12000", "14400"};
        static const char* const kModes[4] = {"short train demodulation", "short train remodulation",
                                              "long train demodulation", "long train remodulation"};
        // States 16 to 31 combine four rates with four modes: state 26 gives v = 10, so rate 10 /
        // 4 = 2 is "12000" and mode 10 % 4 = 2 is "long train demodulation".
        u16 v = (u16)(state - 16);
        CB_LOG(1, "Fax State : V.17 %s %s\n", kRates[v / 4], kModes[v % 4]);
        return;
    }
    CB_LOG(1, "Fax State : Default : %03x\n", state);
}

// The slot only appears in the log. The port acted on comes from the connection id in the event
// record and is checked by eventPort.
void connEvent(int slot, VdspEventCode code, VdspEventRecord* rec)
{
    CB_LOG(1, "ConnEventCallback from channel %d\n", slot);
    EventCallback(code, rec);
}

} // namespace

u32 GenerateReqId()
{
    // Without the lock two threads could draw the same id, and the second could not be entered in
    // the tree.
    ReqLock lock;
    return ++uiReqId_g;
}

void InitRequestStruct(VdspRequest* req, VdspCompletionCallback cb, u8 async)
{
    if (!req)
        return;
    // GenerateReqId takes the same lock again on this thread, as AddResultNode does inside
    // AddResNode, so the mutex behind mutex_g has to be a recursive one.
    ReqLock lock;
    req->requestId = GenerateReqId();
    // The callback left null marks a blocking request: GW_PreparedCall tests it and then hands the
    // result to CheckResult_PEP itself.
    req->callback = async == 1 ? cb : nullptr;
}

void AddResultNode(ResultNode** out, u32 reqId)
{
    if (!out)
        return;
    ReqLock lock;
    // Once added, the node belongs to the tree, and CheckResult_PEP frees it when the result
    // arrives.
    ResultNode* node = static_cast<ResultNode*>(calloc(1, sizeof(ResultNode)));
    if (!node) {
        CB_LOG(5, "TEST AddResultNode:Cannot Allocate Memory to the result node\n");
        *out = nullptr;
        return;
    }
    node->expStatus = 0;
    // a tree that could not be made, or an id already recorded, keeps nothing
    if (!pstTree_g || UT_AddToAVLTree(pstTree_g, reqId, node) != 0) {
        // The tree did not take the node, so nothing else would ever free it.
        free(node);
        *out = nullptr;
        return;
    }
    *out = node;
}

// Must be called before the request goes out, as GW_PreparedCall does, because the library may
// deliver the result at any time after that.
void AddResNode(ResultNode** out, u32 conId, u8 cmdLevel, u32 reqId)
{
    CB_LOG(1, "AddResNode: uiID=%u, ucCmdLevel=%d, uiTag=%u\n", conId, cmdLevel, reqId);
    ResultNode* node = nullptr;
    // Held until the connection id and level are filled in, so CheckResult_PEP on another thread
    // cannot find a half-filled node.
    ReqLock lock;
    AddResultNode(&node, reqId);
    if (node) {
        node->conId = conId;
        node->cmdLevel = cmdLevel;
    }
    // The caller only borrows the node; the pointer goes stale as soon as the result has been
    // handled.
    if (out)
        *out = node;
}

// Closes the record of one request, whether called by the library on completion or by
// GW_PreparedCall after a blocking call. The node is removed and freed at the end, so a second
// result for the same id is logged as unknown. The lock is held throughout, which keeps the node
// valid while it is read.
void CheckResult_PEP(u32 conId, u8 cmdLevel, i32 status, void* data, u32 length, u32 reqId)
{
    CB_LOG(1, "CheckResult_PEP :ENTRY\tTag:%d\n", (int)reqId);
    ReqLock lock;
    ResultNode* node = pstTree_g ? static_cast<ResultNode*>(UT_SearchInAVLTree(pstTree_g, reqId)) : nullptr;
    if (!node) {
        CB_LOG(5,
               "TEST CheckResult_PEP: Unknown response for ReqId %d\nuiConId=%lu\nucCmdLevel=%dResult=%d\n"
               "pvRetData=%x\n",
               (int)reqId, (unsigned long)conId, cmdLevel, (int)status, (unsigned)(uintptr_t)data);
        CB_LOG(1, "CheckResult_PEP :EXIT\tTag:%d\n", (int)reqId);
        return;
    }
    // A mismatch is only logged. Processing goes on with the connection id that arrived, not the
    // recorded one.
    if (node->conId != conId || node->cmdLevel != cmdLevel) {
        CB_LOG(5, "TEST CheckResult_PEP: Unexpected ConId or Cmd Level\n");
        CB_LOG(5, "TEST CheckResult_PEP: Exp ConId %u, Exp CmdLevel %u Actual ConId %u Actual Cmd Level %u\n",
               node->conId, node->cmdLevel, conId, cmdLevel);
    }
    // the switch-over state is per port: a connection id beyond the ports has none
    bool portOk = conId < GW_MAX_PORTS;
    // portOk comes first so that gw_port is not called with an id beyond the ports. Both the flag
    // and the request id must fit, so other results of the port do not end a pending switch-over.
    bool switchReq = portOk && gw_port(conId).bAppSwitch && gw_port(conId).iT38LocalSwitchReqId == (i32)reqId;
    // A match needs the expected status, which AddResultNode sets to 0, and also no returned data.
    // Status 0 with a length of 4 is no match, and outside a switch-over it passes without a log
    // line of its own.
    if (status == node->expStatus && !data && length == 0) {
        CB_LOG(1, "TEST CheckResult_PEP: Results Matched for Request %u \n", reqId);
        if (switchReq) {
            gw_port(conId).bAppSwitch = 0;
            printf("uiTag = %d\r\n", (int)reqId);
            printf("iT38RemSwitchReqId = %d\r\n", (int)reqId);
            printf("iT38LocalSwitchReqId = %d\r\n", (int)gw_port(conId).iT38LocalSwitchReqId);
            gw_port(conId).iT38LocalSwitchReqId = -1;
            CB_LOG(1, "SUCCESS for Remote Switch\n");
            // joinable: the service pass joins it once it has set its flag, which it does
            // also when its set-up fails (the thread stores its own handle)
            pthread_t tid;
            // The port travels inside the pointer value itself, so the thread does not depend on
            // any memory of this call.
            if (brd_thread_create(&tid, "faxudp", 0, 0, SetFaxIPUDP, reinterpret_cast<void*>((uintptr_t)conId)) != 0)
                CB_LOG(5, "CheckResult_PEP: fax set-up thread of port %u not started\n", conId);
        }
    } else if (switchReq) {
        // The pending switch-over is given up, so no later result can start the fax set-up for it.
        CB_LOG(1, "Unable to complete switchover (%d)\n", (int)status);
        gw_port(conId).bAppSwitch = 0;
        gw_port(conId).iT38LocalSwitchReqId = -1;
    } else if (status != node->expStatus) {
        CB_LOG(5, "TEST CheckResult_PEP: Result mismatch\nExpected=%d, received=%d", (int)node->expStatus, (int)status);
    }
    // Taken out of the tree before the free, or the tree would keep a pointer to released memory.
    // The tree exists here, since the node was found in it.
    UT_RemFromAVLTree(pstTree_g, reqId);
    free(node);
    CB_LOG(1, "CheckResult_PEP :EXIT\tTag:%d\n", (int)reqId);
}

void PrintEventInfo(const VdspEventRecord* rec)
{
    if (!rec)
        return;
    const VdspEvtRaw& r = rec->raw;
    CB_LOG(1, "%s", kStars);
    // A supervisor record concerns the device, not a channel, so only its id is printed.
    if (r.supervisor) {
        CB_LOG(1, "EventReceived for Device=%d\n", (int)r.id);
        return;
    }
    CB_LOG(1, "EventReceived for Channel=%d\n", (int)r.id);
    CB_LOG(1, "Index for Event=%02x\n", r.index);
    CB_LOG(1, "Command Class=%02x\n", r.cls);
    CB_LOG(1, "Command Type=%02x\n", r.type);
    CB_LOG(1, "Function Code=%04x\n", r.fcode);
    CB_LOG(1, "Fifo parameter buffer = %d\n", r.count);
    // The count comes with the event and may exceed the words the record can hold. The loop uses
    // the limited value, while the line above prints the count as received.
    u16 n = r.count < VDSP_EVENT_MAX_WORDS ? r.count : (u16)VDSP_EVENT_MAX_WORDS;
    for (u16 i = 0; i < n; i++)
        CB_LOG(1, "%04x \n", r.words[i]);
    // The fax state is the second word, so at least two must be present.
    if (r.fcode == 0x8011 && n >= 2)
        printFaxState(r.words[1]);
}

// The code decides which view of the record is read: raw for an undefined event, word for the end
// of a generated tone, tone for a detected one. Other codes are ignored. Both port-related
// branches go through eventPort before they touch any port.
void EventCallback(VdspEventCode code, VdspEventRecord* rec)
{
    CB_LOG(1, "####### Inside EventCallback() >>> The Event Code is:%d\n", (int)code);
    if (!rec)
        return;
    switch (code) {
    case VDSP_UNDEFINED_EVENT:
        PrintEventInfo(rec);
        CB_LOG(1, "UNdefined Event Received.\n");
        break;
    case VDSP_TONE_GEN_CMPLT_EVENT: {
        int port = eventPort(rec->word.conId, "VDSP_TONE_GEN_CMPLT_EVENT");
        if (port < 0)
            return;
        // Whoever waits for the tone to finish sees this flag drop to 0; the release store pairs
        // with an acquire load on that side.
        gw_port(port).g_bOnToneGen.store(0, std::memory_order_release);
        CB_LOG(1, "VDSP_TONE_GEN_CMPLT_EVENT : ConId=%d ################\n", port);
        break;
    }
    case VDSP_TONE_DETECT_EVENT:
        toneDetect(rec->tone);
        break;
    default:
        break;
    }
}

// The callback signature has no room for a slot number, so each slot needs a function of its own
// that supplies it.
void ConnEventCallback_slot0(VdspEventCode code, VdspEventRecord* rec) { connEvent(0, code, rec); }
void ConnEventCallback_slot1(VdspEventCode code, VdspEventRecord* rec) { connEvent(1, code, rec); }
void ConnEventCallback_slot2(VdspEventCode code, VdspEventRecord* rec) { connEvent(2, code, rec); }
void ConnEventCallback_slot3(VdspEventCode code, VdspEventRecord* rec) { connEvent(3, code, rec); }
void ConnEventCallback_slot4(VdspEventCode code, VdspEventRecord* rec) { connEvent(4, code, rec); }
void ConnEventCallback_slot5(VdspEventCode code, VdspEventRecord* rec) { connEvent(5, code, rec); }
void ConnEventCallback_slot6(VdspEventCode code, VdspEventRecord* rec) { connEvent(6, code, rec); }
void ConnEventCallback_slot7(VdspEventCode code, VdspEventRecord* rec) { connEvent(7, code, rec); }

// Vdsp_Create_Channel indexes this table with the port, so the entries must stay in slot order and
// cover each voice port.
VdspEventCallback apfnConnEventCallbacks_vexa[GW_EVENT_SLOTS] = {
    ConnEventCallback_slot0, ConnEventCallback_slot1, ConnEventCallback_slot2, ConnEventCallback_slot3,
    ConnEventCallback_slot4, ConnEventCallback_slot5, ConnEventCallback_slot6, ConnEventCallback_slot7,
};
