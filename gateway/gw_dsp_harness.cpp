// Bench routines of the DSP path.
#include "gateway/gw_dsp_harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "gateway/gw_dsp_callbacks.h"
#include "gateway/gw_passthru.h"
#include "gateway/gw_tc_thread.h"
#include "platform/board_root.h"
#include "vdsp/ut_log.h"
#include "vdsp/vdsp_api.h"
#include "vdsp/vdsp_api_media.h"

#define HARNESS_LOG(level, ...) UT_LOG(UT_MOD_APP, level, __VA_ARGS__)

namespace {

// The monotonic clock keeps deadlines unaffected when the wall clock is set.
u64 monotonicMs()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (u64)t.tv_sec * 1000u + (u64)t.tv_nsec / 1000000u;
}

// An empty tree means that every recorded request has been matched and removed. The lock is
// skipped when there is no mutex.
bool requestsOutstanding()
{
    if (mutex_g)
        tc_pthread_mutex_lock(mutex_g);
    bool any = pstTree_g && pstTree_g->root;
    if (mutex_g)
        tc_pthread_mutex_unlock(mutex_g);
    return any;
}

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

} // namespace

// Matches a completion to the record filed under its request id, logs the comparison and drops the
// record. A wrong connection or level is logged but still uses up the record; an unknown id
// changes nothing.
void CheckResult_P2P(u32 conId, u8 cmdLevel, i32 status, void* data, u32 length, u32 reqId)
{
    ResultNode* node = pstTree_g ? static_cast<ResultNode*>(UT_SearchInAVLTree(pstTree_g, reqId)) : nullptr;
    if (!node) {
        HARNESS_LOG(5, "TEST CheckResult_P2P: Unknown response for ReqId %d\n", (int)reqId);
        return;
    }
    if (node->conId != conId || node->cmdLevel != cmdLevel) {
        HARNESS_LOG(5, "TEST CheckResult_P2P: Unexpected ConId or Cmd Level\n");
        HARNESS_LOG(5, "TEST CheckResult_P2P: Exp ConId %u, Exp CmdLevel %u Actual ConId %u Actual Cmd Level %u\n",
                    node->conId, node->cmdLevel, conId, cmdLevel);
    }
    if (status == node->expStatus && !data && length == 0)
        HARNESS_LOG(1, "TEST CheckResult_P2P: Results Matched for Request %u \n", reqId);
    else if (status != node->expStatus)
        HARNESS_LOG(5, "TEST CheckResult_P2P: Result mismatch\nExpected=%d, received=%d\n", (int)node->expStatus,
                    (int)status);
    // Taken out of the tree before it is freed, so the tree holds no pointer to released memory.
    UT_RemFromAVLTree(pstTree_g, reqId);
    free(node);
}

// Reads a whole file into a new buffer that the caller must free. On failure it returns -1 and
// leaves *image and *length untouched.
i32 ReadImage(const char* fileName, u8** image, u32* length)
{
    if (!image || !length || !fileName) {
        UT_ErrorLog(UT_MOD_APP, "Image pointer passed is NULL\n");
        return -1;
    }
    FILE* f = fopen(brd_path(fileName).c_str(), "rb");
    if (!f) {
        UT_ErrorLog(UT_MOD_APP, "MSP image file could not be opened %s\n", fileName);
        return -1;
    }
    i32 rc = -1;
    u8* buf = nullptr;
    // A failed seek becomes -1, so the size check below rejects it together with empty and
    // oversized files.
    long size = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
    if (size <= 0 || (unsigned long)size > GW_IMAGE_MAX_BYTES) {
        UT_ErrorLog(UT_MOD_APP, "File length invalid\n");
        goto out;
    }
    // The size was found by seeking to the end, so without this the read would return no data.
    if (fseek(f, 0, SEEK_SET) != 0) {
        UT_ErrorLog(UT_MOD_APP, "Pointer could not be reset\n");
        goto out;
    }
    buf = static_cast<u8*>(malloc((size_t)size));
    if (!buf) {
        UT_ErrorLog(UT_MOD_APP, "Buffer could not be allocated\n");
        goto out;
    }
    if (fread(buf, 1, (size_t)size, f) != (size_t)size) {
        UT_ErrorLog(UT_MOD_APP, "Error in reading MSP image file\n");
        free(buf);
        goto out;
    }
    *image = buf;
    *length = (u32)size;
    rc = 0;
out:
    fclose(f);
    return rc;
}

// Waits until no request at all is outstanding, whoever sent it, checking every 10 ms. Returns -1
// at the deadline; with 0 seconds it checks once without sleeping.
i32 CondDelay(u32 seconds)
{
    const u64 end = monotonicMs() + (u64)seconds * 1000u;
    while (requestsOutstanding()) {
        if (monotonicMs() >= end)
            return -1;
        struct timespec step = {0, 10 * 1000000L};
        nanosleep(&step, nullptr);
    }
    return 0;
}

// Splits a line at blanks, tabs and line ends and returns the number of words, 0 for an empty or
// blank line. On -1 for a word too many or too long, the earlier words have already been stored.
i32 ParseStr(const char* line, char (*words)[GW_PARSE_MAX_WORD + 1])
{
    // The scan stops one character past the limit, enough to tell an overlong line without reading
    // on to its end.
    if (!line || !words || strnlen(line, GW_PARSE_MAX_LINE + 1) > GW_PARSE_MAX_LINE)
        return -1;
    i32 count = 0;
    const char* p = line;
    for (;;) {
        while (isSeparator(*p))
            p++;
        if (*p == '\0')
            return count;
        const char* start = p;
        while (*p != '\0' && !isSeparator(*p))
            p++;
        size_t n = (size_t)(p - start);
        // Tested once a further word has been found, so a line with exactly GW_PARSE_MAX_WORDS
        // words and trailing blanks is accepted.
        if (count == GW_PARSE_MAX_WORDS || n > GW_PARSE_MAX_WORD)
            return -1;
        memcpy(words[count], start, n);
        words[count][n] = '\0';
        count++;
    }
}

i32 SendConfigureT38(u32 conId, const VdspT38Options* opts)
{
    VdspRequest req;
    InitRequestStruct(&req, CheckResult_PEP, (u8)g_ucFlag);
    // Filed before the call because the completion may run on a library thread before the call
    // returns, and it looks the record up by this id.
    AddResNode(nullptr, conId, 0, req.requestId);
    i32 st = VDSP_ConfigureT38Options(conId, opts, &req);
    // a blocking call, or a refused one, never completes through the callback
    if (!req.callback || st != VDSP_STATUS_IN_PROGRESS)
        CheckResult_PEP(conId, 0, st, nullptr, 0, req.requestId);
    // In progress counts as success here: the request was accepted, and its outcome reaches
    // CheckResult_PEP later. The caller gets the raw status.
    if (st == VDSP_STATUS_SUCCESS || st == VDSP_STATUS_IN_PROGRESS)
        HARNESS_LOG(1, "SendConfigureT38 : VDSP_ConfigureT38Options for Connection %u success\n", conId);
    else
        HARNESS_LOG(5, "TEST SendConfigureT38: VDSP_ConfigureT38Options Failed Err = %d\n", (int)st);
    return st;
}

// Stops at the first registration that fails and returns its status. If the second one fails, the
// device callback stays registered.
i32 TEST_ConfigVDSP()
{
    i32 st = VDSP_RegisterEventCallback(g_uiDevID, 1, DevEventCallback);
    if (st != VDSP_STATUS_SUCCESS) {
        HARNESS_LOG(5, "TEST_ConfigVDSP: device callback not registered (%d)\n", (int)st);
        return st;
    }
    st = VDSP_RegisterEventCallback(g_uiDevID, 2, GenericEventCallback);
    if (st != VDSP_STATUS_SUCCESS)
        HARNESS_LOG(5, "TEST_ConfigVDSP: generic callback not registered (%d)\n", (int)st);
    return st;
}

void DevEventCallback(VdspEventCode, VdspEventRecord*) { HARNESS_LOG(1, "Inside Device Level Event Callback\n"); }

void GenericEventCallback(VdspEventCode, VdspEventRecord*) { HARNESS_LOG(1, "Inside Generic Event Callback\n"); }
